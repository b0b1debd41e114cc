// The typed waits of the topic subscription command, compiled once here for every member of
// the typed instance set, a shard of them per compilation. Each only decodes the message of the
// untyped wait (sub_wait.cpp).

#include <tuple>
#include <utility>

#include "client/typed/instance_set.hpp"
#include "core/schema/shard.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::sdk {

namespace {

template <class T>
SubWaitEvent<T> decoded(UntypedSubWaitEvent&& event, const Subscription<T>& subscription) {
  if (auto* received = std::get_if<Result<HubMessage, SdkError>>(&event)) {
    return SubWaitReceived<T>{subscription.decode(std::move(*received))};
  }
  if (auto* interrupted = std::get_if<SubWaitInterrupted>(&event)) return std::move(*interrupted);
  if (std::holds_alternative<SubWaitDeadlineElapsed>(event)) return SubWaitDeadlineElapsed{};
  return SubWaitAllBranchesDisabled{};
}

}  // namespace

template <class T>
std::optional<SubWaitEvent<T>> sub_wait_step(SubWaitState<T>& state,
                                             const asio::any_io_executor& executor) {
  std::optional<UntypedSubWaitEvent> event = sub_wait_step_untyped(state, executor);
  if (!event) return std::nullopt;
  return decoded(std::move(*event), *state.subscription);
}

template <class T>
asio::awaitable<SubWaitEvent<T>> sub_wait_next(SubWaitState<T>& state) {
  co_return decoded(co_await sub_wait_next_untyped(state), *state.subscription);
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
