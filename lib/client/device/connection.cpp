#include "client/device/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "base/log/log.hpp"
#include "client/compact_fields.hpp"
#include "client/device/blocking.hpp"
#include "client/device/heartbeat.hpp"
#include "client/device/links.hpp"
#include "client/log_targets.hpp"
#include "client/message/waiters.hpp"
#include "client/request_frames.hpp"
#include "client/stop_deadline.hpp"
#include "client/transport/usb.hpp"  // handedness_from_serial

namespace ovix::client {
namespace {

constexpr std::uint8_t kSdkProtocolVersion = 0x01;
/// How long releasing a connection waits for its tasks and actor, once told, to end. They end
/// within milliseconds; the limit only guards against a runtime that no longer runs them.
constexpr std::chrono::milliseconds kStopLimit{2000};
/// Past the device's hold of a session whose HELLO_RESP was lost, before a new HELLO: room
/// for the device's own clock and timers.
constexpr std::chrono::milliseconds kLostSessionMargin{250};
/// How many new HELLOs a connect sends after grants whose replies were lost: each costs the
/// device's hold of the lost session (3.25 s at the default heartbeat), and at 20 % datagram
/// loss about one grant in five is lost, so three in a row end fewer than one connect in a
/// hundred.
constexpr std::uint32_t kLostGrantRenewals = 2;

/// How often the wait for a lost HELLO's session to be let go looks whether the process has
/// begun to stop.
constexpr std::chrono::milliseconds kStopLook{50};

/// The connects whose HELLO has been sent, or is about to be, and that have not ended: a
/// stopping process waits for them (`wait_for_handshakes`), so that a session that the device
/// grants one of them is closed before the process ends.
struct Handshakes {
  std::atomic<std::uint32_t> under_way{0};
  std::mutex mutex;
  std::condition_variable ended;
};

Handshakes& handshakes() {
  static Handshakes h;
  return h;
}

/// Counts one connect among `Handshakes::under_way` while it lives.
class HandshakeUnderWay {
 public:
  HandshakeUnderWay() { handshakes().under_way.fetch_add(1); }
  ~HandshakeUnderWay() {
    Handshakes& h = handshakes();
    h.under_way.fetch_sub(1);
    { std::lock_guard lock(h.mutex); }
    h.ended.notify_all();
  }
  HandshakeUnderWay(const HandshakeUnderWay&) = delete;
  HandshakeUnderWay& operator=(const HandshakeUnderWay&) = delete;
};

/// The live connections of the process, for `let_go_of_every_session`.
struct LiveConnection {
  const ProtocolConnection* owner;
  MessageManager messages;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ConnectionCore> core;
};

struct LiveConnections {
  std::mutex mutex;
  std::vector<LiveConnection> all;
};

LiveConnections& live_connections() {
  // Never destroyed: a connection may be released by a thread that outlives the statics.
  static LiveConnections* const live = new LiveConnections;
  return *live;
}

/// Waits `length`, or less when the process begins to stop meanwhile; false when it stops.
asio::awaitable<bool> wait_unless_stopping(std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop_begun()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return true;
    timer.expires_at(std::min(end, now + kStopLook));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

ClientError as_connection_timeout(ClientError e) {
  return e.kind() == ClientError::Kind::OperationTimeout ? ClientError::connection_timeout() : e;
}

/// What a session task that died by an exception leaves behind: the session ended as by a
/// transport failure (notifier told, message layer asked to stop), never a silent connection.
TaskFailureHandler end_session_on_failure(std::shared_ptr<ConnectionCore> core,
                                          CommandSender commands) {
  return [core = std::move(core), commands = std::move(commands)](const std::string&) mutable {
    // The message layer first: the notifier that `end_session` calls may throw again.
    (void)commands.try_send(MessageCommand{MessageCommand::Shutdown{}});
    core->end_session(DisconnectReason::TransportError);
  };
}

/// The reply to `frame`, checked to be of type `expected`. A thread outside every runtime
/// takes the blocking path (the reply lies in `waiter` then); a runtime's worker runs the
/// request on the runtime (the reply lies in `held`).
Result<core::FrameView, ClientError> request_view(const ConnectionHandles& h,
                                                  const core::Frame& frame, core::MsgType expected,
                                                  RequestWaiter& waiter, core::Frame& held) {
  if (Runtime::current() == nullptr) {
    auto view = h.messages().request_blocking(frame, waiter, *h.runtime());
    if (!view) return fail(view.error());
    if (view->header.msg_type != expected)
      return fail(unexpected_reply(expected, view->header.msg_type));
    return *view;
  }
  auto reply = run_blocking_request(*h.runtime(), h.async_request_expect_type(frame, expected));
  if (!reply) return fail(reply.error());
  held = std::move(*reply);
  return core::FrameView{held.header, held.payload()};
}

/// `request_view`'s payload.
Result<std::span<const std::uint8_t>, ClientError> request_payload(const ConnectionHandles& h,
                                                                   const core::Frame& frame,
                                                                   core::MsgType expected,
                                                                   RequestWaiter& waiter,
                                                                   core::Frame& held) {
  auto view = request_view(h, frame, expected, waiter, held);
  if (!view) return fail(view.error());
  return view->payload;
}

}  // namespace

asio::awaitable<void> send_disconnect_copies(MessageManager messages, std::uint32_t session_id,
                                             const std::atomic<bool>* answered) {
  auto close = build_disconnect_frame(session_id, messages.next_sequence(), 0);
  if (!close) co_return;
  std::vector<std::uint8_t> bytes(core::kMaxFrameSize);
  auto size = close->encode(bytes);
  if (!size) co_return;
  bytes.resize(*size);
  for (int copy = answered != nullptr ? 1 : 0; copy < kDisconnectCopies; ++copy) {
    if (copy > 0) {
      asio::steady_timer gap(co_await asio::this_coro::executor, kDisconnectCopyGap);
      (void)co_await gap.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (answered != nullptr && answered->load()) co_return;
    (void)co_await messages.send(bytes);
  }
}

// ---- handles -------------------------------------------------------------------------------

Result<std::uint32_t, ClientError> ConnectionHandles::require_established_session() const {
  const SessionState s = core_->read();
  if (s.phase != SessionPhase::Established)
    return fail(ClientError(SessionError::not_established()));
  return s.session_id;
}

asio::awaitable<Result<core::Frame, ClientError>> ConnectionHandles::async_request_expect_type(
    const core::Frame& frame, core::MsgType expected,
    std::chrono::steady_clock::time_point until) const {
  auto request = messages_.request(frame, until);  // numbered and encoded here
  auto reply = co_await std::move(request);
  if (!reply) co_return fail(reply.error());
  if (reply->header.msg_type != expected)
    co_return fail(unexpected_reply(expected, reply->header.msg_type));
  co_return std::move(*reply);
}

Result<core::Frame, ClientError> ConnectionHandles::request_expect_type(
    const core::Frame& frame, core::MsgType expected) const {
  if (Runtime::current() != nullptr) {
    return run_blocking_request(*runtime_, async_request_expect_type(frame, expected));
  }
  RequestWaiter waiter;
  core::Frame held;  // unused off the runtime
  auto view = request_view(*this, frame, expected, waiter, held);
  if (!view) return fail(view.error());
  core::Frame reply;
  reply.header = view->header;
  (void)reply.set_payload(view->payload);
  return reply;
}

Result<std::span<const std::uint8_t>, ClientError> ConnectionHandles::protocol_get_value(
    std::uint16_t node_id, std::uint16_t resource_id, ReplyRoom& room) const {
  auto session = require_established_session();
  if (!session) return fail(session.error());
  auto frame = build_get_frame(*session, node_id, 0, resource_id);
  if (!frame) return fail(ClientError(ProtocolError::serialize_error()));
  auto payload = request_payload(*this, *frame, core::MsgType::GET_RESP, room.waiter, room.held);
  if (!payload) return fail(payload.error());
  auto prefix = core::parse_get_reply_prefix(*payload);
  if (!prefix) return fail(ClientError(ProtocolError::deserialize_error()));
  if (prefix->status != 0) return fail(ClientError(ProtocolError::server_error(prefix->status)));
  return payload->subspan(core::kGetReplyPrefixSize);
}

Result<std::vector<std::uint8_t>, ClientError> ConnectionHandles::protocol_get(
    std::uint16_t node_id, std::uint16_t resource_id) const {
  ReplyRoom room;
  auto value = protocol_get_value(node_id, resource_id, room);
  if (!value) return fail(value.error());
  return std::vector<std::uint8_t>(value->begin(), value->end());
}

Result<void, ClientError> ConnectionHandles::protocol_set(
    std::uint16_t node_id, std::uint16_t resource_id, std::span<const std::uint8_t> value) const {
  auto session = require_established_session();
  if (!session) return fail(session.error());
  auto frame = build_request_frame(*session, node_id, 0, resource_id, value);
  if (!frame) return fail(ClientError(ProtocolError::serialize_error()));
  RequestWaiter waiter;
  core::Frame held;
  auto payload = request_payload(*this, *frame, core::MsgType::SET_RESP, waiter, held);
  if (!payload) return fail(payload.error());
  return check_reply_status(*payload);
}

Result<std::vector<std::uint8_t>, ClientError> ConnectionHandles::protocol_call(
    std::uint16_t node_id, std::uint16_t resource_id, std::span<const std::uint8_t> request) const {
  auto session = require_established_session();
  if (!session) return fail(session.error());
  auto frame = build_request_frame(*session, node_id, 0, resource_id, request);
  if (!frame) return fail(ClientError(ProtocolError::serialize_error()));
  RequestWaiter waiter;
  core::Frame held;
  auto payload = request_payload(*this, *frame, core::MsgType::SET_RESP, waiter, held);
  if (!payload) return fail(payload.error());
  if (auto ok = check_reply_status(*payload); !ok) return fail(ok.error());
  if (payload->size() <= core::kReplyPrefixSize) {
    return fail(ClientError(ProtocolError::deserialize_error()));
  }
  internal::CompactReader r(payload->subspan(core::kReplyPrefixSize));
  auto bytes = r.read<std::vector<std::uint8_t>>();
  if (!bytes) return fail(ClientError(ProtocolError::deserialize_error()));
  return std::move(*bytes);
}

Result<std::pair<std::uint16_t, StreamReceiver>, ClientError> ConnectionHandles::protocol_subscribe(
    std::uint16_t node_id, std::uint16_t resource_id, const std::string& path) const {
  if (auto session = require_established_session(); !session) return fail(session.error());
  if (!streams_) return fail(ClientError(SessionError::not_established()));
  return run_blocking_request(*runtime_, streams_->subscribe(path, resource_id, node_id));
}

Result<std::uint16_t, ClientError> ConnectionHandles::protocol_publish(
    std::uint16_t node_id, std::uint16_t resource_id, const std::string& path) const {
  if (auto session = require_established_session(); !session) return fail(session.error());
  if (!streams_) return fail(ClientError(SessionError::not_established()));
  return run_blocking_request(*runtime_, streams_->open_publisher(path, resource_id, node_id));
}

asio::awaitable<Result<void, ClientError>> ConnectionHandles::async_disconnect(
    std::chrono::steady_clock::time_point until) const {
  auto self = *this;
  self.core_->owner_closing.store(true);
  // The streams are still cancelled first; when their lock stays busy past `until` (a cancel
  // in flight to a silent device), the session is closed without them and the disconnect
  // reports the cancels as unconfirmed.
  Result<void, ClientError> outcome;
  if (self.streams_) {
    auto cancelled = co_await self.streams_->cancel_all(until);
    if (!cancelled) outcome = fail(cancelled.error());
  }
  const SessionState s = self.core_->read();
  if (s.phase == SessionPhase::Established) {
    auto frame = build_disconnect_frame(s.session_id, 0, 0);
    if (!frame) co_return fail(ClientError(ProtocolError::serialize_error()));
    {
      std::unique_lock guard(self.core_->lock);
      self.core_->session.phase = SessionPhase::Closing;
    }
    Result<core::Frame, ClientError> reply = fail(ClientError::operation_timeout());
    if (until == std::chrono::steady_clock::time_point::max()) {
      reply = co_await self.async_request_expect_type(*frame, core::MsgType::CLOSE_RESP, until);
    } else {
      // A stopping process: the stop's bound comes before the request's first retransmission,
      // so copies follow it until its answer comes, as a link that loses datagrams may lose
      // the request too.
      using namespace asio::experimental::awaitable_operators;
      std::atomic<bool> answered{false};
      auto ask = [&]() -> asio::awaitable<Result<core::Frame, ClientError>> {
        auto r = co_await self.async_request_expect_type(*frame, core::MsgType::CLOSE_RESP, until);
        answered.store(r.has_value());
        co_return r;
      };
      // On `block_on`'s strand, as every disconnect runs.
      reply = co_await (ask() && send_disconnect_copies(self.messages_, s.session_id, &answered));
    }
    if (reply) {
      if (auto prefix = core::parse_reply_prefix(reply->payload())) {
        OVIX_LOG_INFO(log_targets::kDevice, "Disconnected: status={}", prefix->status);
      }
    }
  }
  // Cut short by `until`: something was not confirmed by the device (a cancel or the
  // DISCONNECT), which the caller reports.
  if (outcome && until != std::chrono::steady_clock::time_point::max() &&
      std::chrono::steady_clock::now() >= until) {
    outcome = fail(ClientError::operation_timeout());
  }
  self.core_->reset_session();
  (void)co_await self.messages_.async_shutdown();
  co_return outcome;
}

asio::awaitable<Result<void, ClientError>> ConnectionHandles::async_send_disconnect_copies() const {
  auto self = *this;
  // The device ends the session on these: its refusals from then on are no loss of the link.
  self.core_->owner_closing.store(true);
  const SessionState s = self.core_->read();
  if (s.phase == SessionPhase::Established) {
    co_await send_disconnect_copies(self.messages_, s.session_id);
  }
  co_return Result<void, ClientError>();
}

Result<void, ClientError> ConnectionHandles::disconnect() const {
  return run_blocking_request(*runtime_, async_disconnect(stop_deadline()));
}

asio::awaitable<Result<TimeSyncResult, ClientError>> ConnectionHandles::async_sync_time() const {
  auto self = *this;
  const std::uint32_t session_id = self.core_->read().session_id;
  if (session_id == 0) co_return fail(ClientError::disconnected());
  co_await self.core_->time_sync_lock.lock();
  AsyncLockGuard guard(self.core_->time_sync_lock);
  co_return co_await time_sync_exchange(self.messages_, session_id, self.core_->clock_offset_us,
                                        LostExchange::SendAnew);
}

Result<TimeSyncResult, ClientError> ConnectionHandles::sync_time() const {
  return run_blocking_request(*runtime_, async_sync_time());
}

// ---- connection ----------------------------------------------------------------------------

ProtocolConnection::ProtocolConnection(std::shared_ptr<Runtime> runtime, bool owns_runtime,
                                       MessageManager messages, ConnectOptions options,
                                       std::uint8_t hand_hint)
    : runtime_(std::move(runtime)),
      owns_runtime_(owns_runtime),
      messages_(std::move(messages)),
      hand_hint_(hand_hint),
      options_(options),
      core_(std::make_shared<ConnectionCore>()) {
  core_->missed_heartbeat_limit.store(options.session_timeout_count);
  LiveConnections& live = live_connections();
  std::lock_guard lock(live.mutex);
  live.all.push_back(LiveConnection{this, messages_, runtime_, core_});
}

ProtocolConnection::~ProtocolConnection() {
  {
    LiveConnections& live = live_connections();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.all, [this](const LiveConnection& c) { return c.owner == this; });
  }
  stop_heartbeat();
  stop_auto_time_sync();
  core_->clock_offset_us.store(0);
  // Every task of the connection is told to end, then joined: a task abandoned on a stopped
  // runtime would keep the actor, its socket and the task frames alive for good. The actor
  // stops first, so that a request in flight fails at once as `Disconnected`.
  std::vector<JoinHandle> tasks = std::move(tasks_);
  if (streams_) {
    // Handles copied from this connection may keep the stream manager itself.
    streams_->stop_cancel_task();
    tasks.push_back(streams_->cancel_task());
    streams_.reset();
  }
  if (runtime_->context().stopped()) return;  // nothing runs them any more
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  bool joined = messages_.stop(kStopLimit);
  for (const JoinHandle& task : tasks) {
    joined = task.wait_for(deadline - std::chrono::steady_clock::now()) && joined;
  }
  if (!joined) {
    OVIX_LOG_WARN(log_targets::kDevice, "Connection tasks did not stop within {} ms",
                  kStopLimit.count());
  }
}

Result<std::unique_ptr<ProtocolConnection>, ClientError> ProtocolConnection::open(
    std::optional<ConnectOptions> options, std::uint8_t hand_hint,
    const std::function<Result<MessageManager, ClientError>(Runtime&, const MessageConfig&)>&
        open_link) {
  const ConnectOptions opts = options.value_or(ConnectOptions{});
  // Fields may have been set directly, past the builder's checks.
  if (auto ok = opts.validate(); !ok) return fail(ok.error());
  const MessageConfig config = opts.message_config();

  std::shared_ptr<Runtime> runtime;
  bool owns = false;
  if (Runtime* here = Runtime::current()) {
    if (!here->multi_threaded()) return fail(ClientError::current_thread_runtime_not_supported());
    runtime = here->shared_from_this();
  } else {
    try {
      // One worker: a datagram's completion runs on the thread that took it from the socket,
      // not on a second worker woken for it; a worker that blocks is served in place.
      runtime = Runtime::create("ovix-client", 1, Runtime::Blocking::ServedInPlace);
      owns = true;
    } catch (const std::exception& e) {
      return fail(ClientError::protocol(e.what()));
    }
  }

  auto messages = open_link(*runtime, config);
  if (!messages) return fail(messages.error());

  std::unique_ptr<ProtocolConnection> connection(
      new ProtocolConnection(runtime, owns, std::move(*messages), opts, hand_hint));
  ProtocolConnection* c = connection.get();
  // From the HELLO on, until the session that the device may grant is closed or kept.
  std::optional<HandshakeUnderWay> handshake;
  auto opened =
      run_blocking_request(*runtime,
                           [](ProtocolConnection* c, std::optional<HandshakeUnderWay>& handshake)
                               -> asio::awaitable<Result<void, ClientError>> {
                             auto identified = co_await c->identify_device();
                             if (!identified) co_return identified;
                             // Counted before the stop is looked at: a stop from now on waits for
                             // this connect.
                             handshake.emplace();
                             if (stop_begun()) co_return fail(ClientError::connection_timeout());
                             co_return co_await c->hello_handshake();
                           }(c, handshake));
  if (!opened) {
    // A device that granted a session is told it is over, so it does not hold it for us. Once
    // the process stops, the session was never used and the stop's bound leaves no time for
    // answers: the DISCONNECT goes in copies, none of them waited for, as a link that lost an
    // answer of the connect may lose one of these too.
    if (c->core_->read().phase == SessionPhase::Established) {
      const ConnectionHandles handles = c->clone_connection_handles();
      if (stop_begun()) {
        (void)run_blocking_request(*runtime, handles.async_send_disconnect_copies());
      } else {
        (void)run_blocking_request(*runtime, handles.async_disconnect());
      }
    }
    return fail(opened.error());
  }
  return connection;
}

Result<std::unique_ptr<ProtocolConnection>, ClientError> ProtocolConnection::connect_address(
    const std::string& address, std::optional<ConnectOptions> options) {
  return open(options, kHandUnknown, [&](Runtime& rt, const MessageConfig& config) {
    return connect_udp(rt.executor(), address, std::nullopt, config);
  });
}

Result<std::unique_ptr<ProtocolConnection>, ClientError> ProtocolConnection::connect_device(
    const DeviceInfo& device, std::optional<ConnectOptions> options) {
  switch (device.transport) {
    case DeviceTransport::Zenoh:
      return fail(ClientError::protocol(
          "Cannot create protocol connection for Zenoh transport. Use connect_zenoh() instead."));
    case DeviceTransport::Native:
      return fail(ClientError::protocol(
          "Cannot create protocol connection for Native transport. Use SdkManager::connect with "
          "ConnectTarget::Native instead."));
    case DeviceTransport::Usb:
      return open(options, device.handedness, [&](Runtime& rt, const MessageConfig& config) {
        return open_usb_transport(rt.executor(), device.address, config);
      });
    case DeviceTransport::Udp:
      break;
  }
  return open(options, device.handedness, [&](Runtime& rt, const MessageConfig& config) {
    return connect_udp(rt.executor(), device.address, device.local_ip, config);
  });
}

MessageManager::Attempts ProtocolConnection::handshake_attempts() const {
  const auto& h = *options_.handshake;
  const auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return {
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(h.attempt_timeout_ms, longest))),
      h.retries};
}

asio::awaitable<Result<void, ClientError>> ProtocolConnection::identify_device() {
  auto frame = build_discover_frame(0, 0);
  if (!frame) co_return fail(ClientError(ProtocolError::serialize_error()));
  // DISCOVER is not retransmitted: a lost one is sent anew within the request time-out, or
  // within the handshake's own attempts when the options give them.
  std::function<Result<core::Frame, ClientError>()> next =
      [&]() -> Result<core::Frame, ClientError> { return *frame; };
  std::uint32_t sent = 0;
  Result<core::Frame, ClientError> reply = fail(ClientError::connection_timeout());
  if (options_.handshake) {
    reply = co_await messages_.request_renewed(next, handshake_attempts(), sent);
  } else {
    reply = co_await messages_.request_renewed(next);
  }
  if (!reply) co_return fail(as_connection_timeout(reply.error()));
  if (reply->header.msg_type != core::MsgType::DISCOVER_RESP) {
    co_return fail(unexpected_reply(core::MsgType::DISCOVER_RESP, reply->header.msg_type));
  }
  if (auto ok = check_reply_status(reply->payload()); !ok) co_return fail(ok.error());
  auto parsed = core::parse_discover_reply(reply->payload());
  if (!parsed) co_return fail(ClientError(ProtocolError::deserialize_error()));
  const core::DeviceIdentity& id = parsed->identity;

  std::uint8_t hand = kHandUnknown;
  if (parsed->hand_side == 1) hand = kHandLeft;
  if (parsed->hand_side == 2) hand = kHandRight;
  if (hand == kHandUnknown) hand = hand_hint_;
  const std::string serial = serial_number_text(id.serial_number);
  if (hand == kHandUnknown) {
    const std::uint8_t kind =
        id.identity_word > 3 ? 0 : static_cast<std::uint8_t>(id.identity_word);
    hand = handedness_from_serial(kind, serial);
  }

  ConnectionInfo info;
  info.serial_number = serial;
  info.firmware_version =
      fmt::format("{}.{}.{}", id.version_numbers[0], id.version_numbers[1], id.version_numbers[2]);
  if (id.ipv4 != std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
    info.ip_address = fmt::format("{}.{}.{}.{}", id.ipv4[0], id.ipv4[1], id.ipv4[2], id.ipv4[3]);
  }
  info.device_type = id.identity_word;
  info.port = id.port;
  info.handedness = hand;
  info_ = info;

  {
    std::unique_lock guard(core_->lock);
    core_->session.phase = SessionPhase::Discovered;
    DiscoveredDevice d;
    d.device_type = id.identity_word;
    std::copy(id.version_numbers.begin(), id.version_numbers.end(), d.firmware);
    d.port = id.port;
    d.serial_number = id.serial_number;
    d.ipv4 = id.ipv4;
    d.hand_side = parsed->hand_side.value_or(kHandUnknown);
    core_->session.discovered = d;
  }
  if (info.ip_address) {
    OVIX_LOG_INFO(log_targets::kDevice, "Discovered device: {} (IP: {}:{}, FW: {})",
                  info.serial_number, *info.ip_address, info.port, info.firmware_version);
  } else {
    OVIX_LOG_INFO(log_targets::kDevice, "Discovered device: {} (USB, FW: {})", info.serial_number,
                  info.firmware_version);
  }
  co_return Result<void, ClientError>();
}

asio::awaitable<Result<core::Frame, ClientError>> ProtocolConnection::hello_request(
    const core::Frame& frame, bool& lost_grant) {
  lost_grant = false;
  const std::uint64_t r0 = messages_.stats().retransmissions.load();
  std::uint32_t sent = 1;
  Result<core::Frame, ClientError> reply = fail(ClientError::connection_timeout());
  // Once the process has begun to stop, the HELLO is sent neither again (the message layer
  // sends no copy of it then) nor anew, and the answer to the one sent is still waited for
  // within the stop's bound: the connect's failure closes a session granted then.
  if (options_.handshake) {
    // The handshake's own attempts: each unanswered HELLO is sent anew.
    std::function<Result<core::Frame, ClientError>()> next =
        [&]() -> Result<core::Frame, ClientError> { return frame; };
    reply = co_await messages_.request_renewed(next, handshake_attempts(), sent);
    if (reply && reply->header.msg_type != core::MsgType::HELLO_RESP) {
      reply = fail(unexpected_reply(core::MsgType::HELLO_RESP, reply->header.msg_type));
    }
  } else {
    auto handles = clone_connection_handles();
    reply = co_await handles.async_request_expect_type(frame, core::MsgType::HELLO_RESP);
  }
  if (!reply) co_return fail(as_connection_timeout(reply.error()));
  auto prefix = core::read_reply_prefix(reply->payload());
  if (!prefix) co_return fail(ClientError(ProtocolError::deserialize_error()));
  if (prefix->status != 0) {
    const core::StatusCode code = core::status_from_u16(prefix->status);
    if (code == core::StatusCode::SessionAlreadyExists &&
        (messages_.stats().retransmissions.load() > r0 || sent > 1)) {
      OVIX_LOG_WARN(log_targets::kDevice,
                    "HELLO retransmission rejected with SessionAlreadyExists; the first "
                    "HELLO_RESP was lost, reporting connection timeout");
      lost_grant = true;
      co_return fail(ClientError::connection_timeout());
    }
    co_return fail(ClientError(ProtocolError::server_error(prefix->status)));
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<void, ClientError>> ProtocolConnection::hello_handshake() {
  if (core_->read().phase == SessionPhase::Established) co_return Result<void, ClientError>();
  auto frame = build_hello_frame(0, options_.heartbeat_interval_ms, options_.session_timeout_count);
  if (!frame) co_return fail(ClientError(ProtocolError::frame_decode(frame.error())));
  bool lost_grant = false;
  auto reply = co_await hello_request(*frame, lost_grant);
  // The device granted a HELLO whose reply was lost, and refuses its retransmission: the
  // session it holds for us has no id we know, so it cannot be closed. The device lets a
  // session go once its heartbeats have stopped for the interval times the count that the
  // HELLO proposed; a new HELLO after that is granted a new session. A new HELLO's grant may be
  // lost as well (a lossy link): it is renewed so up to `kLostGrantRenewals` times, and when
  // the last is lost too the connect still waits out the device's hold before it fails, so that
  // the next program finds the device free rather than held by a session nobody can close.
  const auto hold =
      std::chrono::milliseconds(std::uint64_t{options_.heartbeat_interval_ms} *
                                    std::max<std::uint64_t>(options_.session_timeout_count, 1) +
                                kLostSessionMargin.count());
  for (std::uint32_t renewals = 0; !reply && lost_grant; ++renewals) {
    const bool renew = renewals < kLostGrantRenewals;
    if (renew) {
      OVIX_LOG_INFO(log_targets::kDevice,
                    "Sending a new HELLO in {} ms, once the device has let the session of the "
                    "lost HELLO_RESP go",
                    hold.count());
    } else {
      OVIX_LOG_INFO(log_targets::kDevice,
                    "Giving up on the HELLO in {} ms, once the device has let the session of the "
                    "lost HELLO_RESP go",
                    hold.count());
    }
    // A stop ends the wait: the device's own hold frees it then.
    if (!co_await wait_unless_stopping(hold)) co_return fail(ClientError::connection_timeout());
    if (!renew) co_return fail(ClientError::connection_timeout());
    reply = co_await hello_request(*frame, lost_grant);
  }
  if (!reply) co_return fail(reply.error());
  auto prefix = core::read_reply_prefix(reply->payload());
  if (!prefix) co_return fail(ClientError(ProtocolError::deserialize_error()));
  const std::uint8_t v = prefix->version;
  if ((v >> 4) != (kSdkProtocolVersion >> 4)) {
    OVIX_LOG_WARN(log_targets::kDevice,
                  "HELLO response rejected: incompatible protocol version, device=0x{:02X} "
                  "(major={}), sdk=0x{:02X} (major={})",
                  v, v >> 4, kSdkProtocolVersion, kSdkProtocolVersion >> 4);
    co_return fail(ClientError(ProtocolError::incompatible_version(v, kSdkProtocolVersion)));
  }
  internal::CompactReader r(reply->payload().subspan(core::kReplyPrefixSize));
  auto session_id = r.read<std::uint32_t>();
  auto interval = r.read<std::uint16_t>();
  auto count = r.read<std::uint8_t>();
  auto extra = r.read<std::uint64_t>();
  if (!session_id || !interval || !count || !extra) {
    co_return fail(ClientError(ProtocolError::deserialize_error()));
  }
  {
    std::unique_lock guard(core_->lock);
    core_->session.phase = SessionPhase::Established;
    core_->session.session_id = *session_id;
    core_->session.heartbeat_interval_ms = *interval;
    core_->session.granted_session_timeout_count = *count;
    core_->session.established_at_ms = unix_time_ms();
  }
  OVIX_LOG_DEBUG(log_targets::kDevice, "Connected: session_id=0x{:x}", *session_id);
  // Granted to a process that has begun to stop: the session goes unused, and the connect's
  // failure closes it at once rather than after the steps that would follow.
  if (stop_begun()) co_return fail(ClientError::connection_timeout());

  ConnectionHandles handles_for_sync = clone_connection_handles();
  auto synced = co_await handles_for_sync.async_sync_time();
  if (!synced) co_return fail(synced.error());
  OVIX_LOG_DEBUG(log_targets::kDevice, "Time synchronized: offset={}us rtt={}us", synced->offset,
                 synced->rtt);
  if (stop_begun()) co_return fail(ClientError::connection_timeout());  // as above

  streams_ = StreamManager::create(runtime_->executor(), *session_id, messages_);
  start_heartbeat();
  stop_auto_time_sync();
  if (options_.auto_time_sync_interval) {
    core_->auto_sync_stop.store(false);
    start_auto_time_sync(*options_.auto_time_sync_interval);
  } else {
    OVIX_LOG_INFO(log_targets::kDevice,
                  "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)");
  }
  co_return Result<void, ClientError>();
}

bool ProtocolConnection::wait_for_handshakes(std::chrono::steady_clock::time_point until) {
  Handshakes& h = handshakes();
  std::unique_lock lock(h.mutex);
  return h.ended.wait_until(lock, until, [&] { return h.under_way.load() == 0; });
}

void ProtocolConnection::let_go_of_every_session() {
  LiveConnections& live = live_connections();
  // Held to the end: a connection released meanwhile waits, so none is torn down under its
  // copies.
  std::lock_guard lock(live.mutex);
  std::vector<std::future<void>> sent;
  for (const LiveConnection& c : live.all) {
    const SessionState s = c.core->read();
    if (s.phase != SessionPhase::Established || c.runtime->context().stopped()) continue;
    c.core->owner_closing.store(true);
    auto done = std::make_shared<std::promise<void>>();
    sent.push_back(done->get_future());
    asio::co_spawn(c.runtime->executor(), send_disconnect_copies(c.messages, s.session_id),
                   [done](const std::exception_ptr&) { done->set_value(); });
  }
  const auto until =
      std::chrono::steady_clock::now() + kDisconnectCopiesSpan + std::chrono::milliseconds(50);
  for (std::future<void>& f : sent) (void)f.wait_until(until);
}

std::optional<std::uint32_t> ProtocolConnection::established_session_id() const {
  const SessionState s = core_->read();
  if (s.phase != SessionPhase::Established) return std::nullopt;
  return s.session_id;
}

bool ProtocolConnection::protocol_is_connected() const {
  return core_->read().phase == SessionPhase::Established && !core_->heartbeat_dead.load();
}

bool ProtocolConnection::session_lost() const { return core_->link_lost.load(); }

void ProtocolConnection::set_disconnect_notifier(DisconnectNotifier notifier) {
  {
    std::lock_guard guard(core_->notifier_mutex);
    core_->notifier = std::make_shared<DisconnectNotifier>(std::move(notifier));
  }
  if (core_->read().phase == SessionPhase::Established && heartbeat_task_) start_heartbeat();
}

void ProtocolConnection::set_session_timeout_count(std::uint32_t count) {
  core_->missed_heartbeat_limit.store(count);
  core_->reset_failures.store(true);
}

std::uint32_t ProtocolConnection::session_timeout_count() const {
  return core_->missed_heartbeat_limit.load();
}

std::uint16_t ProtocolConnection::heartbeat_interval_ms() const {
  return core_->read().heartbeat_interval_ms;
}

void ProtocolConnection::start_heartbeat() {
  stop_heartbeat();
  core_->heartbeat_stop.store(false);
  core_->heartbeat_dead.store(false);
  const SessionState s = core_->read();
  base::channel::CancellationToken stop;
  heartbeat_task_ = stop;
  track(
      spawn_joinable(runtime_->executor(),
                     heartbeat_task(messages_, core_, s.session_id, s.heartbeat_interval_ms, stop),
                     "heartbeat", end_session_on_failure(core_, messages_.command_sender())));
}

void ProtocolConnection::stop_heartbeat() {
  core_->heartbeat_stop.store(true);
  if (heartbeat_task_) {
    heartbeat_task_->cancel();
    heartbeat_task_.reset();
  }
}

void ProtocolConnection::start_auto_time_sync(std::chrono::milliseconds interval) {
  base::channel::CancellationToken stop;
  auto_sync_task_ = stop;
  track(spawn_joinable(runtime_->executor(), auto_time_sync_task(messages_, core_, interval, stop),
                       "auto time sync",
                       end_session_on_failure(core_, messages_.command_sender())));
}

void ProtocolConnection::track(JoinHandle task) {
  std::erase_if(tasks_, [](const JoinHandle& t) { return t.finished(); });
  tasks_.push_back(std::move(task));
}

void ProtocolConnection::stop_auto_time_sync() {
  core_->auto_sync_stop.store(true);
  if (auto_sync_task_) {
    auto_sync_task_->cancel();
    auto_sync_task_.reset();
  }
}

ConnectionHandles ProtocolConnection::prepare_close() {
  core_->owner_closing.store(true);
  core_->disarm_notifier();
  stop_heartbeat();
  stop_auto_time_sync();
  core_->clock_offset_us.store(0);
  return clone_connection_handles();
}

ConnectionHandles ProtocolConnection::clone_connection_handles() const {
  return ConnectionHandles(messages_, runtime_, streams_, core_);
}

}  // namespace ovix::client
