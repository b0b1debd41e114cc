#pragma once

// The definitions of the typed waits of sub_wait.hpp. Each only decodes the message of the
// untyped wait (sub_wait.cpp). The topic subscription command waits untyped and decodes through
// its subscription, so no program needs them over the type table: a file that waits on a typed
// subscription includes this header and instantiates them for the types it uses.

#include <asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "sdk/typed/sub_wait.hpp"

namespace ovix::sdk {

namespace detail {

template <class T>
SubWaitEvent<T> decoded(UntypedSubWaitEvent&& event, const Subscription<T>& subscription) {
  if (auto* received = std::get_if<Result<HubMessage, SdkError>>(&event)) {
    return SubWaitReceived<T>{subscription.decode(std::move(*received))};
  }
  if (auto* interrupted = std::get_if<SubWaitInterrupted>(&event)) return std::move(*interrupted);
  if (std::holds_alternative<SubWaitDeadlineElapsed>(event)) return SubWaitDeadlineElapsed{};
  return SubWaitAllBranchesDisabled{};
}

}  // namespace detail

template <class T>
std::optional<SubWaitEvent<T>> sub_wait_step(SubWaitState<T>& state,
                                             const asio::any_io_executor& executor) {
  std::optional<UntypedSubWaitEvent> event = sub_wait_step_untyped(state, executor);
  if (!event) return std::nullopt;
  return detail::decoded(std::move(*event), *state.subscription);
}

// The first step runs here: a ready source, the common case, needs no second coroutine.
template <class T>
asio::awaitable<SubWaitEvent<T>> sub_wait_next(SubWaitState<T>& state) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<UntypedSubWaitEvent> event = sub_wait_step_untyped(state, executor);
  if (!event) event.emplace(co_await sub_wait_resume_untyped(state));
  co_return detail::decoded(std::move(*event), *state.subscription);
}

}  // namespace ovix::sdk
