#pragma once

// What a recording's tasks share: the one bounded queue of frames into the encoder, the pause
// flag and the epoch (written by the encoder alone, read without locks by everyone else) and
// the stop token.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
};

}  // namespace ovix::recording
