#pragma once

// What a channel recorder reads: one `RecordingSource` per channel, whatever the channel's
// message type and whether its messages come from an SDK subscription or from a stream of what
// is published to a device topic. Everything that depends on the type lives inside the source.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "recording/error.hpp"
#include "recording/frame_buffer.hpp"

namespace ovix::recording {

/// Log target of the schema dispatch (opens, receives, source timestamps).
inline constexpr std::string_view kSchemaDispatchTarget = "ovix_recording::schema_dispatch";

/// Largest number of try-receives of one `drain`.
inline constexpr std::size_t kDrainAttempts = 4096;

/// One received message as the recorder stores it.
struct RecordedMessage {
  /// The message as compact JSON text in its type's JSON form; the MCAP message's data.
  std::string json;
  /// The header's `timestamp_us` × 1000 (`extract_source_timestamp`), when usable.
  std::optional<std::uint64_t> source_timestamp_ns;
};

/// The outcome of one receive: a message; nullopt when the source has ended (its device
/// disconnected, the subscription or stream closed; every later receive ends again); or an
/// `Encode` error naming why this message was not delivered (later receives go on).
using RecvOutcome = Result<std::optional<RecordedMessage>, RecorderError>;

/// A channel's source. Owned by one channel recorder; `recv` and `drain` need exclusive use
/// (a source is never used by two callers at once) and the source may move between threads
/// with its task.
class RecordingSource {
 public:
  virtual ~RecordingSource() = default;

  /// Waits for the next message. Nothing is received until the awaitable is first resumed;
  /// abandoning it while it waits (its coroutine destroyed, or the wait cancelled) leaves the
  /// source usable and loses no message.
  virtual asio::awaitable<RecvOutcome> recv() = 0;
  /// Discards what is already waiting, without waiting: at most `kDrainAttempts` attempts,
  /// going on past messages and payloads that do not decode, stopping at the first other
  /// outcome (nothing waiting, closed, disconnected, a client stream's lag). Logs nothing of
  /// its own and allocates nothing.
  virtual void drain() = 0;

  /// The buffers the texts of the messages received from now on are written into (none: each
  /// text is a new string).
  void write_texts_into(PayloadBuffersPtr buffers) { buffers_ = std::move(buffers); }

 protected:
  PayloadBuffers* buffers() const { return buffers_.get(); }

 private:
  PayloadBuffersPtr buffers_;
};

/// A source as its owner holds it.
using RecordingSourcePtr = std::unique_ptr<RecordingSource>;

}  // namespace ovix::recording
