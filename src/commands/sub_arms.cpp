#include "commands/sub_arms.hpp"

#include <functional>
#include <memory>

#include "app/interrupt.hpp"
#include "base/crash.hpp"
#include "commands/param_device.hpp"
#include "commands/param_schema.hpp"
#include "core/codec/json_value.hpp"
#include "output/stream.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli {
namespace {

using Message = base::json::Value;
/// One wait over the arm's typed subscription, the message serialized as its own type.
using NextMessage = std::function<asio::awaitable<SubEvent<Message>>(sdk::InterruptSource&)>;

SubInterrupted interrupted_event(const sdk::SubWaitInterrupted& i) { return SubInterrupted{i.listener}; }

/// What every arm shares once its subscription is open: the "subscribed to" line, the Ctrl+C
/// watcher of the loop, the loop itself over the serialized messages, and the release of the
/// subscription at the end.
asio::awaitable<Result<SubLoopEnd, CommandFailure>> run_virtual_loop(SubArmContext& context,
                                                                     NextMessage next_message,
                                                                     std::function<void()> release) {
  write_to(Stream::Stderr, subscribed_line(context.topic, true));
  sdk::InterruptSource interrupt([] { return ctrl_c_listener(); });
  const sdk::OvixDevice probed = context.device;  // the loop's own handle on the device
  auto next = [&]() { return next_message(interrupt); };
  auto step = [](const Message& value) { return SubStepResult{value, std::nullopt, std::nullopt}; };
  auto after = [&]() -> asio::awaitable<SubProbeEvent> {
    sdk::TimeoutWaitState state(interrupt, [&] { return probe_device_online(probed); });
    auto event = co_await sdk::sub_wait_after_timeout(state);
    if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&event)) {
      co_return SubProbeEvent(interrupted_event(*i));
    }
    if (auto* p = std::get_if<sdk::ProbeAnswered>(&event)) co_return SubProbeEvent(p->online);
    base::crash("internal error: entered unreachable code: every branch of the probe wait was disabled");
  };
  auto result = co_await sub_receive_loop<Message>(context.loop, next, step, after);
  release();
  co_return result;
}

asio::awaitable<Result<SubLoopEnd, CommandFailure>> refused(CommandFailure failure) {
  co_return fail(std::move(failure));
}

/// The arm of message type T: its subscription, and the wait that receives and serializes one
/// T. The loop around them is shared.
template <class T>
asio::awaitable<Result<SubLoopEnd, CommandFailure>> virtual_arm(SubArmContext& context) {
  auto subscribed = context.device.subscribe<T>(context.topic);
  if (!subscribed) return refused(CommandFailure(std::move(subscribed.error())));
  auto subscription = std::make_shared<sdk::Subscription<T>>(std::move(*subscribed));
  const auto limit = context.loop.timeout;
  NextMessage next = [subscription, limit](sdk::InterruptSource& interrupt)
      -> asio::awaitable<SubEvent<Message>> {
    sdk::SubWaitState<T> state(interrupt, limit, *subscription);
    auto event = co_await sdk::sub_wait_next(state);
    if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&event)) {
      co_return SubEvent<Message>(interrupted_event(*i));
    }
    if (std::holds_alternative<sdk::SubWaitDeadlineElapsed>(event)) {
      co_return SubEvent<Message>(SubDeadline{});
    }
    if (auto* r = std::get_if<sdk::SubWaitReceived<T>>(&event)) {
      if (!r->value) co_return SubEvent<Message>(Result<Message, std::string>(fail(r->value.error().message())));
      co_return SubEvent<Message>(Result<Message, std::string>(core::codec::to_json_value(*r->value)));
    }
    base::crash("internal error: entered unreachable code: every branch of the sub wait was disabled");
  };
  return run_virtual_loop(context, std::move(next), [subscription] { subscription->release(); });
}

}  // namespace

SubArm sub_arm_for(core::SchemaId id) noexcept {
  SubArm arm = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { arm = &virtual_arm<T>; });
  return arm;
}

}  // namespace ovix::cli
