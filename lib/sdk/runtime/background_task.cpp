#include "sdk/runtime/background_task.hpp"

#include <fmt/core.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <exception>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "client/runtime.hpp"

namespace ovix::sdk {

namespace {
constexpr std::string_view kTarget = "ovix_sdk::background_task";
}  // namespace

struct BackgroundTask::State {
  std::string label;
  base::channel::CancellationToken cancel;
  base::channel::CancellationToken done;  // set after the task's frame is gone
  asio::strand<asio::io_context::executor_type> strand;
  // Used only on `strand`: asio's cancellation slots are not thread-safe.
  asio::cancellation_signal abort_signal;
  std::mutex mutex;
  std::optional<std::string> failure;  // guarded by `mutex`, set before `done`
  std::shared_ptr<const void> owner;

  // The state holds no reference to its runtime: it may end in the task's completion on one
  // of that runtime's workers, which must not destroy the runtime under itself.
  explicit State(client::Runtime& rt) : strand(asio::make_strand(rt.executor())) {}
};

BackgroundTask BackgroundTask::spawn(std::shared_ptr<client::Runtime> runtime, std::string label,
                                     Body body) {
  auto state = std::make_shared<State>(*runtime);
  state->label = std::move(label);
  // The body runs inside a frame that owns it, so a lambda body's captures outlive `spawn`.
  auto owned = [](Body body, base::channel::CancellationToken cancel) -> asio::awaitable<void> {
    co_await body(std::move(cancel));
  };
  asio::co_spawn(
      state->strand, owned(std::move(body), state->cancel),
      asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr error) {
        if (error) {
          std::lock_guard lock(state->mutex);
          state->failure = base::exception_text(error);
        }
        state->done.cancel();
      }));
  return BackgroundTask(std::move(state), std::move(runtime));
}

BackgroundTask::~BackgroundTask() {
  if (state_) state_->cancel.cancel();
}

BackgroundTask BackgroundTask::with_owner(std::shared_ptr<const void> connection) && {
  state_->owner = std::move(connection);
  return std::move(*this);
}

bool BackgroundTask::is_owned_by(const std::shared_ptr<const void>& connection) const {
  if (finished()) return false;
  return state_->owner != nullptr && state_->owner == connection;
}

bool BackgroundTask::finished() const { return state_->done.is_cancelled(); }

const std::string& BackgroundTask::label() const { return state_->label; }

bool BackgroundTask::shutdown(BackgroundTask task, std::chrono::nanoseconds timeout) {
  // The runtime is let go after the state: the state's strand must not outlive the runtime's
  // io_context.
  auto runtime = std::move(task.runtime_);
  auto state = std::move(task.state_);
  state->cancel.cancel();

  bool ended = false;
  client::Runtime* here = client::Runtime::current();
  if (here != nullptr && !here->multi_threaded()) {
    OVIX_LOG_DEBUG(kTarget, "[{}] current_thread caller: cancel sent without waiting",
                   state->label);
  } else {
    if (here != nullptr) {
      client::internal::BlockInPlace keep_serving(here);
      ended = state->done.wait_for(timeout);
    } else {
      ended = state->done.wait_for(timeout);
    }
    if (!ended) {
      OVIX_LOG_WARN(kTarget, "[{}] background task still running after {}, giving up", state->label,
                    duration_debug(timeout));
    } else {
      std::optional<std::string> failure;
      {
        std::lock_guard lock(state->mutex);
        failure = state->failure;
      }
      if (failure) {
        OVIX_LOG_WARN(kTarget, "[{}] background task ended abnormally: {}", state->label, *failure);
      } else {
        OVIX_LOG_DEBUG(kTarget, "[{}] background task exited", state->label);
      }
    }
  }
  if (!ended && !runtime->is_shut_down()) {
    asio::post(state->strand,
               [state] { state->abort_signal.emit(asio::cancellation_type::terminal); });
  }
  return ended;
}

void TaskSlot::replace(BackgroundTask task) {
  std::optional<BackgroundTask> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(task_);
    task_.emplace(std::move(task));
  }
  if (old) BackgroundTask::shutdown(std::move(*old), kTaskStopTimeout);
}

void TaskSlot::take() {
  std::optional<BackgroundTask> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(task_);
  }
  if (old) BackgroundTask::shutdown(std::move(*old), kTaskStopTimeout);
}

bool TaskSlot::take_finished() {
  std::lock_guard lock(mutex_);
  if (!task_ || !task_->finished()) return false;
  task_.reset();
  return true;
}

bool TaskSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !task_.has_value();
}

bool TaskSlot::running() const {
  std::lock_guard lock(mutex_);
  return task_.has_value() && !task_->finished();
}

std::string duration_debug(std::chrono::nanoseconds d) {
  auto ns = d.count();
  auto trim = [](std::int64_t whole, std::int64_t frac, int digits, const char* unit) {
    if (frac == 0) return fmt::format("{}{}", whole, unit);
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return trim(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trim(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trim(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return fmt::format("{}ns", ns);
}

}  // namespace ovix::sdk
