#pragma once

// The hub's background runtime and its tasks: forwarding tasks that loop until they end by
// themselves or are aborted at their waiting point.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace ovix::client {
class Runtime;
}

namespace ovix::sdk {

/// The hub's process-wide runtime (one "subscription-hub" worker), built on first use and
/// kept for the life of the process. A failure to build it ends the process ("Failed to
/// create background runtime for SubscriptionHub").
client::Runtime& hub_runtime();
std::shared_ptr<client::Runtime> hub_runtime_handle();

/// One task of the hub runtime. Copies share it; a default-made handle is already finished.
class HubTask {
 public:
  HubTask() = default;

  /// Starts `body` on a strand of its own over `runtime`.
  static HubTask spawn(client::Runtime& runtime, asio::awaitable<void> body);

  /// Cancels the task where it waits; it then ends without its own end-of-task steps. Does
  /// nothing once it has finished. Never blocks.
  void abort() const;
  /// True once the task's frame, with everything it held, is gone.
  bool finished() const;
  /// Blocks until the task has finished or `limit` passed; true when it has finished.
  bool wait_for(std::chrono::nanoseconds limit) const;

  struct State;

 private:
  explicit HubTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// The state of one once-per-process start: taken by the start that succeeded. (Not a
/// `std::once_flag`: a start that throws out of `std::call_once` leaves the flag taken under the
/// thread sanitizer, and the next call waits for ever.)
struct HubStartOnce {
  std::mutex mutex;
  bool started = false;
};

/// The once-per-process start of a background task on the hub runtime. On the first call for
/// `once`, `make` runs on the calling thread (it reads what the task needs, under the lock of
/// the object that holds it) and the task it returns is started on the hub runtime (built on
/// first use) and left to run: no handle is kept. Callers racing the first one wait for it;
/// later calls do nothing. Should `make` throw, nothing was started and the next call tries
/// again.
void start_once_on_hub_runtime(HubStartOnce& once,
                               const std::function<asio::awaitable<void>()>& make);

}  // namespace ovix::sdk
