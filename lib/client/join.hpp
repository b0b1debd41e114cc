#pragma once

// Background tasks whose end can be waited for. A task parked on a channel is owned by that
// channel's wait list, and the task in turn owns the channel: if its runtime stops before the
// task has ended, neither is ever freed. Whoever stops a runtime therefore first tells its
// tasks to end and joins them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel/cancellation.hpp"

namespace ovix::client {

/// Called with the text of the exception that ended a task.
using TaskFailureHandler = std::function<void(const std::string& what)>;

/// The end of one spawned task. Copies share it; a default-made handle is already finished.
class JoinHandle {
 public:
  JoinHandle() = default;

  /// True once the task has returned and its frame, with everything it held, is gone.
  bool finished() const { return !done_ || done_->is_cancelled(); }

  /// Blocks the calling thread until the task has finished or `limit` has passed; true when
  /// it has finished. On a runtime worker, a helper keeps that runtime served meanwhile.
  bool wait_for(std::chrono::nanoseconds limit) const;

 private:
  friend JoinHandle spawn_joinable(asio::any_io_executor executor, asio::awaitable<void> task,
                                   std::string_view name, TaskFailureHandler on_failure);
  explicit JoinHandle(base::channel::CancellationToken done) : done_(std::move(done)) {}

  std::optional<base::channel::CancellationToken> done_;
};

/// Starts `task` on a strand of its own over `executor` (tasks that race operations with `||`
/// must not run on two workers at once) and returns the handle of its end. An exception that
/// leaves the task ends it: it is logged at error level ("Task {name} ended by an exception:
/// {text}", target `ovix_client::task`) and `on_failure`, when given, is called with its text
/// before the handle counts as finished.
JoinHandle spawn_joinable(asio::any_io_executor executor, asio::awaitable<void> task,
                          std::string_view name = "task", TaskFailureHandler on_failure = {});

class Runtime;

/// `spawn_joinable` on the runtime the calling thread runs in (a worker of any runtime), or on
/// `owned` (the connection's own runtime) from a thread outside every runtime.
JoinHandle spawn_on_ambient_or_owned(Runtime& owned, asio::awaitable<void> task,
                                     std::string_view name = "task",
                                     TaskFailureHandler on_failure = {});

}  // namespace ovix::client
