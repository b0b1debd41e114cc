#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/channel/queue.hpp"
#include "base/result.hpp"
#include "client/async_mutex.hpp"
#include "client/error.hpp"
#include "client/join.hpp"
#include "client/message/manager.hpp"

namespace ovix::client {

/// Where released stream handles queue their stream id for cancellation.
using CancelSender = base::channel::QueueSender<std::uint16_t>;
using CancelReceiver = base::channel::QueueReceiver<std::uint16_t>;

/// Host messages up to this size go out as one STREAM_DATA frame; longer ones in fragments.
inline constexpr std::size_t kMaxWholeStreamMessage = 1400;
/// Room of a subscribed stream's broadcast channel.
inline constexpr std::size_t kStreamChannelCapacity = 1024;
/// Room of the cancel channel.
inline constexpr std::size_t kCancelChannelCapacity = 256;

/// One stream of the session, as the host knows it.
struct StreamEntry {
  base::channel::WeakBroadcastSender<StreamBytes> sender;
  std::uint32_t ref_count = 1;
  std::uint16_t resource_id = 0;  ///< 0 for a publisher entry
  std::uint16_t node_id = 0;
  bool inactive = false;
};

/// The streams of one connection, behind one asynchronous lock shared by the manager and its
/// cancel task. Opens and cancels hold the lock through their request and reply.
struct StreamState {
  AsyncMutex lock;
  std::unordered_map<std::uint16_t, StreamEntry> table;
  CommandSender actor;
  std::uint32_t session_id = 0;
  std::atomic<std::uint16_t> request_sequence{1};
  MessageManager messages;

  StreamState(CommandSender a, std::uint32_t s, MessageManager m)
      : actor(std::move(a)), session_id(s), messages(std::move(m)) {}
};

/// The host side of device streams of one session: SUB with shared joins, PUB, publishing in
/// one frame or in fragments, and CANCEL when the last local holder lets go.
class StreamManager {
 public:
  /// Builds the manager and starts its cancel task on `executor`. The task ends on
  /// `stop_cancel_task`, or once every cancel sender (the manager's own and the stream
  /// handles') is gone.
  static std::shared_ptr<StreamManager> create(asio::any_io_executor executor,
                                               std::uint32_t session_id, MessageManager messages);

  /// Opens (or joins) the stream of resource `resource_id` on node `node_id`; `path` is for
  /// log records. Returns the stream id and a new receiver.
  asio::awaitable<Result<std::pair<std::uint16_t, StreamReceiver>, ClientError>> subscribe(
      std::string path, std::uint16_t resource_id, std::uint16_t node_id);

  /// Opens a publishing stream on the resource and returns its stream id.
  asio::awaitable<Result<std::uint16_t, ClientError>> open_publisher(std::string path,
                                                                     std::uint16_t resource_id,
                                                                     std::uint16_t node_id);

  /// Publishes one message; blocks the calling thread. Small messages on UDP go straight out
  /// of this thread when the stream lock is free; everything else through the message actor.
  Result<void, ClientError> publish(std::uint16_t stream_id, std::span<const std::uint8_t> data);

  /// Publishes one message through the message actor. With `encoded` given, sends those bytes.
  asio::awaitable<Result<void, ClientError>> publish_async(
      std::uint16_t stream_id, std::vector<std::uint8_t> data,
      std::optional<std::vector<std::uint8_t>> encoded = std::nullopt);

  /// Cancels every active stream (joined streams are only released once each): their CANCEL
  /// requests go out together. Waits for the stream lock and the replies until `until` at the
  /// latest; a lock still held then fails with `OperationTimeout`, a missing reply is logged
  /// as that stream's failure.
  asio::awaitable<Result<void, ClientError>> cancel_all(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  /// A new sender on the cancel channel, for a stream handle.
  CancelSender cancel_sender() const { return cancel_; }
  const std::shared_ptr<StreamState>& state() const { return state_; }
  /// Tells the cancel task to end (its connection is going); releases queued later are
  /// refused as closed.
  void stop_cancel_task() const { stop_.cancel(); }
  /// The end of the cancel task.
  const JoinHandle& cancel_task() const { return cancel_task_; }

 private:
  StreamManager(std::shared_ptr<StreamState> state, CancelSender cancel,
                base::channel::CancellationToken stop, JoinHandle task)
      : state_(std::move(state)),
        cancel_(std::move(cancel)),
        stop_(std::move(stop)),
        cancel_task_(std::move(task)) {}

  std::shared_ptr<StreamState> state_;
  CancelSender cancel_;
  base::channel::CancellationToken stop_;
  JoinHandle cancel_task_;
};

/// Cancels stream `stream_id` with the state's lock held by the caller.
asio::awaitable<Result<void, ClientError>> cancel_stream(StreamState& state,
                                                         std::uint16_t stream_id);

/// Cancels the streams `ids` in order, as `cancel_stream` would one after another, with the
/// state's lock held by the caller; but the CANCEL requests (of the streams whose last holder
/// goes) are sent together, and each waits for its reply until `until` at the latest. One
/// result per id.
asio::awaitable<std::vector<Result<void, ClientError>>> cancel_streams(
    StreamState& state, std::span<const std::uint16_t> ids,
    std::chrono::steady_clock::time_point until);

/// Queues `stream_id` for cancellation from a task; a closed channel is logged at warn.
asio::awaitable<void> send_stream_cancel(CancelSender sender, std::uint16_t stream_id);
/// Queues `stream_id` for cancellation, blocking the calling thread.
base::channel::SendResult send_stream_cancel_blocking(CancelSender& sender,
                                                      std::uint16_t stream_id);

/// Writes the encoded STREAM_DATA frame of a host message (10-byte fixed prefix, then `data`),
/// numbered with the message manager's next sequence number, at the start of `out` (room for
/// `core::kMaxFrameSize` bytes is always enough); returns its length. Allocates nothing.
Result<std::size_t, ClientError> write_stream_data_frame(
    const MessageManager& messages, std::uint32_t session_id, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data,
    std::span<std::uint8_t> out);

/// `write_stream_data_frame` into a new buffer of the frame's length.
Result<std::vector<std::uint8_t>, ClientError> build_stream_data_frame(
    const MessageManager& messages, std::uint32_t session_id, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data);

}  // namespace ovix::client
