#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/async_mutex.hpp"
#include "client/device/connect_options.hpp"
#include "client/device/time_sync.hpp"
#include "client/error.hpp"
#include "client/join.hpp"
#include "client/message/manager.hpp"
#include "client/message/waiters.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "client/stream/manager.hpp"
#include "client/transport/link.hpp"
#include "core/frame.hpp"
#include "core/payload.hpp"

namespace ovix::client {

/// Session phases.
enum class SessionPhase : std::uint8_t { None = 0, Discovered = 1, Established = 2, Closing = 3 };

/// What the device told in its DISCOVER reply.
struct DiscoveredDevice {
  std::uint16_t device_type = 0;
  std::uint8_t firmware[3] = {0, 0, 0};
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> serial_number{};
  std::array<std::uint8_t, 4> ipv4{};
  std::uint8_t hand_side = kHandUnknown;
};

/// The session of one connection; behind `SessionCell::lock`.
struct SessionState {
  SessionPhase phase = SessionPhase::None;
  std::uint32_t session_id = 0;
  std::uint64_t established_at_ms = 0;
  std::optional<DiscoveredDevice> discovered;
  std::uint16_t heartbeat_interval_ms = 1000;
  std::uint8_t granted_session_timeout_count = 3;
};

/// The device as the DISCOVER step describes it.
struct ConnectionInfo {
  std::string serial_number;
  std::string firmware_version;
  std::string protocol = "ovix-proto";
  std::optional<std::string> ip_address;
  std::uint16_t device_type = 0;
  std::uint16_t port = 0;
  std::uint8_t handedness = kHandUnknown;
};

/// Called when the session ends on its own (heartbeat loss, session refused).
using DisconnectNotifier = std::function<void(DisconnectReason)>;

/// State shared between a connection, its handles and its background tasks.
struct ConnectionCore {
  mutable std::shared_mutex lock;  ///< guards `session`, never held across a request
  SessionState session;
  std::atomic<std::uint32_t> missed_heartbeat_limit{3};
  std::atomic<bool> reset_failures{false};
  std::atomic<bool> heartbeat_stop{false};
  std::atomic<bool> heartbeat_dead{false};
  /// The session ended on its own while its owner was not closing it (heartbeat loss, session
  /// refused, transport failure): the link was lost. Kept once set, through the owner's close.
  std::atomic<bool> link_lost{false};
  /// The owner has begun to end the session: an end from then on is of its doing.
  std::atomic<bool> owner_closing{false};
  std::atomic<bool> auto_sync_stop{false};
  AsyncMutex time_sync_lock;
  std::atomic<std::int64_t> clock_offset_us{0};

  std::mutex notifier_mutex;
  std::shared_ptr<DisconnectNotifier> notifier;

  SessionState read() const {
    std::shared_lock guard(lock);
    return session;
  }
  /// The session ended on its own: marked dead, back to no session, the notifier told why.
  void end_session(DisconnectReason reason) {
    heartbeat_dead.store(true);
    if (!owner_closing.load()) link_lost.store(true);
    reset_session();
    // Told under the notifier's lock, so that a close that disarms it (`disarm_notifier`)
    // never overlaps with a report already under way.
    std::lock_guard guard(notifier_mutex);
    if (notifier && *notifier) (*notifier)(reason);
  }
  /// No later end of the session is reported (the owner is closing it and reports itself).
  void disarm_notifier() {
    std::lock_guard guard(notifier_mutex);
    notifier.reset();
  }
  /// Back to no session (phase 0, id 0, nothing discovered, established 0).
  void reset_session() {
    std::unique_lock guard(lock);
    session.phase = SessionPhase::None;
    session.session_id = 0;
    session.discovered.reset();
    session.established_at_ms = 0;
  }
};

/// Where the reply to one request lies while its caller reads it: the waiter of a thread
/// outside every runtime, or the frame that a runtime worker's request returned. About 4.5 KB;
/// it lives on the caller's stack.
struct ReplyRoom {
  RequestWaiter waiter;
  core::Frame held;
};

/// Telling a device that a session is over without waiting for its answer: the DISCONNECT goes
/// `kDisconnectCopies` times, `kDisconnectCopyGap` apart, so that a link that loses datagrams
/// still delivers one (at 20 % loss, five leave about one session in three thousand held);
/// closing a closed session changes nothing. Sending them all takes `kDisconnectCopiesSpan`.
inline constexpr int kDisconnectCopies = 5;
inline constexpr std::chrono::milliseconds kDisconnectCopyGap{20};
inline constexpr std::chrono::milliseconds kDisconnectCopiesSpan =
    kDisconnectCopyGap * (kDisconnectCopies - 1);

/// Sends the copies of session `session_id`'s DISCONNECT (all of one sequence number) and
/// waits for no answer: for a session given up (its heartbeats went unanswered, the link may
/// have lost the answers only) or one that a stopping process leaves unused. A copy that
/// cannot be sent is skipped. With `answered`: beside a DISCONNECT request that counts as the
/// first copy, the others follow it `kDisconnectCopyGap` apart until `*answered` is set.
asio::awaitable<void> send_disconnect_copies(MessageManager messages, std::uint32_t session_id,
                                             const std::atomic<bool>* answered = nullptr);

/// The shared handles of a connection: what device operations work on, so that no lock of the
/// owner is held while a request is in flight. Copies share everything.
class ConnectionHandles {
 public:
  ConnectionHandles(MessageManager messages, std::shared_ptr<Runtime> runtime,
                    std::shared_ptr<StreamManager> streams, std::shared_ptr<ConnectionCore> core)
      : messages_(std::move(messages)),
        runtime_(std::move(runtime)),
        streams_(std::move(streams)),
        core_(std::move(core)) {}

  /// The session id when the session is established, else `Session(NotEstablished)`.
  Result<std::uint32_t, ClientError> require_established_session() const;

  /// Sends `frame` and checks that the reply has type `expected`.
  Result<core::Frame, ClientError> request_expect_type(const core::Frame& frame,
                                                       core::MsgType expected) const;
  asio::awaitable<Result<core::Frame, ClientError>> async_request_expect_type(
      const core::Frame& frame, core::MsgType expected,
      std::chrono::steady_clock::time_point until =
          std::chrono::steady_clock::time_point::max()) const;

  /// GET: the resource's value bytes.
  Result<std::vector<std::uint8_t>, ClientError> protocol_get(std::uint16_t node_id,
                                                              std::uint16_t resource_id) const;
  /// GET, with the value bytes left where the reply lies in `room` (nothing is copied or
  /// allocated); valid while `room` is.
  Result<std::span<const std::uint8_t>, ClientError> protocol_get_value(std::uint16_t node_id,
                                                                        std::uint16_t resource_id,
                                                                        ReplyRoom& room) const;
  /// SET of encoded value bytes.
  Result<void, ClientError> protocol_set(std::uint16_t node_id, std::uint16_t resource_id,
                                         std::span<const std::uint8_t> value) const;
  /// A call: SET whose reply carries one length-prefixed byte sequence, returned.
  Result<std::vector<std::uint8_t>, ClientError> protocol_call(
      std::uint16_t node_id, std::uint16_t resource_id,
      std::span<const std::uint8_t> request) const;
  /// Subscribes (SUB, or joins an active stream of the same resource and node).
  Result<std::pair<std::uint16_t, StreamReceiver>, ClientError> protocol_subscribe(
      std::uint16_t node_id, std::uint16_t resource_id, const std::string& path) const;
  /// Opens a publishing stream (PUB).
  Result<std::uint16_t, ClientError> protocol_publish(std::uint16_t node_id,
                                                      std::uint16_t resource_id,
                                                      const std::string& path) const;
  /// Cancels the streams, sends DISCONNECT when a session is established, clears the session
  /// and stops the message layer. Once the process is stopping, waits for the device only
  /// until the stop deadline.
  Result<void, ClientError> disconnect() const;
  /// One time-synchronisation exchange (waits for a running one to finish first).
  Result<TimeSyncResult, ClientError> sync_time() const;

  const MessageManager& messages() const { return messages_; }
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
  const std::shared_ptr<StreamManager>& streams() const { return streams_; }
  const std::shared_ptr<ConnectionCore>& core() const { return core_; }

  /// `disconnect`, waiting for the stream lock and the device's replies until `until` at the
  /// latest; stream cancels that could not be made fail it (after the session is closed).
  asio::awaitable<Result<void, ClientError>> async_disconnect(
      std::chrono::steady_clock::time_point until =
          std::chrono::steady_clock::time_point::max()) const;
  asio::awaitable<Result<TimeSyncResult, ClientError>> async_sync_time() const;
  /// The established session's DISCONNECT in copies (`send_disconnect_copies`), no answer
  /// waited for; nothing without a session. The session state and the message layer are left
  /// as they are: for a session whose owner ends without using it further (a connect that the
  /// process stops, a process that ends at once).
  asio::awaitable<Result<void, ClientError>> async_send_disconnect_copies() const;

 private:
  MessageManager messages_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<StreamManager> streams_;
  std::shared_ptr<ConnectionCore> core_;
};

/// The client's session with one device over UDP or USB serial: DISCOVER, HELLO with its
/// version check, one clock synchronisation, the stream manager, the heartbeat task and the
/// automatic time-sync task. Releasing it stops its tasks and its message actor and waits for
/// them to end (a bounded wait), so that the link is closed and nothing of the connection is
/// left on the runtime when it stops.
class ProtocolConnection {
 public:
  /// UDP connection to "a.b.c.d:port", binding any local address.
  static Result<std::unique_ptr<ProtocolConnection>, ClientError> connect_address(
      const std::string& address, std::optional<ConnectOptions> options = std::nullopt);
  /// Connection to a discovered device (USB serial or UDP); Zenoh and Native records refused.
  static Result<std::unique_ptr<ProtocolConnection>, ClientError> connect_device(
      const DeviceInfo& device, std::optional<ConnectOptions> options = std::nullopt);

  /// Waits until no connect of the process is between its HELLO and its end, or until
  /// `until`; false when one still is. A connect that the device grants a session after the
  /// process has begun to stop closes that session before it ends (a stop before its HELLO
  /// keeps the HELLO from being sent), so a stopping process that waits here leaves no session
  /// of its own held on a device, but one whose grant it never heard of.
  static bool wait_for_handshakes(std::chrono::steady_clock::time_point until);
  /// For a process that ends at once: sends the DISCONNECT copies of every established session
  /// of its live connections, side by side, and waits for them, `kDisconnectCopiesSpan` and a
  /// little more at most. Each such connection is marked as closing by its owner
  /// (`owner_closing`): the session's end from then on is of its doing, not a lost link; nothing
  /// else of the connection is torn down.
  static void let_go_of_every_session();

  ~ProtocolConnection();
  ProtocolConnection(const ProtocolConnection&) = delete;
  ProtocolConnection& operator=(const ProtocolConnection&) = delete;

  std::optional<std::uint32_t> established_session_id() const;
  /// Established and not ended by the heartbeat task.
  bool protocol_is_connected() const;
  /// The session ended on its own, not by a close of its owner (`prepare_close`, a disconnect,
  /// the DISCONNECT copies): a heartbeat time-out, a session the device refused, a failed link.
  bool session_lost() const;
  /// Replaces the notifier; restarts a running heartbeat task so that it reports to it.
  void set_disconnect_notifier(DisconnectNotifier notifier);
  void set_session_timeout_count(std::uint32_t count);
  std::uint32_t session_timeout_count() const;
  std::uint16_t heartbeat_interval_ms() const;

  void start_heartbeat();
  void stop_heartbeat();
  void stop_auto_time_sync();

  /// Stops both tasks, resets the clock offset and returns the handles for `disconnect`.
  ConnectionHandles prepare_close();
  ConnectionHandles clone_connection_handles() const;

  const std::optional<ConnectionInfo>& info() const { return info_; }
  const ConnectOptions& options() const { return options_; }
  const MessageStats& stats() const { return messages_.stats(); }

 private:
  ProtocolConnection(std::shared_ptr<Runtime> runtime, bool owns_runtime, MessageManager messages,
                     ConnectOptions options, std::uint8_t hand_hint);
  static Result<std::unique_ptr<ProtocolConnection>, ClientError> open(
      std::optional<ConnectOptions> options, std::uint8_t hand_hint,
      const std::function<Result<MessageManager, ClientError>(Runtime&, const MessageConfig&)>&
          open_link);
  asio::awaitable<Result<void, ClientError>> identify_device();
  /// The handshake's own attempts of the options (set).
  MessageManager::Attempts handshake_attempts() const;
  asio::awaitable<Result<void, ClientError>> hello_handshake();
  /// One HELLO exchange (retransmitted by the actor), its reply's status checked. A refusal
  /// with "session already exists" of a retransmission sets `lost_grant`: the device granted
  /// the first HELLO and its reply was lost.
  asio::awaitable<Result<core::Frame, ClientError>> hello_request(const core::Frame& frame,
                                                                  bool& lost_grant);
  void start_auto_time_sync(std::chrono::milliseconds interval);
  void track(JoinHandle task);

  /// From the connect's first request to the release: a stop lets the session go first.
  DeviceHold device_hold_;
  std::shared_ptr<Runtime> runtime_;
  bool owns_runtime_;
  MessageManager messages_;
  std::shared_ptr<StreamManager> streams_;
  std::optional<ConnectionInfo> info_;
  std::uint8_t hand_hint_;
  ConnectOptions options_;
  std::shared_ptr<ConnectionCore> core_;
  std::optional<base::channel::CancellationToken> heartbeat_task_;
  std::optional<base::channel::CancellationToken> auto_sync_task_;
  /// The heartbeat and time-sync tasks started so far that may not have ended yet.
  std::vector<JoinHandle> tasks_;
};

}  // namespace ovix::client
