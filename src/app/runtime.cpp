#include "app/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "base/crash.hpp"

namespace ovix::cli {
namespace {

std::atomic<Runtime*> g_current{nullptr};

// Empty handlers posted at most to wake the thread in `block_on` when its task ends elsewhere.
constexpr int kDoneWakePosts = 40;

}  // namespace

Runtime::Runtime(unsigned workers)
    : guard_(asio::make_work_guard(io_)), wanted_workers_(std::max(2u, workers)) {
  g_current.store(this);
}

Runtime::~Runtime() {
  if (!stopped_) shutdown(false);
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() noexcept { return g_current.load(); }

unsigned Runtime::worker_count() const {
  std::lock_guard lock(workers_mutex_);
  return static_cast<unsigned>(workers_.size());
}

void Runtime::start_workers() {
  std::lock_guard lock(workers_mutex_);
  if (workers_started_ || stopped_) return;
  workers_.reserve(wanted_workers_);
  workers_started_ = true;
  try {
    // The thread in `block_on` is the first worker: it runs the context until its task is done.
    for (unsigned i = 1; i < wanted_workers_; ++i) {
      workers_.emplace_back([this] {
        try {
          io_.run();
        } catch (const std::exception& e) {
          base::crash(e.what());
        } catch (...) {
          base::crash("unknown exception escaped an async task");
        }
      });
    }
  } catch (...) {
    guard_.reset();
    io_.stop();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    workers_started_ = false;
    throw;
  }
}

void Runtime::mark_done() {
  {
    std::lock_guard lock(done_mutex_);
    done_ = true;
  }
  if (std::this_thread::get_id() == waiter_.load(std::memory_order_acquire)) return;
  // The waiting thread may sleep in the context, beside the other workers: an empty handler
  // wakes one sleeping thread, not necessarily that one, so a few are posted until it has seen
  // the end (its own wait looks again after 100 ms in any case).
  for (int i = 0; i < kDoneWakePosts && !done_seen_.load(std::memory_order_acquire); ++i) {
    asio::post(io_, [] {});
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void Runtime::wait_done() {
  done_seen_.store(false, std::memory_order_release);
  waiter_.store(std::this_thread::get_id(), std::memory_order_release);
  for (;;) {
    {
      std::unique_lock lock(done_mutex_);
      if (done_) break;
    }
    if (io_.stopped()) {
      waiter_.store(std::thread::id(), std::memory_order_release);
      throw std::runtime_error("the runtime stopped before its task completed");
    }
    io_.run_one_for(std::chrono::milliseconds(100));
  }
  waiter_.store(std::thread::id(), std::memory_order_release);
  done_seen_.store(true, std::memory_order_release);
  std::lock_guard lock(done_mutex_);
  done_ = false;
}

void start_runtime_workers() {
  if (Runtime* runtime = Runtime::current()) runtime->start_workers();
}

asio::thread_pool& Runtime::blocking() {
  if (!blocking_) blocking_ = std::make_unique<asio::thread_pool>(4);
  return *blocking_;
}

bool Runtime::shutdown(bool quickly) {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    stopped_ = true;
    workers = std::move(workers_);
    workers_.clear();
  }
  guard_.reset();
  io_.stop();
  if (!quickly || (workers.empty() && !blocking_)) {
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    if (blocking_) blocking_->join();
    return true;
  }
  // Join on a helper thread so that the wait can give up after one second.
  struct JoinState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::thread> workers;
  };
  auto state = std::make_shared<JoinState>();
  state->workers = std::move(workers);
  std::thread joiner([this, state] {
    for (std::thread& t : state->workers) {
      if (t.joinable()) t.join();
    }
    if (blocking_) {
      blocking_->stop();
      blocking_->join();
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  const bool finished =
      state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->done; });
  lock.unlock();
  if (finished) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace ovix::cli
