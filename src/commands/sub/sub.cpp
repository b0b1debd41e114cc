#include <fmt/format.h>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/interrupt.hpp"
#include "base/crash.hpp"
#include "base/log/log.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "client/error.hpp"
#include "commands/param/param_codec.hpp"
#include "commands/param/param_commands.hpp"
#include "commands/param/param_device.hpp"
#include "commands/param/param_paths.hpp"
#include "commands/sub/sub_arms.hpp"
#include "commands/sub/sub_loop.hpp"
#include "output/stream.hpp"
#include "sdk/feed_handover.hpp"
#include "sdk/sharing/tasks.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/usage_events.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli {
namespace {

/// A device's raw stream as the wait's channel. Its ends are the raw path's own: a lag ends the
/// stream (warned about), as does its close; `failure` is the text of that end.
class RawStreamChannel final : public sdk::MessageChannel {
 public:
  explicit RawStreamChannel(client::StreamReceiver& frames) : frames_(&frames) {}

  Result<sdk::HubMessage, sdk::SdkError> try_recv_message() override {
    auto received = frames_->try_recv();
    if (received) return std::move(*received);
    if (received.error().code == base::channel::ChannelErrc::Empty)
      return fail(sdk::SdkError::no_data());
    return failed(received.error());
  }
  asio::awaitable<std::optional<Result<sdk::HubMessage, sdk::SdkError>>> recv_message_unless(
      const std::atomic<bool>& woken) override {
    auto received = co_await frames_->async_recv_unless(woken, asio::use_awaitable);
    if (received) co_return Result<sdk::HubMessage, sdk::SdkError>(std::move(*received));
    if (received.error().code == base::channel::ChannelErrc::Cancelled) co_return std::nullopt;
    co_return failed(received.error());
  }
  void wake_receive() override { frames_->wake(); }
  std::optional<sdk::SdkError> ended() const override { return std::nullopt; }

  const std::string& failure() const { return failure_; }

 private:
  [[gnu::cold]] Result<sdk::HubMessage, sdk::SdkError> failed(
      const base::channel::ChannelError& error) {
    if (error.code == base::channel::ChannelErrc::Lagged) {
      failure_ = client::ClientError::lagged(error.missed).message();
      OVIX_LOG_WARN("ovix_client::stream", "{}", failure_);
    } else {
      failure_ = client::ClientError::disconnected().message();
    }
    return fail(sdk::SdkError::disconnected());
  }

  client::StreamReceiver* frames_;
  std::string failure_;
};

/// One wait of the raw path: Ctrl+C, the frame time-out of this wait, the stream's next frame,
/// tried from a random start; a suspended wait is one receive on the stream, ended by the
/// loop's wake-ups.
asio::awaitable<SubEvent<client::StreamBytes>> next_raw_event(sdk::InterruptSource& interrupt,
                                                              RawStreamChannel& channel,
                                                              sdk::SubWaitWakeups& wakeups,
                                                              std::chrono::nanoseconds limit) {
  using Item = Result<client::StreamBytes, std::string>;
  sdk::SubWaitCore state(interrupt, limit, channel);
  state.wakeups = &wakeups;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<sdk::UntypedSubWaitEvent> event = sdk::sub_wait_step_untyped(state, executor);
  if (!event) event.emplace(co_await sdk::sub_wait_resume_untyped(state));
  if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&*event)) {
    co_return SubEvent<client::StreamBytes>(SubInterrupted{i->listener});
  }
  if (std::holds_alternative<sdk::SubWaitDeadlineElapsed>(*event))
    co_return SubEvent<client::StreamBytes>(SubDeadline{});
  if (auto* r = std::get_if<Result<sdk::HubMessage, sdk::SdkError>>(&*event)) {
    if (*r) co_return SubEvent<client::StreamBytes>(Item(std::move(**r)));
    co_return SubEvent<client::StreamBytes>(Item(fail(channel.failure())));
  }
  base::crash(
      "internal error: entered unreachable code: every branch of the sub wait was disabled");
}

/// The wait after an elapsed time-out, on either path: Ctrl+C first, then the probe.
asio::awaitable<SubProbeEvent> probe_or_interrupt(sdk::InterruptSource& interrupt,
                                                  const sdk::OvixDevice& device) {
  sdk::TimeoutWaitState state(interrupt, [device] { return probe_device_online(device); });
  auto event = co_await sdk::sub_wait_after_timeout(state);
  if (auto* i = std::get_if<sdk::SubWaitInterrupted>(&event))
    co_return SubProbeEvent(SubInterrupted{i->listener});
  co_return SubProbeEvent(std::get<sdk::ProbeAnswered>(event).online);
}

/// One link's raw stream, with the wait's channel over it and the loop's wake-ups for it.
struct RawLink {
  RawLink(client::RawStream opened, sdk::InterruptSource& interrupt,
          std::chrono::nanoseconds timeout)
      : stream(std::move(opened)),
        channel(stream.receiver()),
        wakeups(interrupt, channel, timeout) {}
  client::RawStream stream;
  RawStreamChannel channel;
  sdk::SubWaitWakeups wakeups;
};

/// How the raw path finds the link that a takeover brings: whether one is under way, and the
/// device as it is now bound to the session's name (none: not connected).
struct NextLink {
  std::function<bool()> changing;
  std::function<std::optional<sdk::OvixDevice>()> current;
};

/// What became of a stream that ended while its device's link was being replaced.
struct Reopened {
  std::optional<sdk::OvixDevice> device;    ///< the device on its new link, with `stream`
  std::optional<client::RawStream> stream;  ///< the same topic, opened on the new link
  bool interrupted = false;                 ///< Ctrl+C came while the takeover ran
};

/// Waits (at most `allowance`) for the takeover under way to end, then opens `topic` again on
/// the device's new link. Nothing is opened when no takeover ran and the link is the one that
/// ended, or when the device is not connected again.
asio::awaitable<Reopened> reopen_on_next_link(const NextLink& next, const std::string& topic,
                                              const sdk::OvixDevice& ended_on,
                                              sdk::InterruptSource& interrupt,
                                              std::chrono::nanoseconds allowance) {
  Reopened out;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowance);
  while (next.changing() && std::chrono::steady_clock::now() < until) {
    if (interrupt.result() || interrupted()) {
      out.interrupted = true;
      co_return out;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::optional<sdk::OvixDevice> now = next.current();
  if (!now || now->connection() == ended_on.connection()) co_return out;
  auto opened = now->subscribe_raw(topic);
  if (!opened) {
    OVIX_LOG_WARN("ovix::sub", "'{}' could not be opened on the device's new link: {}", topic,
                  opened.error().message());
    co_return out;
  }
  OVIX_LOG_INFO("ovix::sub", "'{}' goes on on the device's new link", topic);
  out.device = std::move(now);
  out.stream.emplace(std::move(*opened));
  co_return out;
}

/// How often the raw path looks whether the link of a stream that still delivers was closed.
constexpr std::chrono::milliseconds kKeptLinkCheck{100};

/// The stream of a link that a takeover let go of, still fed (a link to a share whose next link
/// reads the same keys), and the takeover over: `topic` opened on the device's new link, or
/// none when no other link replaced it. What the old stream queued before it goes is kept in
/// `carried`, with the frames the new link repeats dropped by `handover`.
struct KeptLinkReplaced {
  std::optional<sdk::OvixDevice> device;
  std::optional<client::RawStream> stream;
  std::uint64_t turn = 0;
};
KeptLinkReplaced replace_kept_link(const NextLink& next, const std::string& topic,
                                   const sdk::OvixDevice& ended_on, client::RawStream& old,
                                   std::uint64_t old_turn, sdk::FeedHandover& handover,
                                   std::deque<client::StreamBytes>& carried) {
  KeptLinkReplaced out;
  std::optional<sdk::OvixDevice> now = next.current();
  if (!now || now->connection() == ended_on.connection()) return out;
  const std::uint64_t turn = handover.next_turn();  // before the new stream opens
  auto opened = now->subscribe_raw(topic);
  if (!opened) {
    OVIX_LOG_WARN("ovix::sub", "'{}' could not be opened on the device's new link: {}", topic,
                  opened.error().message());
    return out;
  }
  for (auto queued = old.receiver().try_recv(); queued; queued = old.receiver().try_recv()) {
    if (handover.admit(old_turn, *queued)) carried.push_back(std::move(*queued));
  }
  OVIX_LOG_INFO("ovix::sub", "'{}' goes on on the device's new link", topic);
  out.device = std::move(now);
  out.stream.emplace(std::move(*opened));
  out.turn = turn;
  return out;
}

/// The device-resource path: the raw stream, each frame decoded by the topic's schema id. A
/// stream that ends while a takeover replaces the device's link goes on on the new link, and so
/// does one whose link a takeover closed while it was still fed.
asio::awaitable<Result<SubLoopEnd, CommandFailure>> subscribe_device_topic(
    const sdk::OvixDevice& device, const std::string& topic, std::optional<core::SchemaId> id,
    const SubLoopParams& params, const NextLink& next_link) {
  auto stream = device.subscribe_raw(topic);
  if (!stream) co_return fail(CommandFailure(std::move(stream.error())));
  // A subscription whose answer came after the stop is not announced: the loop ends at once.
  if (!interrupted()) write_to(Stream::Stderr, subscribed_line(topic, false));
  const PayloadDecoder decoder = id ? payload_decoder_for(*id) : nullptr;
  sdk::InterruptSource interrupt([] { return ctrl_c_listener(); });
  sdk::OvixDevice linked = device;  // the device on the link of the stream in use
  auto link = std::make_unique<RawLink>(std::move(*stream), interrupt, params.timeout);
  sdk::FeedHandover handover;
  std::uint64_t turn = handover.next_turn();
  std::deque<client::StreamBytes> carried;
  auto checked = std::chrono::steady_clock::now();
  using Item = Result<client::StreamBytes, std::string>;
  auto next = [&]() -> asio::awaitable<SubEvent<client::StreamBytes>> {
    for (;;) {
      if (!carried.empty()) {
        client::StreamBytes frame = std::move(carried.front());
        carried.pop_front();
        co_return SubEvent<client::StreamBytes>(Item(std::move(frame)));
      }
      if (next_link.changing && std::chrono::steady_clock::now() - checked >= kKeptLinkCheck) {
        checked = std::chrono::steady_clock::now();
        const auto& connection = linked.connection();
        if (connection && !connection->backend_is_connected() && !next_link.changing()) {
          KeptLinkReplaced replaced =
              replace_kept_link(next_link, topic, linked, link->stream, turn, handover, carried);
          // Closed, and nothing took its place: the stream is over, as if it had ended.
          if (!replaced.stream)
            co_return SubEvent<client::StreamBytes>(
                Item(fail(client::ClientError::disconnected().message())));
          link.reset();
          link = std::make_unique<RawLink>(std::move(*replaced.stream), interrupt, params.timeout);
          linked = std::move(*replaced.device);
          turn = replaced.turn;
          continue;
        }
      }
      SubEvent<client::StreamBytes> event =
          co_await next_raw_event(interrupt, link->channel, link->wakeups, params.timeout);
      auto* item = std::get_if<2>(&event);
      if (item != nullptr && *item && !handover.admit(turn, **item)) continue;  // given already
      if (item == nullptr || *item || !next_link.changing) co_return event;
      Reopened reopened = co_await reopen_on_next_link(next_link, topic, linked, interrupt,
                                                       params.link_change_allowance);
      if (reopened.interrupted && interrupt.result())
        co_return SubEvent<client::StreamBytes>(SubInterrupted{*interrupt.result()});
      if (!reopened.stream) co_return event;
      link.reset();  // the ended stream goes before the next one takes its place
      link = std::make_unique<RawLink>(std::move(*reopened.stream), interrupt, params.timeout);
      linked = std::move(*reopened.device);
      turn = handover.next_turn();  // nothing to hand over from a stream that ended
    }
  };
  base::json::Value decoded;  // the value of the frame in print, kept until the next frame
  auto step = [decoder, &decoded](const client::StreamBytes& frame) {
    SubStepResult result;
    result.len = frame->size();
    if (decoder == nullptr) return result;
    auto value = decoder(*frame);
    if (value) {
      decoded = std::move(*value);
      result.value = SubValue::of(decoded);
    } else if (value.error().kind.index() != 0) {
      result.failure = fmt::format("{}; possible device/CLI version mismatch or data corruption",
                                   CommandFailure(value.error()).text());
    }
    return result;
  };
  // The probe asks the device on the link in use.
  auto after = [&]() { return probe_or_interrupt(interrupt, linked); };
  auto result = co_await sub_receive_loop<client::StreamBytes>(params, next, step, after);
  co_return result;  // the stream is released here, before the session is closed
}

}  // namespace

asio::awaitable<CommandResult> run_sub_command(RunContext& context, const SubArgs& args) {
  // Counted before anything touches a device, so that a run that fails later still counts.
  sdk::record_cli_sub_session(sdk::CliSubSession{args.topic, args.count});
  const DeviceSelection selection = selection_of(context);
  auto opened = open_session_for_target(selection, "cli");
  if (!opened) co_return fail(CommandFailure(std::move(opened.error())));
  DeviceSession& session = *opened;
  const sdk::OvixDevice& device = session.device;
  const std::string& topic = args.topic;
  const std::string name(strip_leading_slash(topic));

  const auto end_with = [&](CommandFailure failure) -> CommandResult {
    close_device_session(session);
    return fail(std::move(failure));
  };
  if (names_internal_resource(device, name))
    co_return end_with(CommandFailure(sdk::SdkError::path_not_found(topic)));
  if (auto refused = check_resource_access(listed_resources(device), {topic, name}, topic,
                                           ResourceOperation::Sub, device.serial_number())) {
    co_return end_with(CommandFailure(std::move(*refused)));
  }
  std::optional<core::SchemaId> id = topic_schema_id(device, topic);
  // A virtual topic the device cannot feed is not listed; subscribing names what it misses.
  if (!id && device.is_virtual_resource(name)) id = device.virtual_resource_schema_id(name);
  SubLoopParams params;
  params.count = args.count;
  params.timeout = context.target.timeout.value_or(std::chrono::seconds(5));
  params.mode = context.mode;
  params.stopped = [] { return interrupted(); };
  const sdk::SdkManager& manager =
      session.manager != nullptr ? *session.manager : sdk::SdkManager::global();
  params.link_changing = [&session, &manager] {
    return manager.takeover_in_progress(session.name);
  };
  params.link_lost = [&session, &manager] { return manager.takeover_failed(session.name); };
  // A takeover that waits for a device held by another session tries for `held_wait`; the rest
  // is room for its own connects.
  params.link_change_allowance =
      sdk::sharing::WatcherTimings{}.held_wait + std::chrono::seconds(30);

  Result<SubLoopEnd, CommandFailure> ended = SubLoopEnd{};
  if (device.is_virtual_resource(topic)) {
    const SubArm arm = id ? sub_arm_for(*id) : nullptr;
    if (arm == nullptr) {
      co_return end_with(CommandFailure(
          CliError::make(CliErrorCode::SdkError, virtual_not_subscribable_message(topic))));
    }
    params.verb = "serialize";
    SubArmContext arm_context{device, topic, params};
    ended = co_await arm(arm_context);
  } else {
    params.verb = "decode";
    const NextLink next_link{params.link_changing,
                             [&session, &manager] { return manager.device(session.name); }};
    ended = co_await subscribe_device_topic(device, topic, id, params, next_link);
  }
  close_device_session(session);
  if (!ended) {
    // Every failure leaves with its code: a plain text (a stream that ended) is `sdk_error`.
    CliError error = classify_command_failure(ended.error()).first;
    co_return fail(CommandFailure(std::move(error)));
  }
  if (ended->interrupted) {
    context.outcome->record_error_code(CliErrorCode::Interrupted);
    request_leave_quickly();
    co_return 130u;
  }
  co_return 0u;
}

}  // namespace ovix::cli
