#include "client/message/actor.hpp"

#include <fmt/ranges.h>

#include <array>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "base/log/log.hpp"
#include "client/async_mutex.hpp"
#include "client/log_targets.hpp"
#include "client/message/fragment.hpp"
#include "client/message/waiters.hpp"
#include "client/retry.hpp"
#include "client/transport/link.hpp"
#include "core/frame.hpp"

namespace ovix::client {
namespace {

using Clock = std::chrono::steady_clock;

using core::MsgType;

class Actor {
 public:
  Actor(CommandReceiver commands, std::unique_ptr<Transport> transport, MessageConfig config,
        std::shared_ptr<MessageStats> stats, std::shared_ptr<RequestWaiters> waiters)
      : commands_(std::move(commands)),
        transport_(std::move(transport)),
        config_(config),
        stats_(std::move(stats)),
        waiters_(std::move(waiters)) {}
  // An actor dropped unrun (its runtime stopped first) still wakes every blocked requester.
  ~Actor() { waiters_->close(ClientError::disconnected()); }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    OVIX_LOG_DEBUG(log_targets::kMessageActor, "MessageActor started");
    // `||` waits for a branch that returns: a branch that throws would otherwise end alone
    // and leave the others running without it (no receiving, say). Each loop is guarded, so
    // that its exception ends them all. The sweep runs with retransmission off too: it ends
    // the blocking requests whose time is up.
    // On the actor's own strand (`spawn_joinable`).
    co_await (guarded(command_loop()) || guarded(receive_loop()) || guarded(retry_loop()) ||
              guarded(cleanup_loop()));
    if (failure_) {
      // A broken loop must not leave the connection silent: say why, and let every waiter
      // and the heartbeat see the message layer gone.
      OVIX_LOG_ERROR(log_targets::kMessageActor, "MessageActor stopped by an error: {}", *failure_);
      shutdown_pending_requests();
    } else if (recv_error_) {
      fail_pending_requests(ClientError(*recv_error_));
    } else {
      shutdown_pending_requests();
    }
    commands_.close();
    drain_commands();
    dispatchers_.clear();
    OVIX_LOG_DEBUG(log_targets::kMessageActor, "MessageActor stopped");
  }

 private:
  // Runs one loop; an exception that leaves it is kept (the first one) and ends the loop. A
  // loop of a group that is stopping (another loop ended) is refused its next wait with
  // "operation aborted": that is the stop, not a failure.
  asio::awaitable<void> guarded(asio::awaitable<void> loop) {
    std::optional<std::string> failure;
    bool aborted = false;
    try {
      co_await std::move(loop);
    } catch (const std::system_error& e) {
      failure = e.what();
      aborted = e.code() == asio::error::operation_aborted;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure) co_return;
    if (aborted && (stopping_ || (co_await asio::this_coro::cancellation_state).cancelled() !=
                                     asio::cancellation_type::none)) {
      co_return;
    }
    if (!failure_) failure_ = std::move(*failure);
  }

  // Branch 0: commands. Returns when the actor is to stop.
  asio::awaitable<void> command_loop() {
    for (;;) {
      auto command = co_await commands_.async_recv(asio::use_awaitable);
      if (!command) {
        if (command.error().code == base::channel::ChannelErrc::Cancelled) co_return;
        if (const std::size_t pending = waiters_->size(); pending != 0) {
          OVIX_LOG_WARN(log_targets::kMessageActor,
                        "MessageActor channel closed with {} pending requests (possible timeout "
                        "or connection failure)",
                        pending);
        } else {
          OVIX_LOG_DEBUG(log_targets::kMessageActor, "MessageActor channel closed");
        }
        co_return;
      }
      if (std::holds_alternative<MessageCommand::Shutdown>(command->kind)) {
        OVIX_LOG_DEBUG(log_targets::kMessageActor, "MessageActor shutting down (requested)");
        co_return;
      }
      co_await handle_command(*command);
      if (co_await stop_requested()) co_return;
    }
  }

  // Sends one frame whole. Sends never overlap: the frames of a serial link would interleave.
  // A send in flight is never cut short by the stop of the loop it runs in (half a frame
  // would stay on the line); the stop is noted and seen by `stop_requested` once it is done.
  asio::awaitable<Result<void, TransportError>> send_whole(std::span<const std::uint8_t> bytes) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                       asio::disable_cancellation());
    co_await send_lock_.lock();
    AsyncLockGuard unlock(send_lock_);
    // Callers' threads may be sending on the socket themselves (one system call each).
    waiters_->begin_send();
    SendGateGuard gate(*waiters_);
    auto sent = co_await transport_->send(bytes);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      stopping_ = true;  // the whole loop group is ending: every loop stops at its next check
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_return sent;
  }

  // True when the stop of this loop was asked for while it sent.
  asio::awaitable<bool> stop_requested() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none || stopping_;
  }

  asio::awaitable<void> handle_command(MessageCommand& command) {
    if (auto* w = std::get_if<MessageCommand::SendWaiting>(&command.kind)) {
      // A request whose requester could not send it itself; gone if it gave up already.
      auto n = waiters_->copy_request(w->seq, send_buffer_);
      if (!n) co_return;
      auto sent = co_await send_whole(std::span<const std::uint8_t>(send_buffer_.data(), *n));
      if (!sent) {
        OVIX_LOG_ERROR(log_targets::kMessageActor, "Failed to send frame: {}", sent.error());
        (void)waiters_->fail(w->seq, ClientError(sent.error()));
      }
    } else if (auto* s = std::get_if<MessageCommand::Send>(&command.kind)) {
      auto sent = co_await send_whole(s->bytes);
      if (sent) {
        s->result.send(SendOutcome());
      } else {
        s->result.send(SendOutcome(fail(ClientError(sent.error()))));
      }
    } else if (auto* d = std::get_if<MessageCommand::Received>(&command.kind)) {
      handle_incoming_frame(d->datagram);
    } else if (auto* reg = std::get_if<MessageCommand::RegisterStream>(&command.kind)) {
      OVIX_LOG_DEBUG(log_targets::kMessageActor, "Registering stream dispatcher for stream_id={}",
                     reg->stream_id);
      dispatchers_.insert_or_assign(reg->stream_id, std::move(reg->sender));
    } else if (auto* un = std::get_if<MessageCommand::UnregisterStream>(&command.kind)) {
      OVIX_LOG_DEBUG(log_targets::kMessageActor, "Unregistering stream dispatcher for stream_id={}",
                     un->stream_id);
      dispatchers_.erase(un->stream_id);
    }
  }

  // Branch 1: datagrams. Returns on a receive error (or when cancelled).
  asio::awaitable<void> receive_loop() {
    for (;;) {
      auto n = co_await transport_->recv(buffer_);
      if (!n) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        OVIX_LOG_ERROR(log_targets::kMessageActor, "Transport recv error: {}", n.error());
        recv_error_ = n.error();
        co_return;
      }
      if (*n == 0) {
        // Nothing handed over: a stopping loop ends here (a receive abandoned after it took a
        // datagram answers at once, without waiting again).
        if (co_await stop_requested()) co_return;
        continue;
      }
      handle_incoming_frame(std::span<const std::uint8_t>(buffer_.data(), *n));
    }
  }

  void handle_incoming_frame(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < core::kHeaderSize) {
      OVIX_LOG_WARN(log_targets::kMessageActor, "Received frame too short: {} bytes",
                    datagram.size());
      return;
    }
    auto header = core::Header::decode(datagram);
    if (!header) {
      const std::size_t shown = std::min<std::size_t>(16, datagram.size());
      OVIX_LOG_WARN(
          log_targets::kMessageActor, "Failed to decode header: {}, data[..16]={}", header.error(),
          fmt::format("[{:02X}]", fmt::join(datagram.begin(),
                                            datagram.begin() + static_cast<long>(shown), ", ")));
      return;
    }
    const MsgType type = header->msg_type;
    const std::uint32_t seq = header->seq;
    if (type == MsgType::HEARTBEAT_RESP)
      OVIX_LOG_DEBUG(log_targets::kMessageActor, "Received HEARTBEAT_RESP: seq={}", seq);
    if (is_reply_type(type)) {
      if (waiters_->complete(seq, datagram)) return;
      OVIX_LOG_WARN(log_targets::kMessageActor,
                    "No pending request for seq={}, msg_type=0x{:02X}, pending_seqs={}", seq,
                    static_cast<std::uint8_t>(type), waiters_->seqs());
      return;
    }
    if (type == MsgType::STREAM_DATA || type == MsgType::STREAM_FRAGMENT) {
      // Stream data is checked whole before it is reassembled: a corrupt fragment would
      // otherwise poison a message.
      if (auto checked = core::decode_frame_view(datagram); !checked) {
        const auto dropped = stats_->stream_crc_errors.fetch_add(1, std::memory_order_relaxed) + 1;
        OVIX_LOG_DEBUG(log_targets::kMessageActor, "Dropped stream frame: {} ({} dropped so far)",
                       checked.error(), dropped);
        return;
      }
      auto message = reassembler_.process_frame(datagram);
      if (!message) return;
      auto it = dispatchers_.find(message->stream_id);
      if (it == dispatchers_.end()) return;
      auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(message->data));
      if (!it->second.send(std::move(shared))) {
        OVIX_LOG_DEBUG(log_targets::kMessageActor,
                       "No active subscribers for stream_id={}, data dropped", message->stream_id);
      }
      return;
    }
    OVIX_LOG_WARN(log_targets::kMessageActor, "Unexpected msg_type: 0x{:02X}",
                  static_cast<std::uint8_t>(type));
  }

  // Branch 2: retransmissions.
  asio::awaitable<void> retry_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto interval = std::chrono::milliseconds(config_.retry_check_interval_ms);
    auto next = Clock::now();
    for (;;) {
      co_await sweep_waiters();
      if (co_await stop_requested()) co_return;
      const auto now = Clock::now();
      if (now >= next) {
        // Missed ticks are skipped, not fired in a burst.
        next += interval;
        if (next < now) next = now + interval;
      }
      // A blocking request due before the next tick is ended (or sent again) on time.
      auto wake = next;
      if (auto due = waiters_->next_due(); due && *due < wake) wake = std::max(*due, now);
      timer.expires_at(wake);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // The waiting requests: retransmissions and time-outs.
  asio::awaitable<void> sweep_waiters() {
    for (;;) {
      if (stopping_) co_return;
      auto due = waiters_->take_due(Clock::now(), send_buffer_);
      if (!due) co_return;
      if (due->kind == WaiterDue::Kind::Expire) {
        // Counted and logged whether its retransmissions ran out or its requester's deadline
        // passed first; before it is ended, so that its requester sees the count.
        if (due->counted) record_request_timeout(*stats_, due->elapsed, due->session_id, due->seq);
        (void)waiters_->fail(due->seq, ClientError::operation_timeout());
        continue;
      }
      auto request =
          core::decode_frame_view(std::span<const std::uint8_t>(send_buffer_.data(), due->size));
      if (!request) continue;  // encoded by us: cannot fail
      stats_->retransmissions.fetch_add(1, std::memory_order_relaxed);
      OVIX_LOG_DEBUG(log_targets::kMessageActor,
                     "Retrying request: session_id={}, seq={}, retry_count={}", due->session_id,
                     due->seq, due->count);
      core::Header header = request->header;
      header.flags |= core::kFlagRetransmit;
      auto n = core::internal::encode_frame(header, request->payload, retry_buffer_);
      if (!n) {
        OVIX_LOG_ERROR(log_targets::kMessageActor, "Failed to encode retry frame: {}", n.error());
        continue;
      }
      auto sent = co_await send_whole(std::span<const std::uint8_t>(retry_buffer_.data(), *n));
      if (!sent) {
        OVIX_LOG_ERROR(log_targets::kMessageActor, "Failed to send retry frame: {}", sent.error());
        (void)waiters_->fail(due->seq, ClientError(sent.error()));
      }
    }
  }

  // Branch 3: reassembly clean-up every 5 s.
  asio::awaitable<void> cleanup_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
      reassembler_.expire_groups();
      next += std::chrono::seconds(5);
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Commands queued when the actor stopped would otherwise wait for their own time-outs.
  void drain_commands() {
    for (;;) {
      auto command = commands_.try_recv();
      if (!command) return;
      if (auto* s = std::get_if<MessageCommand::Send>(&command->kind)) {
        s->result.send(SendOutcome(fail(ClientError::disconnected())));
      }
    }
  }

  void shutdown_pending_requests() { waiters_->close(ClientError::disconnected()); }

  void fail_pending_requests(const ClientError& error) { waiters_->close(error); }

  CommandReceiver commands_;
  std::unique_ptr<Transport> transport_;
  MessageConfig config_;
  std::shared_ptr<MessageStats> stats_;
  std::shared_ptr<RequestWaiters> waiters_;
  Reassembler reassembler_;
  std::unordered_map<std::uint16_t, StreamSender> dispatchers_;
  std::optional<TransportError> recv_error_;
  std::array<std::uint8_t, core::kMaxFrameSize> buffer_{};
  std::array<std::uint8_t, core::kMaxFrameSize> send_buffer_{};   ///< a waiting request's copy
  std::array<std::uint8_t, core::kMaxFrameSize> retry_buffer_{};  ///< its retransmission
  AsyncMutex send_lock_;
  bool stopping_ = false;               ///< a loop was told to stop while it sent (strand-confined)
  std::optional<std::string> failure_;  ///< what ended a loop by an exception
};

// The task owns the actor: it goes, with its transport, when the task's frame goes.
asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor) { co_await actor->run(); }

}  // namespace

void record_request_timeout(MessageStats& stats, std::chrono::steady_clock::duration elapsed,
                            std::uint32_t session_id, std::uint32_t seq) {
  stats.timeouts.fetch_add(1, std::memory_order_relaxed);
  OVIX_LOG_ERROR(log_targets::kMessageActor,
                 "Request timeout after {}: session_id={}, seq={} - Please check: 1) "
                 "Device is reachable (same subnet) 2) Device IP configuration is correct "
                 "3) Firewall settings",
                 format_elapsed(elapsed), session_id, seq);
}

JoinHandle spawn_message_actor(asio::any_io_executor executor, CommandReceiver commands,
                               std::unique_ptr<Transport> transport, MessageConfig config,
                               std::shared_ptr<MessageStats> stats,
                               std::shared_ptr<RequestWaiters> waiters) {
  auto actor = std::make_unique<Actor>(std::move(commands), std::move(transport), config,
                                       std::move(stats), std::move(waiters));
  return spawn_joinable(std::move(executor), run_actor(std::move(actor)));
}

}  // namespace ovix::client
