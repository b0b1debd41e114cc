#pragma once

// What a recording's tasks share: the one bounded queue of frames into the encoder, the pause
// flag and the epoch (written by the encoder alone, read without locks by everyone else), the
// stop token and the text buffers that go round between the sources and the encoder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/channel/queue.hpp"

namespace ovix::recording {

/// One message on its way to the encoder.
struct RecordedFrame {
  /// The message's JSON text as the source delivered it (moved, never copied).
  std::string payload;
  /// The `RecordingEpoch` when the receive began.
  std::uint64_t epoch = 0;
  /// Wall clock at receipt, nanoseconds since 1970 (0 before it).
  std::uint64_t receive_time_ns = 0;
  /// The source's own time, else `receive_time_ns`.
  std::uint64_t publish_time_ns = 0;
  std::uint16_t channel_id = 0;
};

/// Frames the `FrameBuffer` holds at most.
inline constexpr std::size_t kFrameBufferCapacity = 4096;

/// The sending and receiving sides of a recording's `FrameBuffer`; every channel recorder and
/// timeline holds a sender, the encoder the only receiver.
using FrameSender = base::channel::QueueSender<RecordedFrame>;
using FrameReceiver = base::channel::QueueReceiver<RecordedFrame>;

/// A new `FrameBuffer` of `kFrameBufferCapacity` frames.
inline std::pair<FrameSender, FrameReceiver> make_frame_buffer() {
  return base::channel::make_queue<RecordedFrame>(kFrameBufferCapacity);
}

/// The text buffers of a recording's payloads: the encoder gives back each payload once it is
/// written, and a source writes its next message's text into one taken from here, so that a
/// recording in its steady state allocates no text per message. At most `kKept` buffers of at
/// most `kLargest` bytes each are held; anything else is freed. Safe from any thread.
class PayloadBuffers {
 public:
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kLargest = 64 * 1024;

  PayloadBuffers() { kept_.reserve(kKept); }

  /// An empty text, with the room of a buffer given back when one is held.
  std::string take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    std::string text = std::move(kept_.back());
    kept_.pop_back();
    return text;
  }
  /// Keeps `text`'s buffer for a later `take` (emptied), or frees it; a text within the
  /// string's own room has no buffer to keep.
  void give_back(std::string text) {
    if (text.capacity() > kLargest || text.capacity() <= std::string().capacity()) return;
    text.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(text));
  }
  /// How many buffers are held now.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
};
using PayloadBuffersPtr = std::shared_ptr<PayloadBuffers>;

/// True while the recording is paused.
using PausedFlag = std::shared_ptr<std::atomic<bool>>;
/// Raised by one on every pause and every resume, from 0.
using RecordingEpoch = std::shared_ptr<std::atomic<std::uint64_t>>;
/// Cancelled by the stop sequence; every task holds a child of it.
using StopToken = base::channel::CancellationToken;

/// The state every task of one recording holds.
struct RecordingShared {
  PausedFlag paused = std::make_shared<std::atomic<bool>>(false);
  RecordingEpoch epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopToken stop;
  PayloadBuffersPtr buffers = std::make_shared<PayloadBuffers>();
};

}  // namespace ovix::recording
