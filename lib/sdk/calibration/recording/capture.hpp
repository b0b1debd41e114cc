#pragma once

// The producer side of a calibration recording: starting its writer thread and taking the
// handoff, submitting EMF frames, forwarding the transform topics, queueing finished steps,
// finishing. Producers never wait on a queue: a full queue loses the item and marks the run.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "sdk/calibration/recording/writer.hpp"

namespace ovix::sdk {

/// The transform messages received and not yet assigned to a step, and the "tf_static"
/// baseline folded from older ones (one transform per (parent, child) edge).
struct TfBuffer {
  std::deque<TfMessage> tf;
  std::deque<TfMessage> tf_static;
  std::map<std::pair<std::string, std::string>, std::pair<core::FrameTransform, std::uint64_t>>
      baseline;
};

class CalibrationRecordingHandle;

/// A started writer thread whose preparation the caller awaits.
class PendingCalibrationRecording {
 public:
  /// Starts the thread "ovix-calibration-prepare" on `config`.
  static PendingCalibrationRecording start(CalibrationRecordingConfig config);
  PendingCalibrationRecording(PendingCalibrationRecording&&) noexcept;
  PendingCalibrationRecording& operator=(PendingCalibrationRecording&&) = delete;
  /// Abandons the preparation when nothing was taken.
  ~PendingCalibrationRecording();

  /// The preparation's outcome once the thread handed it over; none while it prepares.
  std::optional<Result<CalibrationRecordingHandle, PreparationFailure>> try_take();
  /// Gives up waiting: the thread drops its run (no directory is left).
  void abandon();

 private:
  struct Parts;
  explicit PendingCalibrationRecording(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

/// A prepared run: the queues to the writer thread and the state the producers share.
class CalibrationRecordingHandle {
 public:
  CalibrationRecordingHandle(CalibrationRecordingHandle&&) noexcept;
  CalibrationRecordingHandle& operator=(CalibrationRecordingHandle&&) = delete;
  /// Sends `Abort` (unless finished) and waits for the writer thread to end.
  ~CalibrationRecordingHandle();

  /// Records the frame's arrival and queues it for full.mcap.
  void submit_emf_frame(const core::EmfPoseArray& frame);
  /// The body of a transform forwarder for one received message: buffers it and queues it for
  /// full.mcap. False when the writer is gone (the forwarder ends).
  bool record_tf(TfKind kind, const core::FrameTransforms& message);
  /// Forwards `source` until `cancel` is cancelled, a receive fails or the writer is gone;
  /// `count` counts the messages forwarded.
  asio::awaitable<void> forward_tf(TfKind kind, std::unique_ptr<TfSource> source,
                                   base::channel::CancellationToken cancel,
                                   std::shared_ptr<std::atomic<std::uint64_t>> count);
  /// Queues the step's file: its window from the frames' arrivals, its transforms from the
  /// buffer. Problems become warnings (and a manifest entry with `complete` false).
  void queue_step(std::uint64_t index, std::string_view pose_name,
                  std::vector<core::EmfPoseArray> frames, std::uint32_t attempts,
                  std::uint64_t discarded_frames);
  /// Sends `Finish` without waiting; the receiver of the writer's reply (the length of
  /// full.mcap), or why it could not be sent: "calibration recording control queue is full
  /// during finalize", "calibration writer is unavailable during finalize".
  Result<base::channel::OneshotReceiver<FinishReply>, std::string> send_finish(
      std::string_view status, std::optional<CalibrationOutputManifest> output);
  /// `send_finish`, then waits up to `timeout` for the reply, blocking: "calibration recording
  /// worker stopped before replying", "calibration recording worker timed out after {} ms".
  FinishReply finish(std::string_view status, std::optional<CalibrationOutputManifest> output,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::vector<std::string> warnings_snapshot() const { return health_->warnings_snapshot(); }
  const std::filesystem::path& run_dir() const { return run_dir_; }
  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<RecordingHealth>& health() const { return health_; }
  const std::shared_ptr<SharedManifest>& manifest() const { return manifest_; }
  /// The transform subscriptions of the handoff (each taken once).
  std::unique_ptr<TfSource> take_tf_source(TfKind kind);

 private:
  friend class PendingCalibrationRecording;
  CalibrationRecordingHandle() = default;
  void lost_item(base::channel::ChannelErrc why);

  std::optional<base::channel::QueueSender<RecordingItem>> frames_;
  std::optional<base::channel::QueueSender<RecordingCommand>> commands_;
  std::shared_ptr<SharedManifest> manifest_;
  std::shared_ptr<RecordingHealth> health_;
  std::shared_ptr<ArrivalIndex> arrivals_;
  std::shared_ptr<std::pair<std::mutex, TfBuffer>> tf_buffer_;
  std::unique_ptr<TfSource> tf_;
  std::unique_ptr<TfSource> tf_static_;
  std::filesystem::path run_dir_;
  std::string run_id_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace ovix::sdk
