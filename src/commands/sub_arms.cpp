#include "commands/sub_arms.hpp"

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
using MessageEvent = SubEvent<Message>;

/// An arm's open subscription as the shared loop sees it: one wait for the next message, the
/// message serialized to its JSON value, and the release at the end. The only part compiled
/// per message type.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual asio::awaitable<MessageEvent> next(sdk::InterruptSource& interrupt,
                                             std::chrono::nanoseconds limit) = 0;
  virtual void release() = 0;
};

// The outcomes of one wait, built outside the per-type code.
MessageEvent interrupted_event(const sdk::SubWaitInterrupted& i) {
  return MessageEvent(SubInterrupted{i.listener});
}
MessageEvent deadline_event() { return MessageEvent(SubDeadline{}); }
MessageEvent message_event(Message value) {
  return MessageEvent(Result<Message, std::string>(std::move(value)));
}
[[gnu::cold]] MessageEvent receive_failed_event(const sdk::SdkError& error) {
  return MessageEvent(Result<Message, std::string>(fail(error.message())));
}
[[noreturn, gnu::cold]] void every_sub_branch_disabled() {
  base::crash("internal error: entered unreachable code: every branch of the sub wait was disabled");
}

/// The event of one finished wait of message type T.
template <class T>
MessageEvent to_message_event(sdk::SubWaitEvent<T>& event) {
  switch (event.index()) {
    case 0:
      return interrupted_event(*std::get_if<0>(&event));
    case 1:
      return deadline_event();
    case 2: {
      const Result<T, sdk::SdkError>& value = std::get_if<2>(&event)->value;
      if (!value) return receive_failed_event(value.error());
      return message_event(core::codec::to_json_value(*value));
    }
    default:
      every_sub_branch_disabled();
  }
}

template <class T>
class TypedSource final : public MessageSource {
 public:
  explicit TypedSource(sdk::Subscription<T> subscription) : subscription_(std::move(subscription)) {}

  asio::awaitable<MessageEvent> next(sdk::InterruptSource& interrupt,
                                     std::chrono::nanoseconds limit) override {
    sdk::SubWaitState<T> state(interrupt, limit, subscription_);
    auto event = co_await sdk::sub_wait_next(state);
    co_return to_message_event(event);
  }
  void release() override { subscription_.release(); }

 private:
  sdk::Subscription<T> subscription_;
};

/// What every arm shares once its subscription is open: the "subscribed to" line, the Ctrl+C
/// watcher of the loop, the loop itself over the serialized messages, and the release of the
/// subscription at the end.
asio::awaitable<Result<SubLoopEnd, CommandFailure>> run_virtual_loop(SubArmContext& context,
                                                                     std::unique_ptr<MessageSource> source) {
  write_to(Stream::Stderr, subscribed_line(context.topic, true));
  sdk::InterruptSource interrupt([] { return ctrl_c_listener(); });
  const sdk::OvixDevice probed = context.device;  // the loop's own handle on the device
  const auto limit = context.loop.timeout;
  auto next = [&]() { return source->next(interrupt, limit); };
  auto step = [](const Message& value) { return SubStepResult{value, std::nullopt, std::nullopt}; };
  auto after = [&]() -> asio::awaitable<SubProbeEvent> {
    sdk::TimeoutWaitState state(interrupt, [&] { return probe_device_online(probed); });
    auto event = co_await sdk::sub_wait_after_timeout(state);
    if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&event)) {
      co_return SubProbeEvent(SubInterrupted{i->listener});
    }
    if (auto* p = std::get_if<sdk::ProbeAnswered>(&event)) co_return SubProbeEvent(p->online);
    base::crash("internal error: entered unreachable code: every branch of the probe wait was disabled");
  };
  auto result = co_await sub_receive_loop<Message>(context.loop, next, step, after);
  source->release();
  co_return result;
}

asio::awaitable<Result<SubLoopEnd, CommandFailure>> refused(sdk::SdkError error) {
  co_return fail(CommandFailure(std::move(error)));
}

/// The arm of message type T: its subscription, then the shared loop over it.
template <class T>
asio::awaitable<Result<SubLoopEnd, CommandFailure>> virtual_arm(SubArmContext& context) {
  auto subscribed = context.device.subscribe<T>(context.topic);
  if (!subscribed) return refused(std::move(subscribed.error()));
  return run_virtual_loop(context, std::make_unique<TypedSource<T>>(std::move(*subscribed)));
}

}  // namespace

SubArm sub_arm_for(core::SchemaId id) noexcept {
  SubArm arm = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { arm = &virtual_arm<T>; });
  return arm;
}

}  // namespace ovix::cli
