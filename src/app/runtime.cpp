/*
 * Runs the program's async work on one io_context, at first on the thread waiting in block_on and,
 * after start_workers, on worker threads. A finishing task sets done_ under done_mutex_, which
 * releases the waiter. Shutdown takes the worker list under workers_mutex_, stops the context and
 * joins the threads, without limit or with a deadline.
 */
#include "app/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "base/crash.hpp"
#include "base/thread_name.hpp"
#include "client/stop_deadline.hpp"

namespace ovix::cli {
namespace {

std::atomic<Runtime*> g_current{nullptr};

}  // namespace

// The work guard keeps io_.run() from returning while nothing is queued, so idle workers stay
// until shutdown drops it.
Runtime::Runtime(unsigned workers)
    : guard_(asio::make_work_guard(io_)), wanted_workers_(std::max(2u, workers)) {
  g_current.store(this);
}

Runtime::~Runtime() {
  if (!stopped_) shutdown(false);
  Runtime* self = this;
  // Clears the pointer only if it still names this object, so a runtime constructed later stays
  // current.
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() noexcept { return g_current.load(); }

unsigned Runtime::worker_count() const {
  std::lock_guard lock(workers_mutex_);
  return static_cast<unsigned>(workers_.size());
}

void Runtime::start_workers() {
  std::lock_guard lock(workers_mutex_);
  if (!workers_.empty() || stopped_) return;
  workers_.reserve(wanted_workers_);
  try {
    for (unsigned i = 0; i < wanted_workers_; ++i) {
      workers_.emplace_back([this] {
        base::name_this_thread("ovix-worker");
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
    // Threads already started sit in io_.run(); without the stop, the joins below would never
    // return. The context stays stopped afterwards.
    guard_.reset();
    io_.stop();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    throw;
  }
}

void Runtime::mark_done() {
  {
    std::lock_guard lock(done_mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void Runtime::wait_done() {
  for (;;) {
    {
      std::unique_lock lock(done_mutex_);
      if (done_) break;
      // Takes workers_mutex_ while done_mutex_ is held, so no code may take the two in the
      // opposite order.
      if (worker_count() != 0) {
        // The workers run the context now; this thread only waits.
        done_cv_.wait(lock, [this] { return done_; });
        break;
      }
    }
    // On a stopped context run_one_for returns at once, so without this check the loop would spin
    // forever.
    if (io_.stopped()) throw std::runtime_error("the runtime stopped before its task completed");
    io_.run_one_for(std::chrono::milliseconds(100));
  }
  std::lock_guard lock(done_mutex_);
  // Rearms the flag so that a later block_on waits for its own task.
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
  // Shared with the joiner, which may outlive this call when the wait times out.
  auto state = std::make_shared<JoinState>();
  state->workers = std::move(workers);
  std::thread joiner([this, state] {
    base::name_this_thread("ovix-joiner");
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
  // One second at most, and no later than the bound of a stopping command's cleanup.
  const auto until =
      client::bounded_by_stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::unique_lock lock(state->mutex);
  const bool finished = state->cv.wait_until(lock, until, [&] { return state->done; });
  lock.unlock();
  if (finished) {
    joiner.join();
    return true;
  }
  // The detached thread still uses this runtime's blocking pool, so the object must not be
  // destroyed after false is returned.
  joiner.detach();
  return false;
}

}  // namespace ovix::cli
