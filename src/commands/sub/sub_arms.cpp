#include "commands/sub/sub_arms.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "app/interrupt.hpp"
#include "base/crash.hpp"
#include "commands/param/param_device.hpp"
#include "commands/param/param_paths.hpp"
#include "commands/param/param_schema.hpp"
#include "core/codec/json_write.hpp"
#include "output/stream.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli {
namespace {

using Message = SubValue;
using MessageEvent = SubEvent<Message>;

/// An arm's open subscription as the shared loop sees it: the untyped receiver the wait works
/// on, and the decoding of what it received as the arm's message type, kept until the next
/// message and printed straight from its fields. The only part compiled per message type.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual sdk::UntypedSubscription& channel() = 0;
  virtual MessageEvent decoded(Result<sdk::HubMessage, sdk::SdkError> received) = 0;
  void release() { channel().release(); }
};

// The outcomes of one wait, built outside the per-type code.
MessageEvent message_event(Message value) {
  return MessageEvent(Result<Message, std::string>(value));
}
[[gnu::cold]] MessageEvent receive_failed_event(const sdk::SdkError& error) {
  return MessageEvent(Result<Message, std::string>(fail(error.message())));
}

/// One wait for the next message: Ctrl+C, the frame time-out, or the next message decoded by
/// the source. `wakeups`: the loop's, shared by all its waits.
asio::awaitable<MessageEvent> next_message(MessageSource& source, sdk::InterruptSource& interrupt,
                                           sdk::SubWaitWakeups& wakeups,
                                           std::chrono::nanoseconds limit) {
  sdk::SubWaitCore state(interrupt, limit, source.channel());
  state.wakeups = &wakeups;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<sdk::UntypedSubWaitEvent> event = sdk::sub_wait_step_untyped(state, executor);
  if (!event) event.emplace(co_await sdk::sub_wait_resume_untyped(state));
  if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&*event)) {
    co_return MessageEvent(SubInterrupted{i->listener});
  }
  if (std::holds_alternative<sdk::SubWaitDeadlineElapsed>(*event))
    co_return MessageEvent(SubDeadline{});
  if (auto* r = std::get_if<Result<sdk::HubMessage, sdk::SdkError>>(&*event)) {
    co_return source.decoded(std::move(*r));
  }
  base::crash(
      "internal error: entered unreachable code: every branch of the sub wait was disabled");
}

/// Writes the T at `value` in the form of its JSON value.
template <class T>
void write_message(base::json::Writer& writer, const void* value) {
  core::codec::write_json_key_order(writer, *static_cast<const T*>(value));
}

template <class T>
class TypedSource final : public MessageSource {
 public:
  explicit TypedSource(sdk::Subscription<T> subscription)
      : subscription_(std::move(subscription)) {}

  sdk::UntypedSubscription& channel() override { return subscription_; }
  MessageEvent decoded(Result<sdk::HubMessage, sdk::SdkError> received) override {
    // Decoded over the message before it, whose lists and texts keep their storage.
    auto into = subscription_.decode_into(std::move(received), last_);
    if (!into) return receive_failed_event(into.error());
    return message_event(SubValue{&write_message<T>, &last_});
  }

 private:
  sdk::Subscription<T> subscription_;
  T last_{};  // the message in print, until the next one
};

/// What every arm shares once its subscription is open: the "subscribed to" line, the Ctrl+C
/// watcher of the loop, the loop itself over the serialized messages, and the release of the
/// subscription at the end.
asio::awaitable<Result<SubLoopEnd, CommandFailure>> run_virtual_loop(
    SubArmContext& context, std::unique_ptr<MessageSource> source) {
  // A handler that refuses what it is given (a model that does not load) has said so while the
  // subscription was set up: that is the answer, not a wait of a whole time-out.
  const std::string name(strip_leading_slash(context.topic));
  if (auto why = context.device.handler_refusal(name)) {
    source->release();
    co_return fail(CommandFailure(CliError::make(CliErrorCode::NoData, *why)));
  }
  context.loop.refusal = [device = context.device, name] { return device.handler_refusal(name); };
  // A subscription whose answer came after the stop is not announced: the loop ends at once.
  if (!interrupted()) write_to(Stream::Stderr, subscribed_line(context.topic, true));
  sdk::InterruptSource interrupt([] { return ctrl_c_listener(); });
  const sdk::OvixDevice probed = context.device;  // the loop's own handle on the device
  const auto limit = context.loop.timeout;
  sdk::SubWaitWakeups wakeups(interrupt, source->channel(), limit);
  auto next = [&]() { return next_message(*source, interrupt, wakeups, limit); };
  auto step = [](const Message& value) { return SubStepResult{value, std::nullopt, std::nullopt}; };
  auto after = [&]() -> asio::awaitable<SubProbeEvent> {
    sdk::TimeoutWaitState state(interrupt, [&] { return probe_device_online(probed); });
    auto event = co_await sdk::sub_wait_after_timeout(state);
    if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&event)) {
      co_return SubProbeEvent(SubInterrupted{i->listener});
    }
    if (auto* p = std::get_if<sdk::ProbeAnswered>(&event)) co_return SubProbeEvent(p->online);
    base::crash(
        "internal error: entered unreachable code: every branch of the probe wait was disabled");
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
