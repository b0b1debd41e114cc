#include "sdk/typed/sub_wait.hpp"

#include <mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/channel/watch.hpp"
#include "base/text/float.hpp"

namespace ovix::sdk {

struct InterruptSource::Shared {
  mutable std::mutex mutex;
  std::optional<ListenerResult> result;
  bool started = false;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal cancel;  // used on the strand only
  base::channel::WatchSender<bool> done = base::channel::make_watch(false).first;
};

namespace {

asio::awaitable<void> run_listener(InterruptSource::Listener listener,
                                   std::shared_ptr<InterruptSource::Shared> shared) {
  InterruptSource::ListenerResult result = co_await listener();
  {
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
  }
  shared->done.send(true);
}

thread_local int budget_left = kCooperativeBudget;

}  // namespace

InterruptSource::InterruptSource(Listener listener)
    : listener_(std::move(listener)), shared_(std::make_shared<Shared>()) {}

InterruptSource::~InterruptSource() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->started || shared_->result) return;
  // The listener's wait is cancelled on its own strand, where it runs.
  asio::post(*shared_->strand, [shared = shared_] {
    shared->cancel.emit(asio::cancellation_type::terminal);
  });
}

void InterruptSource::start(const asio::any_io_executor& executor) {
  asio::strand<asio::any_io_executor> strand = asio::make_strand(executor);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started) return;
    shared_->started = true;
    shared_->strand.emplace(strand);
  }
  // The listener may run at once, on this thread: no lock is held here.
  asio::co_spawn(strand, run_listener(listener_, shared_),
                 asio::bind_cancellation_slot(shared_->cancel.slot(), asio::detached));
}

std::optional<InterruptSource::ListenerResult> InterruptSource::result() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->result;
}

asio::awaitable<void> InterruptSource::completed() const {
  auto changes = shared_->done.subscribe();
  if (result()) co_return;
  (void)co_await changes.async_changed(asio::use_awaitable);
}

asio::awaitable<TimeoutWaitEvent> sub_wait_after_timeout(TimeoutWaitState& state) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  if (cooperative_budget_spent()) {
    co_await asio::post(executor, asio::use_awaitable);
    refill_cooperative_budget();
  }
  if (state.disabled == 3) co_return TimeoutWaitEvent(SubWaitAllBranchesDisabled{});
  if ((state.disabled & 1) == 0) {
    state.interrupt->start(executor);
    if (auto interrupted = state.interrupt->result()) {
      state.disabled |= 1;
      co_return TimeoutWaitEvent(SubWaitInterrupted{std::move(*interrupted)});
    }
  }
  if ((state.disabled & 2) != 0) {
    co_await state.interrupt->completed();
    state.disabled |= 1;
    co_return TimeoutWaitEvent(SubWaitInterrupted{*state.interrupt->result()});
  }
  auto won = co_await (state.interrupt->completed() || state.probe());
  refill_cooperative_budget();
  // Ctrl+C goes first also when both completed together.
  if (auto interrupted = state.interrupt->result()) {
    state.disabled |= 1;
    co_return TimeoutWaitEvent(SubWaitInterrupted{std::move(*interrupted)});
  }
  state.disabled |= 2;
  co_return TimeoutWaitEvent(ProbeAnswered{std::get<1>(won)});
}

bool cooperative_budget_spent() { return budget_left <= 0; }
void consume_cooperative_budget() {
  if (budget_left > 0) --budget_left;
}
void refill_cooperative_budget() { budget_left = kCooperativeBudget; }

std::string sub_silence_message(std::chrono::nanoseconds limit, bool online) {
  const double seconds = std::chrono::duration<double>(limit).count();
  return fmt::format("no frame received within {}s; {}", base::text::plain(seconds),
                     online ? "device is online but silent" : "device may be offline");
}

std::string sub_stream_ended_message(std::uint64_t received, std::optional<std::uint64_t> count,
                                     std::string_view error) {
  if (count) return fmt::format("stream ended after {}/{} frames: {}", received, *count, error);
  return fmt::format("stream ended after {} frames: {}", received, error);
}

}  // namespace ovix::sdk
