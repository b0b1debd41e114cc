#pragma once

// The requests of one connection in flight: a requester (a caller's thread, or a coroutine)
// sends its request itself and waits on its own waiter, which the message actor's receive loop
// completes with the reply (one wake-up, or one hand-over to the coroutine's executor).
// Retransmissions and time-outs of these requests come from the actor's one periodic sweep.
// Nothing here allocates once a waiter is registered.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/error.hpp"
#include "client/message/config.hpp"
#include "core/frame.hpp"

namespace ovix::client {

/// Whether unanswered requests of type `t` are sent again (requests of the session, not its
/// handshake probes, heartbeats or time syncs).
bool is_retransmitted_type(core::MsgType t) noexcept;
/// Whether unanswered requests of type `t` are still sent again once the process has begun to
/// stop: those of `is_retransmitted_type` but the HELLO, whose copy the device would grant a
/// session that the stopping process never uses (and, that grant's reply lost, cannot close).
bool is_retransmitted_while_stopping(core::MsgType t) noexcept;
/// Whether `t` answers a request (the receive path looks such datagrams up by sequence number).
bool is_reply_type(core::MsgType t) noexcept;

/// How an asynchronous requester learns that its waiter has ended, instead of a thread being
/// woken: `waiter_done` is called once, by whoever ends the waiter, after its outcome is
/// written. It must never block. With `here` the caller holds none of the table's locks and
/// runs the connection's own work (the message actor ending a request by its reply, its
/// time-out or a failed send): the requester may go on on the calling thread before
/// `waiter_done` returns (and call into the table), when its executor may run it there. Without
/// (the table's close, under its lock; a requester's thread that reads the socket) it must not
/// call into the table and goes on elsewhere.
class WaiterWake {
 public:
  virtual void waiter_done(bool here) noexcept = 0;

 protected:
  ~WaiterWake() = default;
};

/// One request in flight. Lives on the caller's stack (a blocking request) or is one of the
/// table's spares (an asynchronous one); while it is registered in a
/// `RequestWaiters` table, every field but `state` belongs to the table's lock.
struct RequestWaiter {
  using Clock = std::chrono::steady_clock;
  enum : std::uint32_t { kPending = 0, kDone = 1 };

  // The request as encoded, with its sequence number (set before registering).
  std::array<std::uint8_t, core::kMaxFrameSize> request;
  std::size_t request_size = 0;
  std::uint32_t seq = 0;
  std::uint32_t session_id = 0;
  /// Sent again while unanswered (by `is_retransmitted_type`, when retransmission is on).
  bool retransmitted = false;
  /// Sent again also once the process has begun to stop (`is_retransmitted_while_stopping`).
  bool retransmitted_while_stopping = false;

  // The sweep's view.
  Clock::time_point first_sent{};
  Clock::time_point next_retry{};  ///< retransmitted requests: when the next copy is due
  Clock::time_point deadline{};    ///< the requester's own limit
  std::uint32_t retries = 0;
  /// Handed to the actor as expired; it ends the waiter (`fail`) once it has counted it.
  bool expiring = false;
  /// Its thread reads the socket itself (see `RequestWaiters::set_reading`): whoever else
  /// ends it also signals the table's wake descriptor.
  bool reading = false;
  /// An asynchronous requester's wake-up (see `RequestWaiters::set_wake`); none for a thread.
  WaiterWake* wake = nullptr;
  /// A blocking request: its thread waits for it and may take the reader role. Set by the
  /// requester before it registers the waiter; never on the table's spares.
  bool thread_waits = false;
  /// Set when the reader role is handed to this waiter's thread (`RequestWaiters::hand_read_on`),
  /// which then holds it: it reads the socket, or hands the role on, before it returns.
  std::atomic<bool> lead{false};

  // The outcome: the reply datagram, or the error that ended the request.
  std::array<std::uint8_t, core::kMaxFrameSize> reply;
  std::size_t reply_size = 0;
  std::optional<ClientError> error;
  /// `kDone` once the outcome is written (released; read with acquire). The futex word.
  std::atomic<std::uint32_t> state{kPending};

  RequestWaiter* next = nullptr;
  RequestWaiter* prev = nullptr;
  bool linked = false;

  RequestWaiter() = default;
  RequestWaiter(const RequestWaiter&) = delete;
  RequestWaiter& operator=(const RequestWaiter&) = delete;

  std::span<const std::uint8_t> reply_bytes() const { return {reply.data(), reply_size}; }
  /// Sleeps until the outcome is written, `until` has passed or the reader role is handed to
  /// this waiter (`lead`); true when the outcome is written.
  bool wait_until(Clock::time_point until);
};

/// What the actor's sweep does with one due waiter.
struct WaiterDue {
  enum class Kind : std::uint8_t { Retransmit, Expire };
  Kind kind = Kind::Retransmit;
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  /// Retransmit: the count after this one (1 for the first); the request's bytes were copied.
  std::uint32_t count = 0;
  std::size_t size = 0;
  /// Expire: the time since the first send.
  std::chrono::steady_clock::duration elapsed{};
  /// Expire: a retransmitted request, whose time-out is counted and logged (whether its
  /// copies ran out or its deadline passed first).
  bool counted = false;
};

/// The blocking requests of one connection and the gate that keeps its sends one at a time.
/// Shared by the message manager (callers' threads) and its actor; thread-safe.
class RequestWaiters {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestWaiters(const MessageConfig& config);
  ~RequestWaiters();
  RequestWaiters(const RequestWaiters&) = delete;
  RequestWaiters& operator=(const RequestWaiters&) = delete;

  // ---- the caller's side ----
  /// Registers `w` (its request set) as sent now: deadline now + the request time-out, or
  /// `until` when that comes first; the first retransmission one retry delay later. False once
  /// the table is closed.
  bool add(RequestWaiter& w, Clock::time_point now = Clock::now(),
           Clock::time_point until = Clock::time_point::max());
  /// Takes `w` back; false when it was completed meanwhile (its outcome stands then). A waiter
  /// taken back with `expiring` set was handed to the actor as expired already: the actor
  /// counts its time-out.
  bool remove(RequestWaiter& w);
  /// `remove` at the requester's deadline, unless the actor has taken `w` as expired: then it
  /// counts the time-out and ends `w` itself (false).
  bool remove_unless_expiring(RequestWaiter& w);
  /// Has `w` end through `wake` (an asynchronous requester) instead of its futex word. False
  /// when `w` has ended already: its outcome stands, and `wake` will not be called.
  bool set_wake(RequestWaiter& w, WaiterWake* wake);
  /// A waiter for an asynchronous request: one the table keeps spare, else a new one. It is
  /// the caller's until it is given back.
  std::unique_ptr<RequestWaiter> take_spare();
  /// Keeps `w`, which is not registered, for a later request (up to `kSpares` are kept).
  void give_back(std::unique_ptr<RequestWaiter> w) noexcept;
  /// The waiters kept spare at most: as many asynchronous requests as usually wait at once.
  static constexpr std::size_t kSpares = 8;

  // ---- the actor's side ----
  /// Completes the waiter of `seq` with `datagram` and wakes its thread; false when there is
  /// none (or the datagram does not fit its buffer). `reader` is the waiter of the calling
  /// thread when that thread is the one reading the socket (it needs no wake-up). Without
  /// `reader` the caller is the message actor: an asynchronous requester may go on on its
  /// thread before this returns (`WaiterWake`).
  bool complete(std::uint32_t seq, std::span<const std::uint8_t> datagram,
                const RequestWaiter* reader = nullptr);
  /// Ends the waiter of `seq` with `error`; false when there is none. Called by the message
  /// actor: an asynchronous requester may go on on its thread before this returns.
  bool fail(std::uint32_t seq, const ClientError& error);
  /// Whether a blocking request numbered `seq` waits for its reply.
  bool waiting(std::uint32_t seq) const;
  /// Copies the request of the waiter of `seq` into `out`; its size, or nullopt when there is
  /// no such waiter any more.
  std::optional<std::size_t> copy_request(std::uint32_t seq, std::span<std::uint8_t> out);
  /// Finds one waiter due at `now`. A retransmitted request with copies left has its request
  /// copied into `out` and its next copy scheduled; one whose copies ran out, or whose deadline
  /// passed, is returned as expired once: the caller ends it with `fail` (`OperationTimeout`)
  /// after counting it, so that its requester sees the count. Once the process has begun to
  /// stop, a deadline is the stop's at the latest, and a request that is not
  /// `retransmitted_while_stopping` gets no further copy: it waits for the reply of those sent.
  /// Call until nullopt.
  std::optional<WaiterDue> take_due(Clock::time_point now, std::span<std::uint8_t> out);
  /// The earliest time any waiter falls due, or nullopt when none is registered.
  std::optional<Clock::time_point> next_due() const;
  /// Ends every waiter with `error` and refuses later ones. Idempotent (the first error holds).
  void close(const ClientError& error);
  std::size_t size() const;
  /// The sequence numbers of the waiters registered now (for a log line).
  std::vector<std::uint32_t> seqs() const;

  // ---- the requester that reads the socket itself (one at a time: it holds the socket's
  // reader role) ----
  /// Hands the reader role, which the calling thread holds, to the thread of the oldest
  /// registered blocking request other than `self` (its `lead` is set and its thread woken);
  /// false when there is none: the caller still holds the role then.
  bool hand_read_on(const RequestWaiter* self) noexcept;
  /// Marks `w` as waiting by reading (on) or by sleeping on its futex word (off). False when
  /// `w` has ended already.
  bool set_reading(RequestWaiter& w, bool on);
  /// Readable once a waiter that was reading has been ended by another thread; the reader
  /// polls it beside the socket and empties it with `clear_wake`. -1 when none could be
  /// made: no thread reads then.
  int wake_descriptor() const noexcept { return wake_fd_; }
  void clear_wake() noexcept;

  // ---- whether a reading requester watches the socket before it sleeps ----
  /// The longest watch, however fast the link.
  static constexpr std::chrono::microseconds kMaxWatch{100};
  /// How long the requester that is about to read the socket watches it without sleeping
  /// (zero: it sleeps in poll at once). A watch keeps the thread on its CPU, so that it takes
  /// the reply out without waiting to be woken; that pays only where a wake-up is slow (idle
  /// CPUs that sleep deeply) and the reply is quick. So the table keeps two moving averages
  /// of this connection's round trips, of requests that watched and of requests that slept,
  /// and watches (for 1.5 times the first, at most `kMaxWatch`) only while sleeping takes
  /// noticeably longer; never while replies take longer than `kMaxWatch` (a slow device
  /// would only cost CPU). Every 16th request tries the other way, so both averages follow
  /// the machine and the link. `kMaxWatch` before anything is known.
  Clock::duration watch_time() noexcept;
  /// Notes how long one blocking request took from its send to its reply, seen by the
  /// thread that read the socket, and whether it had a watch.
  void note_round_trip(Clock::duration taken, bool watched) noexcept;

  // ---- the send gate ----
  // The actor's sends are one at a time with every other send (on a serial link the frames
  // would interleave); callers' threads send datagrams on the socket, which go out whole, so
  // they may send beside each other, but never beside the actor.
  /// Takes the gate alone when no send is in flight.
  bool try_begin_send() noexcept {
    std::uint32_t idle = 0;
    return sending_.compare_exchange_strong(idle, kSendingAlone, std::memory_order_acquire);
  }
  /// Takes the gate alone: bars new senders at once, then yields until the sends in flight
  /// (one system call each) are done.
  void begin_send() noexcept;
  /// Ends `try_begin_send` / `begin_send`.
  void end_send() noexcept { sending_.fetch_and(~kSendingAlone, std::memory_order_release); }
  /// Takes a share of the gate (beside other such senders) unless a send holds it alone.
  bool try_begin_shared_send() noexcept;
  /// As `try_begin_shared_send`, waiting a few yields for a send that holds the gate alone.
  bool try_begin_shared_send_briefly() noexcept;
  void end_shared_send() noexcept { sending_.fetch_sub(1, std::memory_order_release); }

 private:
  void unlink(RequestWaiter& w);
  RequestWaiter* find(std::uint32_t seq) const;
  // Marks the outcome written (under the lock): after this the waiter is not touched again.
  // Returns the futex word to wake when its thread sleeps (only the address is used then), or
  // the requester's wake-up in `async`.
  static std::atomic<std::uint32_t>* finish(RequestWaiter& w, WaiterWake*& async);
  static void wake(std::atomic<std::uint32_t>* word, WaiterWake* async, bool here);
  void signal_reader() noexcept;

  MessageConfig config_;
  mutable std::mutex mutex_;
  RequestWaiter* head_ = nullptr;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::optional<ClientError> close_error_;
  std::vector<std::unique_ptr<RequestWaiter>> spares_;  ///< at most kSpares; room reserved
  /// The senders that share the gate, and `kSendingAlone` while one holds it alone.
  static constexpr std::uint32_t kSendingAlone = 0x8000'0000u;
  std::atomic<std::uint32_t> sending_{0};
  int wake_fd_ = -1;  ///< an eventfd; -1 when none could be made (no thread reads then)
  // Moving averages of round trips in nanoseconds (0: none yet), of requests that watched
  // and of requests that slept; the count of watch decisions (for the trials).
  std::atomic<std::int64_t> watched_ns_{0};
  std::atomic<std::int64_t> slept_ns_{0};
  std::atomic<std::uint32_t> watch_decisions_{0};
};

/// Holds a `RequestWaiters` send gate for one scope.
class SendGateGuard {
 public:
  explicit SendGateGuard(RequestWaiters& w) : w_(&w) {}
  ~SendGateGuard() { w_->end_send(); }
  SendGateGuard(const SendGateGuard&) = delete;
  SendGateGuard& operator=(const SendGateGuard&) = delete;

 private:
  RequestWaiters* w_;
};

}  // namespace ovix::client
