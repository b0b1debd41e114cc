#pragma once

// The typed handle of one open device stream (`ClientManager::subscribe<T>`): its receiver of
// payloads, its own sender on the feeding side's cancel channel, the stream id and the
// resource's payload encoding. It holds nothing of the client manager. Destroying it releases
// the stream: its id goes over the cancel channel, once.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "client/stream/manager.hpp"
#include "client/typed/payload_codec.hpp"

namespace ovix::client {

/// What every typed stream shares, whatever its value type.
class StreamHandle {
 public:
  /// `cancel` is absent for a stream whose feeding side needs no release.
  StreamHandle(StreamReceiver receiver, std::optional<CancelSender> cancel, std::uint16_t stream_id,
               std::uint8_t encoding)
      : receiver_(std::move(receiver)),
        cancel_(std::move(cancel)),
        stream_id_(stream_id),
        encoding_(encoding) {}
  /// Releases the stream: inside a runtime a detached task queues the id (waiting for room
  /// without holding a thread; a closed channel is logged at warn); outside one the thread
  /// waits while the channel is full, until the id is queued or the channel closes (logged at
  /// debug). The moved-from handle releases nothing.
  ~StreamHandle();
  StreamHandle(StreamHandle&& other) noexcept
      : receiver_(std::move(other.receiver_)),
        cancel_(std::move(other.cancel_)),
        stream_id_(other.stream_id_),
        encoding_(other.encoding_) {
    other.cancel_.reset();
  }
  StreamHandle& operator=(StreamHandle&&) = delete;
  StreamHandle(const StreamHandle&) = delete;

  std::uint16_t stream_id() const { return stream_id_; }
  /// The resource's payload encoding byte, by which every payload is decoded.
  std::uint8_t encoding() const { return encoding_; }

  /// The oldest pending payload without waiting: `NoData` when none, `Disconnected` once the
  /// channel is closed and drained, `Lagged` (after a warn record) when messages were lost,
  /// the receiver then standing at the oldest one still held.
  Result<StreamBytes, ClientError> try_take();
  /// The next payload, waiting for it (results as `try_take`, never `NoData`).
  asio::awaitable<Result<StreamBytes, ClientError>> take();

 private:
  StreamReceiver receiver_;
  std::optional<CancelSender> cancel_;
  std::uint16_t stream_id_;
  std::uint8_t encoding_;
};

template <class T>
class TypedStream : public StreamHandle {
 public:
  using StreamHandle::StreamHandle;
  /// Takes over a stream opened without its value type.
  explicit TypedStream(StreamHandle&& handle) : StreamHandle(std::move(handle)) {}

  /// The next value without waiting. A payload that does not decode is consumed and gives
  /// `DeserializeError`; the other results are `try_take`'s.
  Result<T, ClientError> try_recv() {
    auto payload = try_take();
    if (!payload) return fail(std::move(payload.error()));
    return decode_stream_payload<T>(**payload, encoding());
  }

  /// The next value, waiting for it.
  asio::awaitable<Result<T, ClientError>> recv() {
    auto payload = co_await take();
    if (!payload) co_return fail(std::move(payload.error()));
    co_return decode_stream_payload<T>(**payload, encoding());
  }
};

/// The name the SDK layers use for the same handle.
template <class T>
using ClientStream = TypedStream<T>;

}  // namespace ovix::client
