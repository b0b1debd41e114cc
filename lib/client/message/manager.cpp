#include "client/message/manager.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>

#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/message/actor.hpp"
#include "client/message/waiters.hpp"
#include "client/runtime.hpp"
#include "client/transport/link.hpp"

namespace ovix::client {

using base::channel::make_oneshot;

struct MessageManager::Shared {
  Shared(CommandSender tx, MessageConfig c, std::shared_ptr<MessageStats> s, DatagramSocketRef r,
         std::shared_ptr<RequestWaiters> w, JoinHandle a)
      : commands(std::move(tx)),
        config(c),
        stats(std::move(s)),
        socket(std::move(r)),
        waiters(std::move(w)),
        actor(std::move(a)) {}
  // The last copy of the manager asks the actor to stop, without waiting.
  ~Shared() { (void)commands.try_send(MessageCommand{MessageCommand::Shutdown{}}); }

  CommandSender commands;
  MessageConfig config;
  std::shared_ptr<MessageStats> stats;
  DatagramSocketRef socket;
  std::shared_ptr<RequestWaiters> waiters;
  JoinHandle actor;
  std::atomic<std::uint32_t> sequence{1};
};

MessageManager MessageManager::create(asio::any_io_executor executor,
                                      std::unique_ptr<Transport> transport, MessageConfig config,
                                      DatagramSocketRef socket) {
  auto [tx, rx] = base::channel::make_queue<MessageCommand>(
      static_cast<std::size_t>(config.channel_capacity));
  auto stats = std::make_shared<MessageStats>();
  auto waiters = std::make_shared<RequestWaiters>(config);
  JoinHandle actor =
      spawn_message_actor(executor, std::move(rx), std::move(transport), config, stats, waiters);
  return MessageManager(std::make_shared<Shared>(std::move(tx), config, std::move(stats),
                                                 std::move(socket), std::move(waiters),
                                                 std::move(actor)));
}

std::uint32_t MessageManager::next_sequence() const {
  return shared_->sequence.fetch_add(1, std::memory_order_relaxed);
}

CommandSender MessageManager::command_sender() const { return shared_->commands; }
const MessageStats& MessageManager::stats() const { return *shared_->stats; }
const MessageConfig& MessageManager::config() const { return shared_->config; }
DatagramSocketRef MessageManager::socket() const { return shared_->socket; }

namespace {
/// Now plus the request time-out; a time-out beyond the clock's range sets no deadline.
std::chrono::steady_clock::time_point request_deadline(const MessageConfig& config) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return deadline_after(std::chrono::steady_clock::now(),
                        std::chrono::milliseconds(static_cast<std::int64_t>(
                            std::min(config.request_timeout_ms, kMax))));
}

template <class F>
Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>, ClientError> encode_numbered(
    F frame, std::uint32_t seq) {
  frame.header.seq = seq;
  std::array<std::uint8_t, core::kMaxFrameSize> buffer;
  auto n = frame.encode(buffer);
  if (!n) return fail(ClientError::protocol(fmt::format("Encode failed: {}", core::debug_name(n.error()))));
  return std::pair{seq, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + *n)};
}
}  // namespace

// Not coroutines: the frame is numbered and encoded at the call, so the caller's frame need
// not outlive it.
asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::Frame& frame) const {
  return request_encoded(encode_numbered(frame, next_sequence()),
                         request_deadline(shared_->config));
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::Frame& frame, std::chrono::steady_clock::time_point until) const {
  return request_encoded(encode_numbered(frame, next_sequence()),
                         std::min(until, request_deadline(shared_->config)));
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::ShortFrame& frame) const {
  return request_encoded(encode_numbered(frame, next_sequence()),
                         request_deadline(shared_->config));
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request_renewed(
    std::function<Result<core::Frame, ClientError>()> next_frame) const {
  using Clock = std::chrono::steady_clock;
  auto shared = shared_;
  const MessageConfig& config = shared->config;
  const Clock::time_point deadline = request_deadline(config);
  const std::uint32_t attempts = config.retry_enabled ? config.retry.max_retries + 1 : 1;
  for (std::uint32_t n = 0;; ++n) {
    auto frame = next_frame();
    if (!frame) co_return fail(frame.error());
    const bool last = n + 1 >= attempts;
    const Clock::time_point until =
        last ? deadline
             : std::min(deadline, deadline_after(Clock::now(), retry_delay(config.retry, n)));
    const std::uint32_t seq = next_sequence();
    auto reply = co_await request_encoded(encode_numbered(*frame, seq), until);
    if (reply || reply.error().kind() != ClientError::Kind::OperationTimeout || last ||
        Clock::now() >= deadline) {
      co_return reply;
    }
    OVIX_LOG_DEBUG(log_targets::kMessageManager,
                   "No reply to msg_type=0x{:02X} seq={} within {} ms; sending it anew "
                   "(attempt {})",
                   static_cast<int>(frame->header.msg_type), seq,
                   retry_delay(config.retry, n).count(), n + 2);
  }
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request_encoded(
    Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>, ClientError> encoded,
    std::chrono::steady_clock::time_point until) const {
  if (!encoded) co_return fail(encoded.error());
  auto shared = shared_;
  auto [reply_tx, reply_rx] = make_oneshot<ReplyResult>();
  const std::uint32_t seq = encoded->first;
  // A retransmitted request times out at the actor when its copies run out, at about the time
  // its deadline passes here: whichever end comes first counts it.
  std::shared_ptr<TimeoutClaim> claim;
  std::uint32_t session_id = 0;
  if (auto header = core::Header::decode(encoded->second);
      header && shared->config.retry_enabled && is_retransmitted_type(header->msg_type)) {
    claim = std::make_shared<TimeoutClaim>();
    session_id = header->session_id;
  }
  // The queue to the actor nearly always has room: the request is put in at once, and only a
  // full queue is waited on. The deadline covers that wait too, so a stuck actor gives a
  // time-out, never a hang. A request that loses the race is not queued. Each wait races its
  // operation and the timer as plain asynchronous operations (no coroutine started for either
  // side), and each group is named first: GCC 12 destroys temporaries of a co_await
  // expression twice.
  std::optional<MessageCommand> command(
      MessageCommand{MessageCommand::Request{seq, std::move(encoded->second), std::move(reply_tx), claim}});
  // The channels run an operation on its handler's executor, and a group's handler has none
  // of its own: each is bound to this coroutine's.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, until);
  if (auto queued = shared->commands.try_send_or_keep(command); !queued) co_return fail(ClientError::disconnected());
  if (command) {
    auto room = asio::experimental::make_parallel_group(
        shared->commands.async_send(std::move(*command), asio::bind_executor(executor, asio::experimental::deferred)),
        timer.async_wait(asio::experimental::deferred));
    auto room_wait = room.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, sent, expired] = co_await std::move(room_wait);
    if (order[0] == 1) co_return fail(ClientError::operation_timeout());
    if (!sent) co_return fail(ClientError::disconnected());
  }
  const auto accepted = std::chrono::steady_clock::now();

  auto answer = asio::experimental::make_parallel_group(
      reply_rx.async_recv(asio::bind_executor(executor, asio::experimental::deferred)),
      timer.async_wait(asio::experimental::deferred));
  auto answer_wait = answer.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, received, expired] = co_await std::move(answer_wait);
  if (order[0] == 1) {
    if (claim) {
      (void)claim->record_once([&] {
        record_request_timeout(*shared->stats, std::chrono::steady_clock::now() - accepted,
                               session_id, seq);
      });
    }
    co_return fail(ClientError::operation_timeout());
  }
  if (!received) co_return fail(ClientError::disconnected());
  if (!*received) co_return fail(received->error());
  auto frame = core::Frame::decode(**received);
  if (!frame) co_return fail(ClientError::protocol(fmt::format("Decode failed: {}", core::debug_name(frame.error()))));
  co_return std::move(*frame);
}

std::optional<Result<void, ClientError>> MessageManager::try_send_direct(
    std::span<const std::uint8_t> bytes, bool wait_for_gate) const {
  auto socket = shared_->socket.lock();
  if (!socket) return std::nullopt;
  RequestWaiters& waiters = *shared_->waiters;
  if (!(wait_for_gate ? waiters.try_begin_shared_send_briefly() : waiters.try_begin_shared_send())) {
    return std::nullopt;
  }
  struct EndShared {
    RequestWaiters& w;
    ~EndShared() { w.end_shared_send(); }
  } end_shared{waiters};
  // A raw non-blocking send on the connected socket: it touches no state the actor uses. Other
  // callers' threads may send beside it: each datagram goes out whole.
  for (int attempt = 0;; ++attempt) {
    if (::send(socket->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >=
        0) {
      return Result<void, ClientError>();
    }
    const int e = errno;
    if (e == EINTR) continue;
    // A refusal left pending by an earlier ICMP error is reported by the next send, which then
    // did not go out: try once more (as the transport does).
    if (e == ECONNREFUSED && attempt == 0) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    return Result<void, ClientError>(
        fail(ClientError(TransportError::io(std::error_code(e, std::system_category())))));
  }
}

Result<core::FrameView, ClientError> MessageManager::request_blocking(const core::Frame& frame,
                                                                      RequestWaiter& waiter,
                                                                      const Runtime& rt) const {
  using Clock = std::chrono::steady_clock;
  if (rt.is_shut_down()) return fail(ClientError::disconnected());
  Shared& shared = *shared_;
  core::Header header = frame.header;
  header.seq = next_sequence();
  auto n = core::internal::encode_frame(header, frame.payload(), waiter.request);
  if (!n) {
    return fail(ClientError::protocol(fmt::format("Encode failed: {}", core::debug_name(n.error()))));
  }
  waiter.request_size = *n;
  waiter.seq = header.seq;
  waiter.session_id = header.session_id;
  waiter.retransmitted = shared.config.retry_enabled && is_retransmitted_type(header.msg_type);
  shared.stats->requests.fetch_add(1, std::memory_order_relaxed);
  // Registered before it is sent: the reply may come before the send returns.
  if (!shared.waiters->add(waiter)) return fail(ClientError::disconnected());
  const auto deadline = waiter.deadline;  // written by `add` on this thread; read-only later

  const std::span<const std::uint8_t> bytes(waiter.request.data(), waiter.request_size);
  bool sent_here = false;
  Clock::time_point sent_at{};
  // Another requester's send is one system call: waiting for it spares the hand-over to the
  // actor and back.
  if (auto sent = try_send_direct(bytes, true)) {
    if (!*sent) {
      OVIX_LOG_ERROR(log_targets::kMessageManager, "Failed to send frame: {}", sent->error());
      if (shared.waiters->remove(waiter)) return fail(sent->error());
    } else {
      sent_here = true;
      sent_at = Clock::now();
    }
  } else {
    const auto room = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto queued = shared.commands.send_for(MessageCommand{MessageCommand::SendWaiting{waiter.seq}}, room);
    if (!queued && shared.waiters->remove(waiter)) {
      return fail(queued.error().code == base::channel::ChannelErrc::kClosed
                      ? ClientError::disconnected()
                      : ClientError::operation_timeout());
    }
  }

  // The actor's sweep ends the request at its deadline; the caller's own limit, a little
  // later, only guards against an actor that no longer runs.
  const auto limit =
      deadline_after(deadline, std::chrono::milliseconds(shared.config.retry_check_interval_ms) +
                                   std::chrono::milliseconds(250));
  // Sent on the socket by this thread: it reads the reply itself when no other requester is
  // reading, sparing the hand-over from the receive loop.
  const OwnRead read = sent_here ? read_replies(waiter, limit, rt) : OwnRead::NotRead;
  constexpr auto kRuntimeCheck = std::chrono::milliseconds(20);
  while (!waiter.wait_until(std::min(limit, deadline_after(Clock::now(), kRuntimeCheck)))) {
    if (rt.is_shut_down()) {
      if (shared.waiters->remove(waiter)) return fail(ClientError::disconnected());
    } else if (Clock::now() >= limit) {
      if (shared.waiters->remove(waiter)) {
        // The actor did not end it at its deadline (it no longer runs): counted here, unless
        // the actor had taken it as expired already.
        if (waiter.retransmitted && !waiter.expiring) {
          record_request_timeout(*shared.stats, Clock::now() - waiter.first_sent, waiter.session_id,
                                 waiter.seq);
        }
        return fail(ClientError::operation_timeout());
      }
    }
  }
  if (waiter.error) return fail(*waiter.error);
  // The round trips that the reading requesters saw decide whether the next ones watch.
  if (read == OwnRead::Slept || read == OwnRead::Watched) {
    shared.waiters->note_round_trip(Clock::now() - sent_at, read == OwnRead::Watched);
  }
  auto view = core::decode_frame_view(waiter.reply_bytes());
  if (!view) {
    return fail(ClientError::protocol(fmt::format("Decode failed: {}", core::debug_name(view.error()))));
  }
  return *view;
}

namespace {
/// How often a requester's thread that reads the socket checks its runtime (as a sleeping
/// one does).
constexpr auto kOwnReadSlice = std::chrono::milliseconds(20);

int poll_timeout_ms(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, kOwnReadSlice.count()));
}
}  // namespace

MessageManager::OwnRead MessageManager::read_replies(RequestWaiter& waiter,
                                                     std::chrono::steady_clock::time_point limit,
                                                     const Runtime& rt) const {
  using Clock = std::chrono::steady_clock;
  RequestWaiters& waiters = *shared_->waiters;
  auto socket = shared_->socket.lock();  // keeps the descriptor open while it is read here
  if (!socket || !waiters.try_begin_read()) return OwnRead::NotRead;
  struct EndRead {
    RequestWaiters& w;
    ~EndRead() { w.end_read(); }
  } end_read{waiters};
  if (!waiters.set_reading(waiter, true)) return OwnRead::NotRead;  // answered already

  std::array<pollfd, 2> fds{pollfd{socket->native_handle(), POLLIN, 0},
                            pollfd{waiters.wake_descriptor(), POLLIN, 0}};
  std::array<std::uint8_t, core::kMaxFrameSize> datagram;
  // A reply over loopback or a near network can be back within tens of microseconds: when
  // the table says it pays, the thread looks at the socket that long without sleeping, so
  // that it, not the receive loop's worker, which has to be woken first, takes the reply out.
  // Not while other requesters wait as well: their replies come in between, and a thread that
  // keeps its CPU to watch takes it from theirs on a busy machine.
  const bool shared_read = waiters.size() > 1;
  const auto watch = shared_read ? Clock::duration::zero() : waiters.watch_time();
  const auto watch_until = Clock::now() + watch;
  while (waiter.state.load(std::memory_order_acquire) != RequestWaiter::kDone) {
    const auto now = Clock::now();
    const auto left = limit - now;
    if (left <= Clock::duration::zero()) break;
    const bool watching = now < watch_until;
    const int ready = ::poll(fds.data(), fds.size(), watching ? 0 : poll_timeout_ms(left));
    if (watching && ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (rt.is_shut_down()) break;
      continue;
    }
    if (fds[1].revents != 0) {
      waiters.clear_wake();  // another thread ended a reading waiter: this one, or an earlier
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) break;  // an error: the receive loop reports it
    // Only the reply of a blocking request is taken out of the socket here; anything else
    // (stream data, the replies of the actor's own requests) is left to the receive loop, in
    // the order it came, and this thread sleeps on its waiter.
    std::array<std::uint8_t, core::kHeaderSize> head;
    const ssize_t peeked = ::recv(fds[0].fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // taken meanwhile
      break;
    }
    if (static_cast<std::size_t>(peeked) < head.size()) break;
    auto header = core::Header::decode(head);
    if (!header || !is_reply_type(header->msg_type) || !waiters.waiting(header->seq)) break;
    const ssize_t n = ::recv(fds[0].fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    const std::span<const std::uint8_t> got(datagram.data(), static_cast<std::size_t>(n));
    // The receive loop may have taken the peeked datagram first; then this is the next one.
    if (auto h = core::Header::decode(got);
        h && is_reply_type(h->msg_type) && waiters.complete(h->seq, got, &waiter)) {
      continue;
    }
    if (!shared_->commands.try_send(MessageCommand{
            MessageCommand::Received{std::vector<std::uint8_t>(got.begin(), got.end())}})) {
      OVIX_LOG_WARN(log_targets::kMessageManager,
                    "Dropped a received datagram of {} bytes: the message actor's queue is full or "
                    "closed",
                    got.size());
    }
    break;
  }
  (void)waiters.set_reading(waiter, false);
  if (shared_read) return OwnRead::Shared;
  return watch > Clock::duration::zero() ? OwnRead::Watched : OwnRead::Slept;
}

asio::awaitable<Result<void, ClientError>> MessageManager::send(
    std::vector<std::uint8_t> bytes) const {
  auto shared = shared_;
  auto [result_tx, result_rx] = make_oneshot<SendOutcome>();
  MessageCommand command{MessageCommand::Send{std::move(bytes), std::move(result_tx)}};
  auto queued = co_await shared->commands.async_send(std::move(command), asio::use_awaitable);
  if (!queued) co_return fail(ClientError::disconnected());
  auto received = co_await result_rx.async_recv(asio::use_awaitable);
  if (!received) co_return fail(ClientError::disconnected());
  co_return *received;
}

Result<void, ClientError> MessageManager::shutdown() const {
  CommandSender tx = shared_->commands;
  if (!tx.send(MessageCommand{MessageCommand::Shutdown{}})) return fail(ClientError::disconnected());
  return {};
}

asio::awaitable<Result<void, ClientError>> MessageManager::async_shutdown() const {
  CommandSender tx = shared_->commands;
  MessageCommand command{MessageCommand::Shutdown{}};
  auto queued = co_await tx.async_send(std::move(command), asio::use_awaitable);
  if (!queued) co_return fail(ClientError::disconnected());
  co_return Result<void, ClientError>();
}

bool MessageManager::stop(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!shared_->actor.finished()) {
    // A closed channel means the actor is on its way out already.
    CommandSender tx = shared_->commands;
    (void)tx.send_for(MessageCommand{MessageCommand::Shutdown{}}, limit);
  }
  return shared_->actor.wait_for(deadline - std::chrono::steady_clock::now());
}

bool MessageManager::stopped() const { return shared_->actor.finished(); }

}  // namespace ovix::client
