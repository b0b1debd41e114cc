#include "sdk/subscription_hub/hub_task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <system_error>
#include <thread>

#include "base/channel/cancellation.hpp"
#include "base/crash.hpp"
#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {
std::shared_ptr<client::Runtime> hub_runtime_handle() {
  static std::shared_ptr<client::Runtime>* runtime = [] {
    try {
      // Every hub task runs on a strand of its own and hands each message on at once, to the
      // next strand on the same thread: one worker serves them. A second one only woke for
      // each hand-on (four futex calls per message) while the first went to sleep. A task
      // that blocks in `block_on` hands its place to a helper meanwhile.
      // Kept for the process.
      return new std::shared_ptr<client::Runtime>(
          client::Runtime::create("subscription-hub", 1, client::Runtime::Blocking::ServedInPlace));
    } catch (...) {
      base::crash("Failed to create background runtime for SubscriptionHub");
    }
  }();
  return *runtime;
}

client::Runtime& hub_runtime() { return *hub_runtime_handle(); }

struct HubTask::State {
  explicit State(client::Runtime& rt) : strand(asio::make_strand(rt.executor())) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal abort_signal;  // used on `strand` only
  base::channel::CancellationToken done;
};

HubTask HubTask::spawn(client::Runtime& runtime, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(runtime);
  asio::co_spawn(
      state->strand, std::move(body),
      asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr error) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::system_error&) {
            // aborted where it waited
          } catch (...) {
            OVIX_LOG_ERROR(kSubscriptionHubTarget, "Hub task ended by an exception: {}",
                           base::exception_text(std::current_exception()));
          }
        }
        state->done.cancel();
      }));
  return HubTask(std::move(state));
}

void HubTask::abort() const {
  if (!state_ || state_->done.is_cancelled()) return;
  asio::post(state_->strand,
             [state = state_] { state->abort_signal.emit(asio::cancellation_type::terminal); });
}

bool HubTask::finished() const { return !state_ || state_->done.is_cancelled(); }

bool HubTask::wait_for(std::chrono::nanoseconds limit) const {
  if (!state_) return true;
  return state_->done.wait_for(limit);
}

void start_once_on_hub_runtime(HubStartOnce& once,
                               const std::function<asio::awaitable<void>()>& make) {
  std::lock_guard lock(once.mutex);
  if (once.started) return;
  (void)HubTask::spawn(hub_runtime(), make());
  once.started = true;
}

}  // namespace ovix::sdk
