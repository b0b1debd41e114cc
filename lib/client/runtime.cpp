#include "client/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>

#include "base/allocator.hpp"
#include "base/crash.hpp"
#include "base/thread_name.hpp"

namespace ovix::client {
namespace {
thread_local Runtime* t_current = nullptr;

// The process-wide runtime runs the connections' and the sharing layer's tasks, which wait
// far more than they compute: a few workers serve them, whatever the machine's size.
constexpr unsigned kFallbackWorkersMost = 4;
}  // namespace

unsigned usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned pool_workers(unsigned most) noexcept {
  return std::max(2u, std::min(usable_cpu_count(), most));
}

void Runtime::BlockedWait::finish() {
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
}

void Runtime::BlockedWait::stop() {
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  changed.notify_all();
}

bool Runtime::watch(BlockedWait& wait) {
  std::lock_guard lock(blocked_mutex_);
  // The shutdown marks the runtime before it stops the waits it watches.
  if (is_shut_down()) return false;
  blocked_.push_back(&wait);
  return true;
}

void Runtime::unwatch(BlockedWait& wait) {
  std::lock_guard lock(blocked_mutex_);
  std::erase(blocked_, &wait);
}

void Runtime::stop_blocked() {
  std::lock_guard lock(blocked_mutex_);
  for (BlockedWait* wait : blocked_) wait->stop();
  blocked_.clear();
}

Runtime::Runtime(std::string name, unsigned workers, Blocking blocking)
    : name_(std::move(name)),
      workers_(workers == 0 ? 1 : workers),
      blocking_(blocking),
      // A hint of one keeps what a worker posts to itself until its handler returns: a worker
      // served in place may block waiting for such work, which its helper must be able to run.
      context_(std::make_shared<asio::io_context>(static_cast<int>(
          blocking == Blocking::ServedInPlace ? std::max(2u, workers_) : workers_))),
      guard_(asio::make_work_guard(*context_)) {}

std::shared_ptr<Runtime> Runtime::create(std::string name, unsigned workers, Blocking blocking) {
  // The last holder may let go on one of the runtime's own threads (a task that held it):
  // the runtime is then destroyed by a helper thread, never under the thread it would join.
  std::shared_ptr<Runtime> rt(new Runtime(std::move(name), workers, blocking), [](Runtime* r) {
    if (Runtime::current() == r) {
      r->guard_.reset();
      r->context_->stop();
      std::thread([r] {
        base::name_this_thread("runtime-release");
        delete r;
      }).detach();
    } else {
      delete r;
    }
  });
  std::string thread_name = rt->name_.substr(0, 15);
  for (unsigned i = 0; i < rt->workers_; ++i) {
    Runtime* raw = rt.get();
    rt->threads_.emplace_back([raw, thread_name] {
      base::name_this_thread(thread_name);
      t_current = raw;
      raw->context_->run();
      t_current = nullptr;
    });
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (current() == this) {
    // Joining here would wait for ourselves, and whoever destroys the runtime next would free
    // the context under this thread: stop the workers and let a helper join them.
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    stop_blocked();
    guard_.reset();
    context_->stop();
    std::thread([self = shared_from_this()] {
      base::name_this_thread("runtime-join");
      self->join_workers();
    }).detach();
    return;
  }
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
    stop_blocked();
    guard_.reset();
    context_->stop();
  }
  join_workers();
}

void Runtime::join_workers() {
  std::lock_guard lock(join_mutex_);
  bool joined = false;
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    t.join();
    joined = true;
  }
  threads_.clear();
  // What the workers freed stays with their arenas: a process that replaces its links (a
  // re-attach, a takeover) would keep each old link's share of it.
  if (joined) base::give_back_free_memory();
}

Runtime* Runtime::current() { return t_current; }

Runtime& fallback_runtime() { return *fallback_runtime_handle(); }

std::shared_ptr<Runtime> fallback_runtime_handle() {
  // Never destroyed: detached threads (a connection's clean-up task among them) may first
  // reach it while the process exits, after the static destructors have run.
  static const std::shared_ptr<Runtime>* rt = [] {
    try {
      return new std::shared_ptr<Runtime>(
          Runtime::create("ovix-fallback", pool_workers(kFallbackWorkersMost)));
    } catch (const std::exception&) {
      base::crash("Failed to create fallback runtime");
    }
  }();
  return *rt;
}

std::uint64_t unix_time_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t unix_time_ms() { return unix_time_us() / 1000; }

namespace internal {
BlockInPlace::BlockInPlace(Runtime* rt) : rt_(rt) {
  helper_ = std::thread([this] {
    base::name_this_thread("runtime-helper");
    t_current = rt_;
    // Sleeps in the runtime until a handler comes (the destructor sends empty ones); the
    // time-out is only a back-stop.
    while (!done_.load(std::memory_order_acquire) && !rt_->context().stopped()) {
      rt_->context().run_one_for(std::chrono::milliseconds(250));
    }
    t_current = nullptr;
    exited_.store(true, std::memory_order_release);
  });
}

BlockInPlace::~BlockInPlace() {
  done_.store(true, std::memory_order_release);
  // Any idle worker may take an empty handler: they are sent until the helper has seen one.
  while (!exited_.load(std::memory_order_acquire)) {
    asio::post(rt_->context(), [] {});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  helper_.join();
}
}  // namespace internal

}  // namespace ovix::client
