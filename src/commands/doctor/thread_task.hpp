#pragma once

// Blocking work of the doctor on a thread of its own, awaited by the command's task without
// tying the task to it: the wait is a short timer loop, so that a cancelled wait (Ctrl+C)
// ends at once, and the thread, which owns copies of everything it uses, finishes alone and
// drops its result. A second wait after a cancelled one is allowed (the item recipe is told
// to stop and then awaited to its end).

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/thread_name.hpp"

namespace ovix::cli::doctor {

template <class T>
class ThreadTask {
 public:
  explicit ThreadTask(std::function<T()> body) : state_(std::make_shared<State>()) {
    std::thread([state = state_, body = std::move(body)]() mutable {
      base::name_this_thread("doctor-task");
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(body());
      } catch (...) {
        error = std::current_exception();
      }
      body = nullptr;
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      state->error = error;
      state->done = true;
    }).detach();
  }

  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  /// Waits for the thread's end; a cancellation of the awaiting task ends the wait only.
  asio::awaitable<void> wait() const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done()) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  /// The result, once `done`: the body's value, or its exception rethrown.
  T take() {
    std::lock_guard lock(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

/// Runs `body` on its own thread and awaits its result.
template <class T>
asio::awaitable<T> on_thread(std::function<T()> body) {
  ThreadTask<T> task(std::move(body));
  co_await task.wait();
  co_return task.take();
}

}  // namespace ovix::cli::doctor
