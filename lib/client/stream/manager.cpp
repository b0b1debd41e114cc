/*
 * Opens a session's streams with request frames, sends published data on them and cancels them,
 * with `StreamState` shared by all of it. Its table maps a stream id to the node, the count of
 * users and a weak sender, and is read and changed with the state's lock held, which
 * `cancel_streams` and `cancel_stream` leave to their caller. `subscribe` and `open_publisher` add
 * entries once the device has answered. `publish` tries the socket directly and falls back to
 * `publish_async`. Released ids travel through a queue to a task that cancels them in batches.
 */
#include "client/stream/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <variant>

#include "base/log/log.hpp"
#include "client/compact_fields.hpp"
#include "client/log_targets.hpp"
#include "client/message/fragment.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "core/payload.hpp"

namespace ovix::client {
namespace {

using Clock = std::chrono::steady_clock;
using CancelDone = base::channel::QueueSender<char>;

/// A stream-control request frame: type, the session, the stream's node and the compact
/// payload.
Result<core::ShortFrame, ClientError> control_frame(core::MsgType type, std::uint32_t session,
                                                    std::uint16_t node,
                                                    std::span<const std::uint8_t> payload) {
  // A payload the short frame cannot take comes back as a protocol error, so the callers return
  // before anything goes to the device.
  core::ShortFrame frame;
  frame.header.msg_type = type;
  frame.header.session_id = session;
  frame.header.target_id = node;
  if (auto ok = frame.set_payload(payload); !ok) {
    return fail(ClientError::protocol(std::string(core::to_string(ok.error()))));
  }
  return frame;
}

/// Checks a SUB or PUB reply and returns the stream id it names.
Result<std::uint16_t, ClientError> stream_reply(const core::Frame& reply, core::MsgType expected,
                                                std::string_view what) {
  // The type is checked first, since the bytes that follow are read in the layout of the expected
  // reply. A non-zero status is printed as signed: the bits 0xFFFF show as -1.
  if (reply.header.msg_type != expected) {
    return fail(ClientError::protocol(fmt::format("Unexpected response type: 0x{:02X}",
                                                  static_cast<int>(reply.header.msg_type))));
  }
  auto prefix = core::read_reply_prefix(reply.payload());
  if (!prefix) return fail(ClientError::protocol(std::string(core::to_string(prefix.error()))));
  if (prefix->status != 0) {
    return fail(ClientError::protocol(
        fmt::format("{} failed: status_code={}", what, static_cast<std::int16_t>(prefix->status))));
  }
  // The id is the second of three fields. The other two are read only to prove the payload
  // complete: a reply cut off after the id is refused too.
  internal::CompactReader r(reply.payload().subspan(core::kReplyPrefixSize));
  auto first = r.read<std::uint16_t>();
  auto id = r.read<std::uint16_t>();
  auto third = r.read<std::uint16_t>();
  if (!first || !id || !third) {
    return fail(
        ClientError::protocol(std::string(core::to_string(core::FrameError::DeserializeError))));
  }
  return *id;
}

/// Cancels `ids` with the lock held by the caller and logs each failure at warn level under
/// `target`.
asio::awaitable<void> cancel_and_log(StreamState& state, std::vector<std::uint16_t> ids,
                                     Clock::time_point until, std::string_view target) {
  // `cancel_streams` gives one result per id in the same order, which is why `done[i]` belongs to
  // `ids[i]`. `ids` is held by value, so the span made from it stays valid across the wait.
  auto done = co_await cancel_streams(state, ids, until);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!done[i]) {
      OVIX_LOG_WARN(target, "Failed to cancel stream {}: {}", ids[i], done[i].error());
    }
  }
}

// Serves the release queue until the stop token fires or a receive fails. It owns a share of the
// state, so the table and the lock outlive whoever started it.
asio::awaitable<void> run_stream_cancel_task(CancelReceiver receiver,
                                             std::shared_ptr<StreamState> state,
                                             base::channel::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // On the task's own strand (`spawn_joinable`).
    auto next =
        co_await (receiver.async_recv(asio::use_awaitable) || stop.async_wait(asio::use_awaitable));
    // Index 1 is the stop token, index 0 the queue: they follow the order of the operands of `||`
    // above.
    if (next.index() == 1) co_return;
    auto& id = std::get<0>(next);
    if (!id) co_return;
    // Every release queued by now is cancelled together: the handles of a command that stops
    // go at once, and their cancels need not wait one after another.
    std::vector<std::uint16_t> ids{*id};
    while (auto more = receiver.try_recv()) ids.push_back(*more);
    // Taken after the queue is drained: ids that arrive during this wait go into the next round.
    // The guard ends with each round, so a `subscribe` can get the lock between two batches.
    co_await state->lock.lock();
    AsyncLockGuard guard(state->lock);
    // The bound is read once the lock is held, so a stop that came during the wait for it still
    // counts. With a limit of 800 ms and the lock won 300 ms after the stop, the batch has 500 ms
    // left; without a stop the bound is `time_point::max()`.
    co_await cancel_and_log(*state, std::move(ids), bounded_by_stop(Clock::time_point::max()),
                            log_targets::kStream);
  }
}

}  // namespace

std::shared_ptr<StreamManager> StreamManager::create(asio::any_io_executor executor,
                                                     std::uint32_t session_id,
                                                     MessageManager messages) {
  auto state = std::make_shared<StreamState>(messages.command_sender(), session_id, messages);
  auto [tx, rx] = base::channel::make_queue<std::uint16_t>(kCancelChannelCapacity);
  base::channel::CancellationToken stop;
  // The task gets the receiving end and a copy of the token; the manager keeps the sending end,
  // the token and the handle, and so can end the task and wait for it.
  JoinHandle task =
      spawn_joinable(std::move(executor), run_stream_cancel_task(std::move(rx), state, stop));
  return std::shared_ptr<StreamManager>(
      new StreamManager(std::move(state), std::move(tx), std::move(stop), std::move(task)));
}

asio::awaitable<Result<std::pair<std::uint16_t, StreamReceiver>, ClientError>>
StreamManager::subscribe(std::string path, std::uint16_t resource_id, std::uint16_t node_id) {
  // The local share keeps the state alive over every suspension, even if the manager goes away
  // meanwhile. The manager itself must live until the coroutine first runs, because `state_` is
  // read only then.
  auto state = state_;
  // Held from the search to the insertion, the device's reply included. Otherwise two calls for
  // the same resource could both find no entry and both send a SUB.
  co_await state->lock.lock();
  AsyncLockGuard guard(state->lock);

  for (auto& [id, entry] : state->table) {
    if (entry.inactive || entry.resource_id != resource_id || entry.node_id != node_id) continue;
    // The strong sender was moved to the actor at registration, so a failed upgrade means the
    // channel is gone. The count is raised only after the upgrade: a refused join leaves it
    // unchanged.
    auto sender = entry.sender.upgrade();
    if (!sender) co_return fail(ClientError::disconnected());
    ++entry.ref_count;
    StreamReceiver receiver = sender->subscribe();
    OVIX_LOG_DEBUG(log_targets::kStreamManager,
                   "Joining existing active stream for {} (resource_id={}, stream_id={}, "
                   "ref_count={}) without wire SUB",
                   path, resource_id, id, entry.ref_count);
    co_return std::pair{id, std::move(receiver)};
  }

  // The counter is shared by the SUB, PUB and CANCEL requests. The value sent has 16 bits, so
  // 65535 is followed by 0.
  const std::uint16_t seq = state->request_sequence.fetch_add(1);
  std::array<std::uint8_t, 32> payload;
  internal::CompactWriter w(payload);
  w.write(std::uint8_t{1}).write(seq).write(resource_id).write(std::uint16_t{100});
  auto frame = control_frame(core::MsgType::SUB, state->session_id, node_id, w.written());
  if (!frame) co_return fail(frame.error());
  auto reply = co_await state->messages.request(*frame);
  if (!reply) co_return fail(reply.error());
  auto id = stream_reply(*reply, core::MsgType::SUB_RESP, "SUB");
  if (!id) co_return fail(id.error());

  auto [sender, receiver] = base::channel::make_broadcast<StreamBytes>(kStreamChannelCapacity);
  auto weak = sender.downgrade();
  // The actor receives the strong sender and the table keeps only a weak one, so the table alone
  // does not hold the channel open. The entry is added after the command was accepted: a stream
  // the actor was never told of cannot be joined.
  MessageCommand command{MessageCommand::RegisterStream{*id, std::move(sender)}};
  auto registered = co_await state->actor.async_send(std::move(command), asio::use_awaitable);
  if (!registered) co_return fail(ClientError::disconnected());
  // Assigns rather than only inserts: a cancelled entry stays in the table as inactive, and the
  // device may hand out its id again. A plain insert would then leave the new stream marked
  // inactive.
  state->table.insert_or_assign(*id, StreamEntry{std::move(weak), 1, resource_id, node_id, false});
  OVIX_LOG_DEBUG(log_targets::kStreamManager, "Subscribed to {} (resource_id={}, stream_id={})",
                 path, resource_id, *id);
  co_return std::pair{*id, std::move(receiver)};
}

asio::awaitable<Result<std::uint16_t, ClientError>> StreamManager::open_publisher(
    std::string path, std::uint16_t resource_id, std::uint16_t node_id) {
  // Unlike `subscribe`, this does not look for an entry to share: each call sends its own PUB and
  // starts with a count of one.
  auto state = state_;
  co_await state->lock.lock();
  AsyncLockGuard guard(state->lock);
  const std::uint16_t seq = state->request_sequence.fetch_add(1);
  std::array<std::uint8_t, 32> payload;
  internal::CompactWriter w(payload);
  // The order and the types of these writes are the request's layout. The fourth field is the node
  // here, where SUB writes a constant.
  w.write(std::uint8_t{1}).write(seq).write(resource_id).write(node_id);
  auto frame = control_frame(core::MsgType::PUB, state->session_id, node_id, w.written());
  if (!frame) co_return fail(frame.error());
  auto reply = co_await state->messages.request(*frame);
  if (!reply) co_return fail(reply.error());
  auto id = stream_reply(*reply, core::MsgType::PUB_RESP, "PUB");
  if (!id) co_return fail(id.error());
  // A publisher entry's channel is dead from the start, so nothing can join it.
  auto dead = base::channel::make_broadcast<StreamBytes>(1).first.downgrade();
  // `publish` needs this entry to learn which node the data goes to, and the cancel path needs its
  // count; without it both would treat the stream as unknown.
  state->table.insert_or_assign(*id, StreamEntry{std::move(dead), 1, 0, node_id, false});
  OVIX_LOG_DEBUG(log_targets::kStreamManager, "Publishing to {} (resource_id={}, stream_id={})",
                 path, resource_id, *id);
  co_return *id;
}

Result<std::size_t, ClientError> write_stream_data_frame(
    const MessageManager& messages, std::uint32_t session_id, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data,
    std::span<std::uint8_t> out) {
  core::Frame frame;
  frame.header.msg_type = core::MsgType::STREAM_DATA;
  frame.header.session_id = session_id;
  frame.header.target_id = node_id;
  std::array<std::uint8_t, core::kStreamPrefixSize> prefix;
  // The prefix must go in first: `set_payload` begins the payload and `append_payload` puts the
  // data behind it.
  core::write_stream_prefix(core::StreamPrefix{stream_id, timestamp}, prefix);
  if (auto ok = frame.set_payload(prefix); !ok) {
    return fail(ClientError::protocol(fmt::format("Set payload failed: {}", ok.error())));
  }
  if (auto ok = frame.append_payload(data); !ok) {
    return fail(ClientError::protocol(fmt::format("Append payload failed: {}", ok.error())));
  }
  // Drawn only once the payload is known to fit, so data that is too large uses up no sequence
  // number. The result is the encoded length; the rest of `out` is not part of the frame.
  frame.header.seq = messages.next_sequence();
  auto n = frame.encode(out);
  if (!n)
    return fail(
        ClientError::protocol(fmt::format("Encode failed: {}", core::debug_name(n.error()))));
  return *n;
}

Result<std::vector<std::uint8_t>, ClientError> build_stream_data_frame(
    const MessageManager& messages, std::uint32_t session_id, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data) {
  // Sized for the largest frame because the length is known only after encoding, then cut to the
  // bytes written.
  std::vector<std::uint8_t> out(core::kMaxFrameSize);
  auto n = write_stream_data_frame(messages, session_id, node_id, stream_id, timestamp, data, out);
  if (!n) return fail(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<void, ClientError> StreamManager::publish(std::uint16_t stream_id,
                                                 std::span<const std::uint8_t> data) {
  Runtime* here = Runtime::current();
  // `publish` blocks its thread. On a single-threaded runtime that is the very thread that would
  // have to drive the send, and the wait could not end. Outside a runtime `here` is null and the
  // fallback runtime is used.
  if (here != nullptr && !here->multi_threaded()) {
    return fail(ClientError::current_thread_runtime_not_supported());
  }
  std::optional<std::vector<std::uint8_t>> encoded;
  auto& state = *state_;
  if (data.size() <= kMaxWholeStreamMessage) {
    auto socket = state.messages.socket().lock();
    // Only tries the lock, which may be held for a whole round trip to the device. If it is taken,
    // or the socket is gone, the message goes the slower way below, where waiting for the lock is
    // a coroutine's business.
    if (socket && state.lock.try_lock()) {
      std::optional<StreamEntry> entry;
      // The entry is copied so that the lock can be released before the frame is built and sent.
      // An id that is not found ends the call here, with no second look on the slower way.
      if (auto it = state.table.find(stream_id); it != state.table.end()) entry = it->second;
      state.lock.unlock();
      if (!entry) return fail(ClientError::protocol(fmt::format("Stream {} not found", stream_id)));
      // Built on the stack: a frame that goes straight out costs no allocation.
      std::array<std::uint8_t, core::kMaxFrameSize> frame;
      auto n = write_stream_data_frame(state.messages, state.session_id, entry->node_id, stream_id,
                                       unix_time_us(), data, frame);
      if (!n) return fail(n.error());
      const std::span<const std::uint8_t> bytes(frame.data(), *n);
      // Straight on the socket unless the socket is full or another send stays in flight
      // beyond a few yields (one system call as a rule: waiting for it spares the hand-over
      // to the actor, with its copies of the message).
      if (auto sent = state.messages.try_send_direct(bytes, true)) return *sent;
      // The frame that did not go out is kept with the sequence number and timestamp it already
      // has, so the slower way sends these same bytes instead of numbering the message twice.
      encoded.emplace(bytes.begin(), bytes.end());
    }
  }
  state.messages.note_publish_handed_over();
  Runtime& rt = here != nullptr ? *here : fallback_runtime();
  // The coroutine owns its data and does not depend on the caller's buffer, even when `block_on`
  // is left by an exception.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  try {
    return block_on(rt, publish_async(stream_id, std::move(copy), std::move(encoded)));
  } catch (const RuntimeStopped&) {
    // A runtime that stops during the wait is reported like a lost connection, so the caller gets
    // a result and not this exception.
    return fail(ClientError::disconnected());
  }
}

asio::awaitable<Result<void, ClientError>> StreamManager::publish_async(
    std::uint16_t stream_id, std::vector<std::uint8_t> data,
    std::optional<std::vector<std::uint8_t>> encoded) {
  auto state = state_;
  // A frame built by `publish` already names its node, so neither the table nor the lock is
  // needed.
  if (encoded) co_return co_await state->messages.send(std::move(*encoded));
  std::optional<StreamEntry> entry;
  {
    // The inner block ends the guard before anything is sent: a slow send does not keep
    // `subscribe` or a cancel waiting.
    co_await state->lock.lock();
    AsyncLockGuard guard(state->lock);
    if (auto it = state->table.find(stream_id); it != state->table.end()) entry = it->second;
  }
  if (!entry) co_return fail(ClientError::protocol(fmt::format("Stream {} not found", stream_id)));
  const std::uint64_t timestamp = unix_time_us();
  // The same limit as in `publish`: data of exactly this size, or empty data, still goes as one
  // frame, and one byte more is split.
  if (data.size() <= kMaxWholeStreamMessage) {
    auto bytes = build_stream_data_frame(state->messages, state->session_id, entry->node_id,
                                         stream_id, timestamp, data);
    if (!bytes) co_return fail(bytes.error());
    co_return co_await state->messages.send(std::move(*bytes));
  }
  // One base sequence number and one timestamp serve the whole message; they are taken once and
  // handed to the split, not drawn per fragment.
  const std::uint32_t base = state->messages.next_sequence();
  auto fragments = fragment_message(kFragmentDataSize, state->session_id, base, entry->node_id,
                                    stream_id, timestamp, data);
  if (!fragments) {
    co_return fail(ClientError::protocol(
        fmt::format("Fragmentation failed: {}", to_string(fragments.error()))));
  }
  OVIX_LOG_DEBUG(log_targets::kStreamManager, "Sending {} fragments for stream_id={}, data_len={}",
                 fragments->size(), stream_id, data.size());
  // Each send is awaited before the next, which hands the fragments over in order. The first
  // failure ends the message, and fragments already sent are not taken back.
  for (auto& fragment : *fragments) {
    auto sent = co_await state->messages.send(std::move(fragment));
    if (!sent) co_return fail(sent.error());
  }
  co_return Result<void, ClientError>();
}

namespace {

/// The outcome of one CANCEL request sent as part of a batch.
struct WireCancel {
  std::size_t index = 0;  ///< of the id in the batch
  std::uint16_t stream_id = 0;
  core::ShortFrame frame;
  // Starts as a failure, so a request whose answer was never written counts as disconnected and
  // not as cancelled.
  Result<core::Frame, ClientError> reply = fail(ClientError::disconnected());
};

/// Sends the requests of `wires` at once and waits until every one has its reply or has
/// failed (at `until` at the latest).
asio::awaitable<void> request_all(const MessageManager& messages,
                                  std::shared_ptr<std::vector<WireCancel>> wires,
                                  Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  // One slot per request: each `try_send` below finds room, whatever the order in which they end.
  // The caller has already returned for an empty batch.
  auto [done_tx, done_rx] = base::channel::make_queue<char>(wires->size());
  for (std::size_t i = 0; i < wires->size(); ++i) {
    // The lambda captures nothing and takes copies as parameters, because these live in the
    // coroutine's own frame, while captures would die with the temporary lambda. Sharing `wires`
    // keeps the vector alive for a request that outlasts the waiter.
    asio::co_spawn(
        executor,
        [](MessageManager messages, std::shared_ptr<std::vector<WireCancel>> wires, std::size_t i,
           Clock::time_point until, CancelDone done) -> asio::awaitable<void> {
          // This reference is held across the request, so the vector must not grow once the first
          // coroutine is spawned.
          WireCancel& wire = (*wires)[i];
          try {
            wire.reply = co_await messages.request(wire.frame, until);
          } catch (const std::exception& e) {
            // An exception becomes this request's result, and the signal after it is still sent.
            // Otherwise the loop below would wait for one signal too many.
            wire.reply = fail(ClientError::protocol(e.what()));
          }
          (void)done.try_send(0);
        }(messages, wires, i, until, done_tx),
        asio::detached);
  }
  // Counts signals without regard to whose they are. As the requests run side by side, the wait
  // lasts as long as the slowest one, not the sum of them all.
  for (std::size_t i = 0; i < wires->size(); ++i) {
    if (!co_await done_rx.async_recv(asio::use_awaitable)) break;
  }
}

}  // namespace

asio::awaitable<std::vector<Result<void, ClientError>>> cancel_streams(
    StreamState& state, std::span<const std::uint16_t> ids, Clock::time_point until) {
  // Each result starts as success, and ids that are skipped keep it: unknown, already inactive,
  // repeated or still in use by others.
  std::vector<Result<void, ClientError>> results(ids.size());
  auto wires = std::make_shared<std::vector<WireCancel>>();
  std::vector<std::uint16_t> on_the_wire;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint16_t stream_id = ids[i];
    auto it = state.table.find(stream_id);
    // Entries turn inactive only after the replies, so an id repeated within the batch has to be
    // caught here. With ids 7, 7, 7 and a count of 2, the first lowers the count to 1, the second
    // sends the CANCEL and the third is skipped.
    const bool pending =
        std::find(on_the_wire.begin(), on_the_wire.end(), stream_id) != on_the_wire.end();
    if (it == state.table.end() || it->second.inactive || pending) {
      OVIX_LOG_DEBUG(log_targets::kStreamManager, "Stream {} not active, skip cancel", stream_id);
      continue;
    }
    // Someone else still uses the stream, so one user is taken off and the device hears nothing.
    // The CANCEL goes out only for a count of one.
    if (it->second.ref_count >= 2) {
      --it->second.ref_count;
      OVIX_LOG_DEBUG(log_targets::kStreamManager,
                     "Stream {} ref_count decreased to {}, skip cancel", stream_id,
                     it->second.ref_count);
      continue;
    }
    const std::uint16_t seq = state.request_sequence.fetch_add(1);
    std::array<std::uint8_t, 32> payload;
    internal::CompactWriter w(payload);
    w.write(std::uint8_t{1}).write(seq).write(stream_id);
    auto frame =
        control_frame(core::MsgType::CANCEL, state.session_id, it->second.node_id, w.written());
    if (!frame) {
      // Only this id fails; the rest of the batch is still sent.
      results[i] = fail(frame.error());
      continue;
    }
    on_the_wire.push_back(stream_id);
    wires->push_back(WireCancel{i, stream_id, std::move(*frame)});
  }
  if (wires->empty()) co_return results;

  // The caller's lock stays held during this wait, so `until` also limits how long a silent device
  // can keep others from the table.
  co_await request_all(state.messages, wires, until);

  for (WireCancel& wire : *wires) {
    auto& result = results[wire.index];
    if (!wire.reply) {
      // The entry stays active with its count after a failed request or an unreadable reply, so a
      // later cancel sends the request again.
      result = fail(std::move(wire.reply.error()));
      continue;
    }
    const core::Frame& reply = *wire.reply;
    if (reply.header.msg_type != core::MsgType::CANCEL_RESP) {
      result = fail(ClientError::protocol(fmt::format("Unexpected response type: 0x{:02X}",
                                                      static_cast<int>(reply.header.msg_type))));
      continue;
    }
    auto prefix = core::read_reply_prefix(reply.payload());
    if (!prefix) {
      result = fail(ClientError::protocol(std::string(core::to_string(prefix.error()))));
      continue;
    }
    // A refusal is still an answer: it is logged here, the stream is dropped on this side all the
    // same and its result remains a success, so `cancel_and_log` does not warn a second time.
    if (prefix->status != 0) {
      OVIX_LOG_WARN(log_targets::kStreamManager, "Cancel stream {} failed: status_code={}",
                    wire.stream_id, static_cast<std::int16_t>(prefix->status));
    }
    MessageCommand command{MessageCommand::UnregisterStream{wire.stream_id}};
    (void)co_await state.actor.async_send(std::move(command), asio::use_awaitable);
    if (auto again = state.table.find(wire.stream_id); again != state.table.end()) {
      // Marked and not erased: `subscribe` passes over the entry, and a further cancel of the id
      // is skipped without a request.
      again->second.inactive = true;
    }
    OVIX_LOG_DEBUG(log_targets::kStreamManager, "Cancelled stream {}", wire.stream_id);
  }
  co_return results;
}

asio::awaitable<Result<void, ClientError>> cancel_stream(StreamState& state,
                                                         std::uint16_t stream_id) {
  // The array lives in the coroutine's frame, so the span over it holds through the wait. One id
  // gives exactly one result, which makes `front()` valid.
  const std::uint16_t ids[] = {stream_id};
  auto results = co_await cancel_streams(state, ids, Clock::time_point::max());
  co_return std::move(results.front());
}

asio::awaitable<Result<void, ClientError>> StreamManager::cancel_all(Clock::time_point until) {
  auto state = state_;
  // One bound covers both the wait for the lock and the replies. With `until` 800 ms away and the
  // lock won after 500 ms, the requests have 300 ms.
  if (!co_await state->lock.lock_until(until)) co_return fail(ClientError::operation_timeout());
  AsyncLockGuard guard(state->lock);
  std::vector<std::uint16_t> ids;
  for (const auto& [id, entry] : state->table) {
    if (!entry.inactive) ids.push_back(id);
  }
  if (ids.empty()) co_return Result<void, ClientError>();
  OVIX_LOG_DEBUG(log_targets::kStreamManager, "Cancelling {} active streams", ids.size());
  co_await cancel_and_log(*state, std::move(ids), until, log_targets::kStreamManager);
  // Success even if single cancels failed, since those are only logged. The one error this returns
  // is a lock not obtained in time.
  co_return Result<void, ClientError>();
}

asio::awaitable<void> send_stream_cancel(CancelSender sender, std::uint16_t stream_id) {
  // A failed send means the cancel task will not see this id; it is logged, as the coroutine
  // returns nothing that could carry the error.
  auto sent = co_await sender.async_send(stream_id, asio::use_awaitable);
  if (!sent) {
    OVIX_LOG_WARN(log_targets::kStream, "Failed to send cancel for stream {}: {}", stream_id,
                  base::channel::to_string(sent.error().code));
  }
}

base::channel::SendResult send_stream_cancel_blocking(CancelSender& sender,
                                                      std::uint16_t stream_id) {
  // For callers that cannot await. Unlike the coroutine above, it logs nothing and leaves a
  // failure to the caller.
  return sender.send(stream_id);
}

}  // namespace ovix::client
