// The three-way wait of the topic subscription command, compiled once here for every member of
// the typed instance set, a shard of them per compilation.

#include <limits>
#include <random>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/typed/instance_set.hpp"
#include "core/schema/shard.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::sdk {

namespace {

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
template <class T>
asio::awaitable<void> take_next(SubWaitState<T>& state) {
  Result<T, SdkError> result = co_await state.subscription->recv_channel();
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none && !result &&
      result.error().kind() == SdkError::Kind::Disconnected) {
    co_return;
  }
  state.taken = std::move(result);
}

// Suspends until one of the state's pending sources may have progressed. Runs on a strand, so
// that a receive that loses the race is cancelled before it can take a message.
template <class T>
asio::awaitable<void> wait_for_progress(SubWaitState<T>& state) {
  using namespace asio::experimental::awaitable_operators;
  auto interrupt = (state.disabled & kInterruptBranch) ? never() : state.interrupt->completed();
  auto deadline = ((state.disabled & kDeadlineBranch) || !state.deadline) ? never()
                                                                          : until(*state.deadline);
  auto message = ((state.disabled & kMessageBranch) || state.taken) ? never() : take_next(state);
  (void)co_await (std::move(interrupt) || std::move(deadline) || std::move(message));
}

}  // namespace

template <class T>
std::optional<SubWaitEvent<T>> sub_wait_step(SubWaitState<T>& state,
                                             const asio::any_io_executor& executor) {
  if (cooperative_budget_spent()) return std::nullopt;
  // A message that the suspended wait already took is that wait's first completed source: it
  // is delivered before anything else, since a wait that ended otherwise would lose it.
  if (state.taken && !(state.disabled & kMessageBranch)) {
    state.receive_started = true;
    state.disabled |= kMessageBranch;
    consume_cooperative_budget();
    Result<T, SdkError> value = std::move(*state.taken);
    state.taken.reset();
    return SubWaitEvent<T>(SubWaitReceived<T>{std::move(value)});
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
        return SubWaitEvent<T>(SubWaitInterrupted{std::move(*interrupted)});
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
        return SubWaitEvent<T>(SubWaitDeadlineElapsed{});
      }
      pending = true;  // a wait without a limit waits forever
    } else {
      std::optional<Result<T, SdkError>> outcome;
      if (!state.receive_started) {
        state.receive_started = true;
        const HubSubscription& handle = state.subscription->handle();
        if (handle.released()) {
          outcome.emplace(fail(SdkError::stream_closed()));
        } else if (handle.closed()) {
          outcome.emplace(fail(SdkError::disconnected()));
        }
      }
      if (!outcome) {
        Result<T, SdkError> next = state.subscription->try_recv_channel();
        if (next || next.error().kind() != SdkError::Kind::NoData) outcome.emplace(std::move(next));
      }
      if (outcome) {
        state.disabled |= bit;
        consume_cooperative_budget();
        return SubWaitEvent<T>(SubWaitReceived<T>{std::move(*outcome)});
      }
      pending = true;
    }
  }
  if (!pending) return SubWaitEvent<T>(SubWaitAllBranchesDisabled{});
  return std::nullopt;
}

template <class T>
asio::awaitable<SubWaitEvent<T>> sub_wait_next(SubWaitState<T>& state) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (auto event = sub_wait_step(state, executor)) co_return std::move(*event);
    if (cooperative_budget_spent()) {
      co_await asio::post(executor, asio::use_awaitable);
    } else {
      auto strand = asio::make_strand(executor);
      auto progress = asio::co_spawn(strand, wait_for_progress(state), asio::use_awaitable);
      co_await std::move(progress);
    }
    refill_cooperative_budget();
  }
}

// One shard of the typed instance set per compilation (see core/schema/shard.hpp).
template <class T, bool = core::shard::in_this_shard<T> && client::kInTypedInstanceSet<T>>
struct EmitSubWaits {};
template <class T>
struct EmitSubWaits<T, true> {
  static const decltype(std::make_tuple(&sub_wait_step<T>, &sub_wait_next<T>)) functions;
};
template <class T>
const decltype(std::make_tuple(&sub_wait_step<T>, &sub_wait_next<T>)) EmitSubWaits<T, true>::functions{
    &sub_wait_step<T>, &sub_wait_next<T>};

using namespace ::ovix::core;  // the type names of the lists below
#define OVIX_INTERNAL_EMIT(T) template struct EmitSubWaits<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::sdk
