#include "sdk/typed/sub_wait.hpp"

#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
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

using Clock = std::chrono::steady_clock;

int draw_start() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 2)(generator);
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit.count() < 0) return now;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return limit >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(limit);
}

// A wait that only ends when it is cancelled.
asio::awaitable<void> never() {
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  (void)co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Takes the next message for the state; a receive cancelled by another source's completion
// took nothing and leaves nothing.
asio::awaitable<void> take_next(SubWaitCore& state) {
  Result<HubMessage, SdkError> result = co_await state.channel->recv_message();
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none && !result &&
      result.error().kind() == SdkError::Kind::Disconnected) {
    co_return;
  }
  state.taken = std::move(result);
}

// Suspends until one of the state's pending sources may have progressed. Runs on a strand, so
// that a receive that loses the race is cancelled before it can take a message.
asio::awaitable<void> wait_for_progress(SubWaitCore& state) {
  using namespace asio::experimental::awaitable_operators;
  auto interrupt = (state.disabled & kInterruptBranch) ? never() : state.interrupt->completed();
  auto deadline = ((state.disabled & kDeadlineBranch) || !state.deadline) ? never()
                                                                          : until(*state.deadline);
  auto message = ((state.disabled & kMessageBranch) || state.taken) ? never() : take_next(state);
  (void)co_await (std::move(interrupt) || std::move(deadline) || std::move(message));
}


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

std::optional<UntypedSubWaitEvent> sub_wait_step_untyped(SubWaitCore& state,
                                                         const asio::any_io_executor& executor) {
  if (cooperative_budget_spent()) return std::nullopt;
  // A message that the suspended wait already took is that wait's first completed source: it
  // is delivered before anything else, since a wait that ended otherwise would lose it.
  if (state.taken && !(state.disabled & kMessageBranch)) {
    state.receive_started = true;
    state.disabled |= kMessageBranch;
    consume_cooperative_budget();
    Result<HubMessage, SdkError> message = std::move(*state.taken);
    state.taken.reset();
    return UntypedSubWaitEvent(std::move(message));
  }
  const int start = draw_start();
  bool pending = false;
  for (int i = 0; i < 3; ++i) {
    const int branch = (start + i) % 3;
    const auto bit = static_cast<std::uint8_t>(1u << branch);
    if (state.disabled & bit) continue;
    if (branch == 0) {
      state.interrupt->start(executor);
      if (auto interrupted = state.interrupt->result()) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return UntypedSubWaitEvent(SubWaitInterrupted{std::move(*interrupted)});
      }
      pending = true;
    } else if (branch == 1) {
      if (!state.deadline_started) {
        state.deadline_started = true;
        if (state.limit) state.deadline = deadline_after(*state.limit);
      }
      if (state.deadline && Clock::now() >= *state.deadline) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return UntypedSubWaitEvent(SubWaitDeadlineElapsed{});
      }
      pending = true;  // a wait without a limit waits forever
    } else {
      std::optional<Result<HubMessage, SdkError>> outcome;
      if (!state.receive_started) {
        state.receive_started = true;
        if (auto ended = state.channel->ended()) outcome.emplace(fail(std::move(*ended)));
      }
      if (!outcome) {
        Result<HubMessage, SdkError> next = state.channel->try_recv_message();
        if (next || next.error().kind() != SdkError::Kind::NoData) outcome.emplace(std::move(next));
      }
      if (outcome) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return UntypedSubWaitEvent(std::move(*outcome));
      }
      pending = true;
    }
  }
  if (!pending) return UntypedSubWaitEvent(SubWaitAllBranchesDisabled{});
  return std::nullopt;
}

asio::awaitable<UntypedSubWaitEvent> sub_wait_resume_untyped(SubWaitCore& state) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (cooperative_budget_spent()) {
      co_await asio::post(executor, asio::use_awaitable);
    } else {
      auto strand = asio::make_strand(executor);
      auto progress = asio::co_spawn(strand, wait_for_progress(state), asio::use_awaitable);
      co_await std::move(progress);
    }
    refill_cooperative_budget();
    if (auto event = sub_wait_step_untyped(state, executor)) co_return std::move(*event);
  }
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
