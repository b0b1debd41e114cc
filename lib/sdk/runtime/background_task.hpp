#pragma once

// A long-lived asynchronous task of one device connection or procedure that ordinary code can
// stop: cancel, wait a bounded time, abort. And the one-task slot that owners keep tasks in.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel/cancellation.hpp"

namespace ovix::client {
class Runtime;
}

namespace ovix::sdk {

/// The time-out every SDK caller stops its tasks with.
inline constexpr std::chrono::seconds kTaskStopTimeout{2};

/// One spawned task: a value with one owner, moved, never shared.
class BackgroundTask {
 public:
  using Body = std::function<asio::awaitable<void>(base::channel::CancellationToken)>;

  /// Spawns `body` with a copy of a fresh cancellation token on `runtime`. `label` names the
  /// task inside the square brackets of its log lines.
  static BackgroundTask spawn(std::shared_ptr<client::Runtime> runtime, std::string label,
                              Body body);

  BackgroundTask(BackgroundTask&&) noexcept = default;
  BackgroundTask& operator=(BackgroundTask&& other) noexcept {
    state_ = std::move(other.state_);  // the old state goes while its runtime still lives
    runtime_ = std::move(other.runtime_);
    return *this;
  }
  /// Dropped without `shutdown`, the task is told to cancel and left to end by itself.
  ~BackgroundTask();

  /// Stores `connection` as the owner, replacing any earlier one (compared by identity only).
  BackgroundTask with_owner(std::shared_ptr<const void> connection) &&;
  /// False once the task has completed; otherwise whether `connection` is its owner.
  bool is_owned_by(const std::shared_ptr<const void>& connection) const;
  /// The task has returned, failed or been aborted.
  bool finished() const;
  const std::string& label() const;

  /// Cancels the task and waits up to `timeout` for it to end: true when it ended (normally or
  /// by failure), false when it did not in time or the caller runs on a single-threaded
  /// runtime (which never waits); then the task is aborted at its next suspension point.
  static bool shutdown(BackgroundTask task, std::chrono::nanoseconds timeout);

  struct State;

 private:
  BackgroundTask(std::shared_ptr<State> state, std::shared_ptr<client::Runtime> runtime)
      : runtime_(std::move(runtime)), state_(std::move(state)) {}
  // Declared first, so destroyed last: the state's strand must not outlive the runtime's
  // io_context.
  std::shared_ptr<client::Runtime> runtime_;  // the runtime the task was spawned on
  std::shared_ptr<State> state_;
};

/// An owner's slot for one task at a time. Stopping happens outside the slot's mutex.
class TaskSlot {
 public:
  /// Installs `task`; a task the slot held is stopped afterwards with two seconds.
  void replace(BackgroundTask task);
  /// Empties the slot and stops what it held with two seconds.
  void take();
  /// Empties the slot when its task has completed (no stop needed); true when it did.
  bool take_finished();
  bool empty() const;
  /// The slot holds a task that has not completed.
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::optional<BackgroundTask> task_;
};

/// The debug form of a duration: "2s", "1.5s", "250ms", "10µs", "7ns".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace ovix::sdk
