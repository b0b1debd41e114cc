#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "client/message/config.hpp"
#include "core/frame.hpp"

namespace ovix::client {

class DatagramSocket;
class Runtime;
class Transport;
struct RequestWaiter;
class RequestWaiters;

/// Weak handle on a UDP connection's socket: requests and the stream manager's small stream
/// messages are sent through it directly, and a requester's thread reads replies from it.
/// Absent on serial connections.
using DatagramSocketRef = std::weak_ptr<DatagramSocket>;

/// The handle every part of one connection uses to talk to its message actor: numbers
/// requests, encodes them, queues them and waits for their replies. Copies share everything;
/// when the last copy goes, the actor is asked to stop.
class MessageManager {
 public:
  /// Starts the actor over `transport` on `executor` and returns its manager.
  static MessageManager create(asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                               MessageConfig config, DatagramSocketRef socket = {});

  /// Sends `frame` with the next sequence number and waits at most the request time-out for
  /// its reply, which is returned decoded (CRC checked). The reply's type is not checked.
  /// Errors: "Encode failed: {}", `Disconnected`, `OperationTimeout`, the actor's transport
  /// error, "Decode failed: {}".
  asio::awaitable<Result<core::Frame, ClientError>> request(const core::Frame& frame) const;
  /// `request` that gives up at `until` when that comes before the request time-out.
  asio::awaitable<Result<core::Frame, ClientError>> request(
      const core::Frame& frame, std::chrono::steady_clock::time_point until) const;
  asio::awaitable<Result<core::Frame, ClientError>> request(const core::ShortFrame& frame) const;
  asio::awaitable<Result<core::Frame, ClientError>> request(
      const core::ShortFrame& frame, std::chrono::steady_clock::time_point until) const;

  /// A waiter of the connection's table, taken for one asynchronous request and given back
  /// when it goes (taken out of the table first if it is still registered there).
  class WaiterLease {
   public:
    explicit WaiterLease(std::shared_ptr<RequestWaiters> table);
    WaiterLease(WaiterLease&&) noexcept;
    WaiterLease& operator=(WaiterLease&&) = delete;
    ~WaiterLease();
    RequestWaiter& waiter() const { return *waiter_; }

   private:
    std::shared_ptr<RequestWaiters> table_;
    std::unique_ptr<RequestWaiter> waiter_;
  };
  /// A reply left where it was received: in the waiter of its request, until this goes.
  class HeldReply {
   public:
    HeldReply(WaiterLease lease, core::FrameView view) : lease_(std::move(lease)), view_(view) {}
    /// The reply, checked as `request` checks it; valid while this lives.
    const core::FrameView& view() const { return view_; }

   private:
    WaiterLease lease_;
    core::FrameView view_;
  };
  /// `request(frame, until)` whose reply is not copied out: for a caller that reads a few
  /// bytes of it. Same errors. Unlike `request`, this manager need not outlive the result.
  asio::awaitable<Result<HeldReply, ClientError>> request_held(
      const core::Frame& frame, std::chrono::steady_clock::time_point until) const;

  /// The exchange of a request that the actor does not retransmit (DISCOVER, TIME_SYNC,
  /// TIME_SET), tried again as a new exchange when its reply does not come: each attempt
  /// sends the frame that `next_frame` builds then, with a new sequence number, and waits
  /// `retry_delay(policy, n)` for attempt n; the last one (`max_retries` + 1 in all) waits up
  /// to the request time-out, counted from the first send. With retransmission off there is
  /// one attempt of the whole time-out. A late reply to an earlier attempt does not answer a
  /// later one. Errors other than a missing reply end it at once, and so does an attempt that
  /// went unanswered once the process has begun to stop; as `request`, the reply's type is not
  /// checked.
  asio::awaitable<Result<core::Frame, ClientError>> request_renewed(
      std::function<Result<core::Frame, ClientError>()> next_frame) const;
  /// `request_renewed` with attempts of its own instead of the connection's: `retries` + 1
  /// exchanges, each given up after `each` (the request time-out bounds each one as well).
  /// `sent` counts the exchanges begun.
  struct Attempts {
    std::chrono::milliseconds each;
    std::uint32_t retries = 0;
  };
  asio::awaitable<Result<core::Frame, ClientError>> request_renewed(
      std::function<Result<core::Frame, ClientError>()> next_frame, Attempts attempts,
      std::uint32_t& sent) const;

  /// `request` for a thread outside every runtime, which it blocks: the request is sent from
  /// the calling thread (straight on the UDP socket when no other send is in flight, else by
  /// the actor), and the thread sleeps until the actor's receive loop hands it the reply or
  /// the actor's sweep ends it. Retransmissions, time-outs and texts are those of `request`.
  /// The view lies in `waiter`'s reply buffer. `rt` is the runtime the actor runs on: a
  /// request outliving it ends as `Disconnected`.
  Result<core::FrameView, ClientError> request_blocking(const core::Frame& frame,
                                                        RequestWaiter& waiter,
                                                        const Runtime& rt) const;

  /// Sends encoded frame bytes from the calling thread straight on the UDP socket, when the
  /// connection has one and no other send of it is in flight (with `wait_for_gate`, when the
  /// one in flight ends within a few yields: another thread's send is one system call).
  /// nullopt when it did not send (no socket, a send in flight, the socket's buffer full): the
  /// actor has to.
  std::optional<Result<void, ClientError>> try_send_direct(std::span<const std::uint8_t> bytes,
                                                           bool wait_for_gate = false) const;

  /// Sends encoded frame bytes once, without waiting for any reply.
  asio::awaitable<Result<void, ClientError>> send(std::vector<std::uint8_t> bytes) const;

  /// Queues `Shutdown`, blocking the calling thread until the channel takes it.
  Result<void, ClientError> shutdown() const;
  /// `shutdown` from inside a task.
  asio::awaitable<Result<void, ClientError>> async_shutdown() const;

  /// Asks the actor to stop and waits, `limit` at most in all, until it has ended and released
  /// its transport (the socket or port is closed then). True once it has; an actor that had
  /// stopped already counts. Pending and later requests fail with `Disconnected`.
  bool stop(std::chrono::milliseconds limit) const;
  /// True once the actor has ended and released its transport.
  bool stopped() const;

  /// Takes the next number of the connection's 32-bit sequence counter (starts at 1, wraps).
  std::uint32_t next_sequence() const;

  /// A further sender on the command channel (does not count as a copy of the manager).
  CommandSender command_sender() const;
  const MessageStats& stats() const;
  /// Counts one stream message handed to the actor by its publishing thread.
  void note_publish_handed_over() const noexcept;
  const MessageConfig& config() const;
  DatagramSocketRef socket() const;

 private:
  struct Shared;
  explicit MessageManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Makes the calling thread the reader of the connection's socket when nobody is (the
  // receive loop's watch is switched off then); false when it is not.
  bool take_read_role(DatagramSocket& socket) const;
  // The requester's thread waits for its reply by reading the socket, holding the reader
  // role of the connection (taken before it sent, or handed to it by the reader before it),
  // until it is answered, `limit` passes, `rt` stops or a datagram for the
  // receive loop comes first; replies of other requests it reads complete their waiters. It
  // then hands the role on (`leave_read_role`). Says whether it read, and if so whether it
  // watched the socket before it slept.
  // `Shared`: it read while other requesters waited too (it did not watch then, and such a
  // round trip says nothing of the link).
  enum class OwnRead : std::uint8_t { NotRead, Slept, Watched, Shared };
  OwnRead read_replies(DatagramSocket& socket, RequestWaiter& waiter,
                       std::chrono::steady_clock::time_point limit, const Runtime& rt) const;
  // Hands the reader role, held by the calling thread (whose waiter is `self`), to the thread
  // of another blocking request that waits, or, when there is none, when the thread took out
  // datagrams that are the receive loop's (`for_loop`) or with `to_loop`, back to the loop,
  // which takes those first.
  void leave_read_role(DatagramSocket& socket, const RequestWaiter* self,
                       std::span<const std::span<const std::uint8_t>> for_loop = {},
                       bool to_loop = false) const;
  // `try_send_direct` on the socket that the caller holds.
  std::optional<Result<void, ClientError>> send_on(DatagramSocket& socket,
                                                   std::span<const std::uint8_t> bytes,
                                                   bool wait_for_gate) const;
  // Numbers `frame` and encodes it into a spare waiter of the connection's table.
  template <class F>
  Result<WaiterLease, ClientError> encode_numbered(const F& frame, std::uint32_t seq) const;
  // Sends the encoded request and waits for its reply until `until` at most.
  asio::awaitable<Result<HeldReply, ClientError>> exchange(
      Result<WaiterLease, ClientError> encoded, std::chrono::steady_clock::time_point until) const;
  static asio::awaitable<Result<HeldReply, ClientError>> exchange_leased(
      MessageManager self, WaiterLease lease, std::chrono::steady_clock::time_point until);
  // Registers the request of `w` and sends it, on the socket or through the actor. `Ended`:
  // it is over already, with its error in `w`; `QueueFull`: the actor's queue had no room for
  // it yet (the caller waits for room).
  enum class Launch : std::uint8_t { Sent, QueueFull, Ended };
  Launch launch(RequestWaiter& w, std::chrono::steady_clock::time_point until) const;
  // `exchange` with the reply copied out.
  asio::awaitable<Result<core::Frame, ClientError>> request_encoded(
      Result<WaiterLease, ClientError> encoded, std::chrono::steady_clock::time_point until) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace ovix::client
