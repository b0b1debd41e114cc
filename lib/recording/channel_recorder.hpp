#pragma once

// The task of one recorded channel: it reads its source, stamps each message with its time of
// receipt and the epoch, and offers it to the `FrameBuffer` without waiting. Log target
// `ovix_recording::recorder`.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "base/result.hpp"
#include "recording/error.hpp"
#include "recording/frame_buffer.hpp"
#include "recording/sources/recording_source.hpp"

namespace ovix::recording {

/// Log target of the recorder start and the channel recorders.
inline constexpr std::string_view kRecorderTarget = "ovix_recording::recorder";

/// Consecutive receive errors a channel survives (the tenth ends it).
inline constexpr std::uint32_t kMaxConsecutiveRecvErrors = 10;

/// The wall clock as nanoseconds since 1970: 0 before it, the largest value on overflow.
std::uint64_t now_unix_ns();

/// Runs until the stop token fires, the source ends or the `FrameBuffer` closes (success), or
/// until ten receive errors follow one another (`ChannelRecorder` "channel {} exceeded recv
/// error threshold after {} consecutive failures: {}"). Before a receive, when the epoch moved
/// since the last one, the source is drained; a message whose receive began in another epoch,
/// or that arrives while paused, is dropped (it still resets the error count). A full queue
/// drops the frame with the warning "FrameBuffer full, frame dropped channel_id={}". The source
/// is released when the task ends.
asio::awaitable<Result<void, RecorderError>> run_channel_recorder(
    RecordingSourcePtr source, std::uint16_t channel_id, FrameSender frames, PausedFlag paused,
    RecordingEpoch epoch, std::uint64_t epoch_at_creation, StopToken stop);

}  // namespace ovix::recording
