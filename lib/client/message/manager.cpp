#include "client/message/manager.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/message/actor.hpp"
#include "client/message/waiters.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "client/transport/datagram_socket.hpp"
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
  auto [tx, rx] =
      base::channel::make_queue<MessageCommand>(static_cast<std::size_t>(config.channel_capacity));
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
void MessageManager::note_publish_handed_over() const noexcept {
  shared_->stats->publishes_handed_over.fetch_add(1, std::memory_order_relaxed);
}
const MessageConfig& MessageManager::config() const { return shared_->config; }
DatagramSocketRef MessageManager::socket() const { return shared_->socket; }

namespace {
using Clock = std::chrono::steady_clock;

/// Now plus the request time-out; a time-out beyond the clock's range sets no deadline.
Clock::time_point request_deadline(const MessageConfig& config) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return deadline_after(Clock::now(), std::chrono::milliseconds(static_cast<std::int64_t>(
                                          std::min(config.request_timeout_ms, kMax))));
}

/// Requesters resumed at once on this thread, in the turn of the handler that ended their
/// waiters, since a handler of a request's wait last ran from the scheduler's queue here. A
/// device that answers before the receive loop reads again would otherwise keep the loop and
/// its requesters in one turn for a whole exchange: nothing else queued on the thread would run
/// meanwhile, and each request's wait would stay allocated until that turn ends.
thread_local unsigned t_resumed_at_once = 0;
constexpr unsigned kMostResumedAtOnce = 2;

/// Waits for the end of an asynchronous request's registered waiter: its reply or error from
/// whoever ends it (the receive loop, the actor's sweep, the table's close), or its deadline
/// here, which ends it even while the actor cannot run. The outcome is in the waiter.
/// Completion `void()` on the handler's executor. Ended by the actor on a thread where that
/// executor may run the handler at once (its strand held by nobody), the handler runs there and
/// then: the requester sends its next request before the actor's loop goes on, without a turn
/// through the scheduler's queue, whose reactor would poll first; a few in a row at most (see
/// `kMostResumedAtOnce`). Else (the table's close, another thread, a busy strand) it is handed
/// over. A requester resumed at once runs inside the loop's turn until its next wait: blocking
/// its thread in place there (`run_blocking_request`, a join) would leave the socket unread
/// until that wait's own deadline. A cancellation takes the waiter out of the table unanswered
/// (`OperationTimeout`, not counted).
template <class Handler>
class WaiterWait final : public WaiterWake {
 public:
  WaiterWait(Handler handler, RequestWaiters& table, RequestWaiter& waiter, MessageStats& stats)
      : handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        timer_(executor_, waiter.deadline),
        table_(table),
        waiter_(waiter),
        stats_(stats) {}

  static void start(const std::shared_ptr<WaiterWait>& self) {
    WaiterWait& op = *self;
    op.self_ = self;
    op.timer_.async_wait([s = self](std::error_code ec) {
      t_resumed_at_once = 0;  // run from the queue (cancelled with its request, most often)
      if (!ec) s->expire(s);
    });
    if (op.slot_.is_connected()) op.slot_.template emplace<Cancel>(&op);
    // From here on whoever ends the waiter tells this operation (on any thread).
    if (!op.table_.set_wake(op.waiter_, &op)) op.post_finish();  // ended before the wait began
  }

  void waiter_done(bool here) noexcept override {
    if (here && t_resumed_at_once < kMostResumedAtOnce) {
      ++t_resumed_at_once;
      dispatch_finish();
    } else {
      post_finish();
    }
  }

 private:
  struct Cancel {
    explicit Cancel(WaiterWait* waiting) : op(waiting) {}  // emplaced from the pointer alone
    WaiterWait* op;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none || op->finished_.load(std::memory_order_acquire))
        return;
      if (!op->table_.remove(op->waiter_)) return;  // ended meanwhile: its hand-over is on its way
      op->waiter_.error = ClientError::operation_timeout();
      op->post_finish();
    }
  };

  // Exactly one way of ending the waiter hands the operation's own reference on.
  void post_finish() noexcept {
    asio::post(executor_, [s = std::move(self_)] {
      t_resumed_at_once = 0;
      s->finish();
    });
  }
  void dispatch_finish() noexcept {
    asio::dispatch(executor_, [s = std::move(self_)] { s->finish(); });
  }

  // The deadline, on the handler's executor. A waiter the actor took as expired is left to it:
  // it counts the time-out and then ends it.
  void expire(const std::shared_ptr<WaiterWait>& keep) {
    if (finished_.load(std::memory_order_acquire) || !table_.remove_unless_expiring(waiter_))
      return;
    self_.reset();  // `keep` holds the operation
    if (waiter_.retransmitted) {
      record_request_timeout(stats_, Clock::now() - waiter_.first_sent, waiter_.session_id,
                             waiter_.seq);
    }
    waiter_.error = ClientError::operation_timeout();
    finish();
    (void)keep;
  }

  void finish() {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    if (slot_.is_connected()) slot_.clear();
    timer_.cancel();
    Handler handler(std::move(handler_));
    std::move(handler)();
  }

  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
  asio::associated_cancellation_slot_t<Handler> slot_;
  asio::steady_timer timer_;
  RequestWaiters& table_;
  RequestWaiter& waiter_;
  MessageStats& stats_;
  std::shared_ptr<WaiterWait> self_;  ///< while the waiter may still be ended by another
  std::atomic<bool> finished_{false};
};

/// Hands the request of `w` to the actor once its full queue has room, until `w`'s deadline at
/// most. True when that ended the request (`OperationTimeout`, or `Disconnected` when the actor
/// is gone: the error is in `w`, which is out of the table). Its own coroutine: the wait is rare,
/// and its state stays out of the request's frame.
asio::awaitable<bool> queue_when_room(CommandSender& commands, RequestWaiters& table,
                                      RequestWaiter& w) {
  // The channels run an operation on its handler's executor, and a group's handler has none of
  // its own: the send is bound to this coroutine's. The group is named first: GCC 12 destroys
  // temporaries of a co_await expression twice.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, w.deadline);
  MessageCommand command{MessageCommand::SendWaiting{w.seq}};
  // On the requester's strand (`block_on`'s, a task's own) or a one-thread runtime.
  auto room = asio::experimental::make_parallel_group(
      commands.async_send(std::move(command),
                          asio::bind_executor(executor, asio::experimental::deferred)),
      timer.async_wait(asio::experimental::deferred));
  auto room_wait = room.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, queued, expired] = co_await std::move(room_wait);
  if (order[0] != 1 && queued) co_return false;
  if (!table.remove(w)) co_return false;  // ended meanwhile: its outcome stands
  w.error = order[0] == 1 ? ClientError::operation_timeout() : ClientError::disconnected();
  co_return true;
}

/// Numbers `frame` with `seq` and encodes it into `w`'s request buffer, with what the table
/// needs to retransmit and count it.
template <class F>
Result<void, ClientError> encode_request(const F& frame, std::uint32_t seq, bool retry_enabled,
                                         RequestWaiter& w) {
  core::Header header = frame.header;
  header.seq = seq;
  auto n = core::internal::encode_frame(header, frame.payload(), w.request);
  if (!n)
    return fail(
        ClientError::protocol(fmt::format("Encode failed: {}", core::debug_name(n.error()))));
  w.request_size = *n;
  w.seq = seq;
  w.session_id = header.session_id;
  w.retransmitted = retry_enabled && is_retransmitted_type(header.msg_type);
  w.retransmitted_while_stopping =
      retry_enabled && is_retransmitted_while_stopping(header.msg_type);
  return {};
}

/// The reply of an answered waiter, decoded where it lies.
Result<core::FrameView, ClientError> decoded_reply(const RequestWaiter& w) {
  auto view = core::decode_frame_view(w.reply_bytes());
  if (!view)
    return fail(
        ClientError::protocol(fmt::format("Decode failed: {}", core::debug_name(view.error()))));
  return *view;
}

template <class Token>
auto async_wait_for_waiter(RequestWaiters& table, RequestWaiter& waiter, MessageStats& stats,
                           Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&table, &waiter, &stats](auto handler) {
        using Op = WaiterWait<std::decay_t<decltype(handler)>>;
        auto op = std::allocate_shared<Op>(asio::recycling_allocator<Op>(), std::move(handler),
                                           table, waiter, stats);
        Op::start(op);
      },
      token);
}
}  // namespace

MessageManager::WaiterLease::WaiterLease(std::shared_ptr<RequestWaiters> table)
    : table_(std::move(table)), waiter_(table_->take_spare()) {}
MessageManager::WaiterLease::WaiterLease(WaiterLease&&) noexcept = default;
MessageManager::WaiterLease::~WaiterLease() {
  if (!waiter_) return;
  (void)table_->remove(*waiter_);
  table_->give_back(std::move(waiter_));
}

template <class F>
Result<MessageManager::WaiterLease, ClientError> MessageManager::encode_numbered(
    const F& frame, std::uint32_t seq) const {
  WaiterLease lease(shared_->waiters);
  auto encoded = encode_request(frame, seq, shared_->config.retry_enabled, lease.waiter());
  if (!encoded) return fail(std::move(encoded.error()));
  return lease;
}

// Not coroutines: the frame is numbered and encoded at the call, so the caller's frame need
// not outlive it.
asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::Frame& frame) const {
  return request_encoded(encode_numbered(frame, next_sequence()), Clock::time_point::max());
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::Frame& frame, std::chrono::steady_clock::time_point until) const {
  return request_encoded(encode_numbered(frame, next_sequence()), until);
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::ShortFrame& frame) const {
  return request_encoded(encode_numbered(frame, next_sequence()), Clock::time_point::max());
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::ShortFrame& frame, std::chrono::steady_clock::time_point until) const {
  return request_encoded(encode_numbered(frame, next_sequence()), until);
}

asio::awaitable<Result<MessageManager::HeldReply, ClientError>> MessageManager::request_held(
    const core::Frame& frame, std::chrono::steady_clock::time_point until) const {
  return exchange(encode_numbered(frame, next_sequence()), until);
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request_renewed(
    std::function<Result<core::Frame, ClientError>()> next_frame) const {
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
    // Once the process stops, nothing is sent anew: the stop ended the wait.
    if (reply || reply.error().kind() != ClientError::Kind::OperationTimeout || last ||
        Clock::now() >= deadline || stop_begun()) {
      co_return reply;
    }
    OVIX_LOG_DEBUG(log_targets::kMessageManager,
                   "No reply to msg_type=0x{:02X} seq={} within {} ms; sending it anew "
                   "(attempt {})",
                   static_cast<int>(frame->header.msg_type), seq,
                   retry_delay(config.retry, n).count(), n + 2);
  }
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request_renewed(
    std::function<Result<core::Frame, ClientError>()> next_frame, Attempts attempts,
    std::uint32_t& sent) const {
  auto shared = shared_;
  const std::chrono::milliseconds each = std::max(attempts.each, std::chrono::milliseconds(1));
  sent = 0;
  for (std::uint32_t n = 0;; ++n) {
    auto frame = next_frame();
    if (!frame) co_return fail(frame.error());
    const bool last = n >= attempts.retries;
    const Clock::time_point until = deadline_after(Clock::now(), each);
    const std::uint32_t seq = next_sequence();
    ++sent;
    auto reply = co_await request_encoded(encode_numbered(*frame, seq), until);
    if (reply || reply.error().kind() != ClientError::Kind::OperationTimeout || last ||
        stop_begun()) {
      co_return reply;
    }
    OVIX_LOG_DEBUG(
        log_targets::kMessageManager,
        "No reply to msg_type=0x{:02X} seq={} within {} ms; sending it anew (attempt {})",
        static_cast<int>(frame->header.msg_type), seq, each.count(), n + 2);
  }
}

// The request waits in the connection's waiter table, as a blocking one does: it is sent
// straight on the socket when no other send is in flight (else by the actor), the receive loop
// hands its reply over, the actor's sweep retransmits it and ends it at its deadline.
asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request_encoded(
    Result<WaiterLease, ClientError> encoded, Clock::time_point until) const {
  auto held = exchange(std::move(encoded), until);
  auto reply = co_await std::move(held);
  if (!reply) co_return fail(std::move(reply.error()));
  core::Frame frame;
  frame.header = reply->view().header;
  (void)frame.set_payload(reply->view().payload);  // checked to fit by the decoder
  co_return frame;
}

namespace {
/// A request that ended before it was registered.
asio::awaitable<Result<MessageManager::HeldReply, ClientError>> failed_exchange(ClientError error) {
  co_return fail(std::move(error));
}

/// The outcome of an ended waiter: its error, or its reply checked and left where it lies.
Result<MessageManager::HeldReply, ClientError> held_outcome(MessageManager::WaiterLease lease) {
  const RequestWaiter& w = lease.waiter();
  if (w.error) return fail(*w.error);
  auto view = decoded_reply(w);
  if (!view) return fail(std::move(view.error()));
  return MessageManager::HeldReply(std::move(lease), *view);
}
}  // namespace

// Not a coroutine: the request's own coroutine holds only what it needs across its waits, so
// that its frame stays small enough for asio to recycle.
asio::awaitable<Result<MessageManager::HeldReply, ClientError>> MessageManager::exchange(
    Result<WaiterLease, ClientError> encoded, Clock::time_point until) const {
  if (!encoded) return failed_exchange(std::move(encoded.error()));
  return exchange_leased(*this, std::move(*encoded), until);
}

MessageManager::Launch MessageManager::launch(RequestWaiter& w, Clock::time_point until) const {
  Shared& shared = *shared_;
  RequestWaiters& table = *shared.waiters;
  shared.stats->requests.fetch_add(1, std::memory_order_relaxed);
  // Registered before it is sent: the reply may come before the send returns.
  if (!table.add(w, Clock::now(), until)) {
    w.error = ClientError::disconnected();
    return Launch::Ended;
  }
  if (auto sent =
          try_send_direct(std::span<const std::uint8_t>(w.request.data(), w.request_size))) {
    if (!*sent) {
      OVIX_LOG_ERROR(log_targets::kMessageManager, "Failed to send frame: {}", sent->error());
      if (table.remove(w)) {
        w.error = std::move(sent->error());
        return Launch::Ended;
      }
    }
    return Launch::Sent;
  }
  // The actor sends it. The queue to it nearly always has room; only a full queue is waited
  // on (by the caller), until the request's deadline, so that a stuck actor gives a time-out,
  // never a hang.
  std::optional<MessageCommand> command(MessageCommand{MessageCommand::SendWaiting{w.seq}});
  if (auto queued = shared.commands.try_send_or_keep(command); !queued) {
    if (table.remove(w)) {
      w.error = ClientError::disconnected();
      return Launch::Ended;
    }
    return Launch::Sent;
  }
  return command ? Launch::QueueFull : Launch::Sent;
}

// The manager is held by copy: the caller's may be gone once the request was started. Every
// way the request ends leaves its outcome in the waiter.
asio::awaitable<Result<MessageManager::HeldReply, ClientError>> MessageManager::exchange_leased(
    MessageManager self, WaiterLease lease, Clock::time_point until) {
  Shared& shared = *self.shared_;
  RequestWaiter& w = lease.waiter();
  const Launch launched = self.launch(w, until);
  bool ended = launched == Launch::Ended;
  if (launched == Launch::QueueFull) {
    auto room = queue_when_room(shared.commands, *shared.waiters, w);
    ended = co_await std::move(room);
  }
  if (!ended) {
    auto answered = async_wait_for_waiter(*shared.waiters, w, *shared.stats, asio::use_awaitable);
    co_await std::move(answered);
  }
  co_return held_outcome(std::move(lease));
}

std::optional<Result<void, ClientError>> MessageManager::try_send_direct(
    std::span<const std::uint8_t> bytes, bool wait_for_gate) const {
  auto socket = shared_->socket.lock();
  if (!socket) return std::nullopt;
  return send_on(*socket, bytes, wait_for_gate);
}

std::optional<Result<void, ClientError>> MessageManager::send_on(
    DatagramSocket& socket, std::span<const std::uint8_t> bytes, bool wait_for_gate) const {
  RequestWaiters& waiters = *shared_->waiters;
  if (!(wait_for_gate ? waiters.try_begin_shared_send_briefly()
                      : waiters.try_begin_shared_send())) {
    return std::nullopt;
  }
  struct EndShared {
    RequestWaiters& w;
    ~EndShared() { w.end_shared_send(); }
  } end_shared{waiters};
  // A raw non-blocking send on the connected socket: it touches no state the actor uses. Other
  // callers' threads may send beside it: each datagram goes out whole.
  const int e = socket.send_now(bytes);
  if (e == 0) return Result<void, ClientError>();
  if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
  return Result<void, ClientError>(
      fail(ClientError(TransportError::io(std::error_code(e, std::system_category())))));
}

namespace {
/// How often a requester's thread that waits for its reply checks its runtime.
constexpr auto kRuntimeCheck = std::chrono::milliseconds(20);
/// How long past a request's deadline its thread waits for the actor's sweep to end it, beyond
/// one interval of the sweep, before it takes the actor for stopped.
constexpr auto kStalledActorSlack = std::chrono::milliseconds(250);

/// A blocking request whose send on the socket failed: the error, unless the request ended
/// meanwhile (its outcome stands then).
std::optional<ClientError> direct_send_failed(RequestWaiters& table, RequestWaiter& waiter,
                                              const ClientError& error) {
  OVIX_LOG_ERROR(log_targets::kMessageManager, "Failed to send frame: {}", error);
  if (table.remove(waiter)) return error;
  return std::nullopt;
}

/// Hands a blocking request to the actor to send, waiting for room in its queue until
/// `deadline` at most: the error that ends the request when it could not, unless the request
/// ended meanwhile.
std::optional<ClientError> queue_for_actor(CommandSender& commands, RequestWaiters& table,
                                           RequestWaiter& waiter,
                                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const auto room = std::max(deadline - Clock::now(), Clock::duration::zero());
  auto queued = commands.send_for(MessageCommand{MessageCommand::SendWaiting{waiter.seq}}, room);
  if (queued || !table.remove(waiter)) return std::nullopt;
  return queued.error().code == base::channel::ChannelErrc::Closed
             ? ClientError::disconnected()
             : ClientError::operation_timeout();
}

/// Sleeps until the sent blocking request `waiter` is answered or ended; whenever the reader
/// role is handed to its thread meanwhile (and it has a socket), `read_socket` reads the
/// socket. Ends the request itself when `rt` stops, or at `limit` (the actor no longer runs).
template <class ReadSocket>
Result<void, ClientError> await_answer(RequestWaiter& waiter, RequestWaiters& table,
                                       MessageStats& stats, bool has_socket,
                                       std::chrono::steady_clock::time_point limit,
                                       const Runtime& rt, const ReadSocket& read_socket) {
  using Clock = std::chrono::steady_clock;
  while (!waiter.wait_until(std::min(limit, deadline_after(Clock::now(), kRuntimeCheck)))) {
    if (has_socket && waiter.lead.exchange(false, std::memory_order_acq_rel)) {
      read_socket();
      continue;
    }
    if (rt.is_shut_down()) {
      if (table.remove(waiter)) return fail(ClientError::disconnected());
    } else if (Clock::now() >= limit) {
      if (table.remove(waiter)) {
        // The actor did not end it at its deadline (it no longer runs): counted here, unless
        // the actor had taken it as expired already.
        if (waiter.retransmitted && !waiter.expiring) {
          record_request_timeout(stats, Clock::now() - waiter.first_sent, waiter.session_id,
                                 waiter.seq);
        }
        return fail(ClientError::operation_timeout());
      }
    }
  }
  if (waiter.error) return fail(*waiter.error);
  return {};
}
}  // namespace

Result<core::FrameView, ClientError> MessageManager::request_blocking(const core::Frame& frame,
                                                                      RequestWaiter& waiter,
                                                                      const Runtime& rt) const {
  using Clock = std::chrono::steady_clock;
  if (rt.is_shut_down()) return fail(ClientError::disconnected());
  Shared& shared = *shared_;
  auto encoded = encode_request(frame, next_sequence(), shared.config.retry_enabled, waiter);
  if (!encoded) return fail(std::move(encoded.error()));
  shared.stats->requests.fetch_add(1, std::memory_order_relaxed);
  // Registered before it is sent: the reply may come before the send returns.
  waiter.thread_waits = true;
  if (!shared.waiters->add(waiter)) return fail(ClientError::disconnected());
  const auto deadline = waiter.deadline;  // written by `add` on this thread; read-only later
  // Held for the whole request: the socket's descriptor stays open while this thread uses it.
  const std::shared_ptr<DatagramSocket> socket = shared.socket.lock();
  // The thread takes the reader role before it sends, when nobody holds it, so that the reply
  // finds it reading; else the role may be handed to it while it waits. Whichever way it
  // returns, a role it holds is handed on.
  struct HandOnTheRole {
    const MessageManager& m;
    DatagramSocket* socket;
    RequestWaiter& w;
    bool held;
    ~HandOnTheRole() {
      if ((w.lead.exchange(false, std::memory_order_acq_rel) || held) && socket != nullptr) {
        m.leave_read_role(*socket, &w);
      }
    }
  } role{*this, socket.get(), waiter, socket && take_read_role(*socket)};

  const std::span<const std::uint8_t> bytes(waiter.request.data(), waiter.request_size);
  std::optional<Clock::time_point> sent_at;  // when it went out from this thread
  // Another requester's send is one system call: waiting for it spares the hand-over to the
  // actor and back.
  if (auto sent = socket ? send_on(*socket, bytes, true) : std::nullopt) {
    if (*sent) {
      sent_at = Clock::now();
    } else if (auto failed = direct_send_failed(*shared.waiters, waiter, sent->error())) {
      return fail(std::move(*failed));
    }
  } else if (auto failed = queue_for_actor(shared.commands, *shared.waiters, waiter, deadline)) {
    return fail(std::move(*failed));
  }

  // The actor's sweep ends the request at its deadline; the caller's own limit, a little
  // later, only guards against an actor that no longer runs.
  const auto limit =
      deadline_after(deadline, std::chrono::milliseconds(shared.config.retry_check_interval_ms) +
                                   kStalledActorSlack);
  // The thread reads the reply itself when it holds the reader role, sparing the hand-over
  // from the receive loop; else it sleeps until the reader completes its waiter or hands it
  // the role.
  OwnRead read = OwnRead::NotRead;
  const auto read_socket = [&] { read = read_replies(*socket, waiter, limit, rt); };
  if (std::exchange(role.held, false)) read_socket();  // the read hands the role on
  auto answered = await_answer(waiter, *shared.waiters, *shared.stats, socket != nullptr, limit, rt,
                               read_socket);
  if (!answered) return fail(std::move(answered.error()));
  // The round trips that the reading requesters saw decide whether the next ones watch.
  if (sent_at && (read == OwnRead::Slept || read == OwnRead::Watched)) {
    shared.waiters->note_round_trip(Clock::now() - *sent_at, read == OwnRead::Watched);
  }
  return decoded_reply(waiter);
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

void MessageManager::leave_read_role(DatagramSocket& socket, const RequestWaiter* self,
                                     std::span<const std::span<const std::uint8_t>> for_loop,
                                     bool to_loop) const {
  if (!to_loop && for_loop.empty() && shared_->waiters->hand_read_on(self)) return;
  // Given back, the loop's watch looks at the socket at once: whatever the readers left there
  // reaches the loop, after the datagrams this one took out for it.
  socket.give_read_role_back(for_loop);
}

bool MessageManager::take_read_role(DatagramSocket& socket) const {
  // Without the table's wake descriptor a reader could not learn that its request ended.
  // The receive loop's watch of the socket is off while the role is a requester's: the
  // datagrams its thread takes wake no other thread.
  return shared_->waiters->wake_descriptor() >= 0 && socket.take_read_role();
}

namespace {
/// The datagrams that one receive takes out of the socket together, up to `kSize`, each in a
/// buffer of its own.
struct ReceiveBatch {
  static constexpr std::size_t kSize = DatagramSocket::kMostKept;
  static_assert(DatagramSocket::kMaxKept >= core::kMaxFrameSize);

  ReceiveBatch() {
    for (std::size_t i = 0; i < kSize; ++i) {
      vectors[i] = iovec{datagrams[i].data(), datagrams[i].size()};
      received[i].msg_hdr.msg_iov = &vectors[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  /// How many it took out of `fd` without waiting; below 0 with `errno` on an error.
  int receive(int fd) { return ::recvmmsg(fd, received.data(), kSize, MSG_DONTWAIT, nullptr); }
  std::span<const std::uint8_t> datagram(int i) const {
    const auto at = static_cast<std::size_t>(i);
    return {datagrams[at].data(), received[at].msg_len};
  }

  std::array<std::array<std::uint8_t, core::kMaxFrameSize>, kSize> datagrams;
  std::array<iovec, kSize> vectors;
  std::array<mmsghdr, kSize> received{};
};

using LoopDatagrams = std::array<std::span<const std::uint8_t>, ReceiveBatch::kSize>;

/// What a reader does after a look at the socket: receive, look again, or hand the role back
/// to the receive loop.
enum class Look : std::uint8_t { Receive, Again, ToLoop };

/// One look at the socket (`fds[0]`) and the table's wake descriptor (`fds[1]`): without
/// waiting while `watching`, else for `left`, a slice at most.
Look look_at_socket(std::array<pollfd, 2>& fds, bool watching,
                    std::chrono::steady_clock::duration left, RequestWaiters& waiters,
                    const Runtime& rt) {
  const int ready = ::poll(fds.data(), fds.size(), watching ? 0 : poll_timeout_ms(left));
  if (watching && ready == 0) return Look::Again;
  if (ready < 0 && errno == EINTR) return Look::Again;
  if (ready < 0) return Look::ToLoop;
  if (ready == 0) return rt.is_shut_down() ? Look::ToLoop : Look::Again;
  if (fds[1].revents != 0) {
    waiters.clear_wake();  // another thread ended a reading waiter: this one, or an earlier
    return Look::Again;
  }
  // A pending error is taken by the receive (a refusal is skipped there, as the loop skips
  // it: left in the socket it would keep the socket ready for every reader).
  if ((fds[0].revents & (POLLIN | POLLERR)) == 0) return Look::ToLoop;  // hung up or closed
  return Look::Receive;
}

/// Hands the replies of requests that wait, among the first `n` datagrams of `batch`, over to
/// their waiters. Anything else (stream data, a reply nobody waits for, a datagram that does
/// not decode) is the receive loop's, and so is everything after it: those go into
/// `for_loop`, in their order. How many did.
std::size_t hand_over_replies(const ReceiveBatch& batch, int n, RequestWaiters& waiters,
                              const RequestWaiter& reader, LoopDatagrams& for_loop) {
  std::size_t kept = 0;
  for (int i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> got = batch.datagram(i);
    if (got.empty()) continue;  // nothing to hand over (the receive loop skips it too)
    if (auto h = core::Header::decode(got);
        kept == 0 && h && is_reply_type(h->msg_type) && waiters.complete(h->seq, got, &reader)) {
      continue;
    }
    for_loop[kept++] = got;
  }
  return kept;
}
}  // namespace

MessageManager::OwnRead MessageManager::read_replies(DatagramSocket& socket, RequestWaiter& waiter,
                                                     std::chrono::steady_clock::time_point limit,
                                                     const Runtime& rt) const {
  using Clock = std::chrono::steady_clock;
  RequestWaiters& waiters = *shared_->waiters;
  // The datagrams waiting in the socket are taken out together; those that are the loop's are
  // kept for it whole.
  ReceiveBatch batch;
  LoopDatagrams for_loop;
  // The role is this thread's until `end_read` hands it on: to the thread of another blocking
  // request that waits (it reads their replies as they come), or back to the receive loop,
  // with the datagrams this thread took out for it, if any; to the loop too when the socket
  // says something that the loop reports (an error), or when the runtime is gone.
  struct EndRead {
    const MessageManager& m;
    DatagramSocket& socket;
    const RequestWaiter& w;
    std::span<const std::span<const std::uint8_t>> for_loop{};
    bool to_loop = false;
    ~EndRead() { m.leave_read_role(socket, &w, for_loop, to_loop); }
  } end_read{*this, socket, waiter};
  if (!waiters.set_reading(waiter, true)) return OwnRead::NotRead;  // answered already

  std::array<pollfd, 2> fds{pollfd{socket.native_handle(), POLLIN, 0},
                            pollfd{waiters.wake_descriptor(), POLLIN, 0}};
  // A reply over loopback or a near network can be back within tens of microseconds: when
  // the table says it pays, the thread looks at the socket that long without sleeping, so
  // that it, not the receive loop's worker, which has to be woken first, takes the reply out.
  // Not while other requesters wait as well: their replies come in between, and a thread that
  // keeps its CPU to watch takes it from theirs on a busy machine.
  const bool shared_read = waiters.size() > 1;
  const auto watch = shared_read ? Clock::duration::zero() : waiters.watch_time();
  const auto watch_until = Clock::now() + watch;
  // A receive that filled the whole batch may have left more in the socket.
  bool more_waiting = false;
  // Once answered, the replies of others that are in the socket already are taken out before
  // the role goes on, while others wait (one batch more at most): the next reader need not
  // be woken for them.
  bool took_after_answer = false;
  for (;;) {
    if (waiter.state.load(std::memory_order_acquire) == RequestWaiter::kDone) {
      if (!more_waiting || !shared_read || took_after_answer) break;
      took_after_answer = true;
    }
    const auto now = Clock::now();
    const auto left = limit - now;
    if (left <= Clock::duration::zero()) break;
    if (!more_waiting) {
      const Look look = look_at_socket(fds, now < watch_until, left, waiters, rt);
      if (look == Look::Again) continue;
      if (look == Look::ToLoop) {
        end_read.to_loop = true;  // the receive loop reports it
        break;
      }
    }
    more_waiting = false;
    const int n = batch.receive(fds[0].fd);
    if (n < 0) {
      // A refusal after a stray ICMP error only says that the device may be silent, as the
      // receive loop takes it too.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
        continue;
      end_read.to_loop = true;  // the receive loop reports it
      break;
    }
    // The role goes back to the loop with its datagrams, which it takes in their order before
    // the rest of the socket, and this thread sleeps on its waiter.
    if (const std::size_t kept = hand_over_replies(batch, n, waiters, waiter, for_loop);
        kept != 0) {
      end_read.for_loop = std::span<const std::span<const std::uint8_t>>(for_loop.data(), kept);
      break;
    }
    more_waiting = static_cast<std::size_t>(n) == ReceiveBatch::kSize;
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
  if (!tx.send(MessageCommand{MessageCommand::Shutdown{}}))
    return fail(ClientError::disconnected());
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
