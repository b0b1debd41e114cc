#include "client/message/manager.hpp"

#include <array>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/message/actor.hpp"
#include "client/transport/link.hpp"

namespace ovix::client {

using namespace asio::experimental::awaitable_operators;
using base::channel::make_oneshot;

struct MessageManager::Shared {
  Shared(CommandSender tx, MessageConfig c, std::shared_ptr<MessageStats> s, DatagramSocketRef r,
         JoinHandle a)
      : commands(std::move(tx)),
        config(c),
        stats(std::move(s)),
        socket(std::move(r)),
        actor(std::move(a)) {}
  // The last copy of the manager asks the actor to stop, without waiting.
  ~Shared() { (void)commands.try_send(MessageCommand{MessageCommand::Shutdown{}}); }

  CommandSender commands;
  MessageConfig config;
  std::shared_ptr<MessageStats> stats;
  DatagramSocketRef socket;
  JoinHandle actor;
  std::atomic<std::uint32_t> sequence{1};
};

MessageManager MessageManager::create(asio::any_io_executor executor,
                                      std::unique_ptr<Transport> transport, MessageConfig config,
                                      DatagramSocketRef socket) {
  auto [tx, rx] = base::channel::make_queue<MessageCommand>(
      static_cast<std::size_t>(config.channel_capacity));
  auto stats = std::make_shared<MessageStats>();
  JoinHandle actor =
      spawn_message_actor(executor, std::move(rx), std::move(transport), config, stats);
  return MessageManager(std::make_shared<Shared>(std::move(tx), config, std::move(stats),
                                                 std::move(socket), std::move(actor)));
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
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (config.request_timeout_ms >= static_cast<std::uint64_t>(room.count())) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + std::chrono::milliseconds(config.request_timeout_ms);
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
  return request_encoded(encode_numbered(frame, next_sequence()));
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request(
    const core::ShortFrame& frame) const {
  return request_encoded(encode_numbered(frame, next_sequence()));
}

asio::awaitable<Result<core::Frame, ClientError>> MessageManager::request_encoded(
    Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>, ClientError> encoded) const {
  if (!encoded) co_return fail(encoded.error());
  auto shared = shared_;
  auto [reply_tx, reply_rx] = make_oneshot<ReplyResult>();
  // Named, not a temporary of the co_await expression (GCC 12 destroys such temporaries twice).
  MessageCommand command{
      MessageCommand::Request{encoded->first, std::move(encoded->second), std::move(reply_tx)}};
  // The deadline covers the wait for room on the actor's channel too, so a stuck actor gives
  // a time-out, never a hang. A request that loses the race is not queued.
  asio::steady_timer timer(co_await asio::this_coro::executor, request_deadline(shared->config));
  auto sent = co_await (shared->commands.async_send(std::move(command), asio::use_awaitable) ||
                        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (sent.index() == 1) co_return fail(ClientError::operation_timeout());
  if (!std::get<0>(sent)) co_return fail(ClientError::disconnected());

  auto outcome = co_await (reply_rx.async_recv(asio::use_awaitable) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail(ClientError::operation_timeout());
  auto& received = std::get<0>(outcome);
  if (!received) co_return fail(ClientError::disconnected());
  if (!*received) co_return fail(received->error());
  auto frame = core::Frame::decode(**received);
  if (!frame) co_return fail(ClientError::protocol(fmt::format("Decode failed: {}", core::debug_name(frame.error()))));
  co_return std::move(*frame);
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
