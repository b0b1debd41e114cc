#include "app/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/crash.hpp"

namespace ovix::cli {

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers = std::max(2u, workers);
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) {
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
    throw;
  }
}

Runtime::~Runtime() {
  if (!stopped_) shutdown(false);
}

asio::thread_pool& Runtime::blocking() {
  if (!blocking_) blocking_ = std::make_unique<asio::thread_pool>(4);
  return *blocking_;
}

bool Runtime::shutdown(bool quickly) {
  stopped_ = true;
  guard_.reset();
  io_.stop();
  if (!quickly) {
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    if (blocking_) blocking_->join();
    return true;
  }
  // Join on a helper thread so that the wait can give up after one second.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  std::thread joiner([this, state, done] {
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    if (blocking_) {
      blocking_->stop();
      blocking_->join();
    }
    std::lock_guard lock(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  const bool finished =
      state->second.wait_for(lock, std::chrono::seconds(1), [&done] { return *done; });
  lock.unlock();
  if (finished) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace ovix::cli
