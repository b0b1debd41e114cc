#pragma once

// One attempt of an IMU-mount calibration step: the finger and palm recordings (gated by rest,
// with the palm-down check for fingers) and the thumb pinch (the thumb and palm IMUs, EMF
// frames paired with the hand's joint angles by time stamp, pinch windows counted). Each
// recording is a recorder fed one message at a time (wall-clock seconds passed in, so that the
// rules can be tried without a glove) and a loop that feeds it from the glove's streams.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"
#include "sdk/calibration/imu_mount/calibrate_imu_mount.hpp"
#include "sdk/calibration/imu_mount/imu_mount_steps.hpp"
#include "sdk/calibration/imu_mount/imu_mount_streams.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Where a step's events go: the step, its place in the plan and the run's callback.
struct StepEvents {
  glove::ImuMountStep step;
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  ProgressCallback sink;

  /// The step event of `state`.
  FeedbackEvent event(std::string_view state) const;
  /// Hands `event` to the callback (dropped without one).
  void emit(const FeedbackEvent& event) const;
};

/// What every attempt of a step is given.
struct ImuMountStepContext {
  explicit ImuMountStepContext(OvixDevice glove) : device(std::move(glove)) {}
  OvixDevice device;
  HandSide side = HandSide::Right;
  StepEvents events;
  /// The step's timeout (the thumb pinch uses at least 45 s) and the attempt's deadline.
  double timeout_s = 120;
  std::chrono::steady_clock::time_point deadline;
  base::channel::CancellationToken cancel;
};

/// The biased wait of a collection: the cancellation (checked first), the next message, the
/// deadline; a closed stream ends it too. Failures are 0x4103, 0x4301 and 0x4302.
asio::awaitable<Result<glove::StepMessage, SdkError>> next_step_message(
    const ImuMountStepContext& context, glove::StepStreams& streams);

inline constexpr std::size_t kEmfBufferFrames = 600;

/// A finger or palm recording.
class RestGatedRecorder {
 public:
  /// `check` is the finger step's palm-down check, when one could be built. `now` (wall-clock
  /// seconds) starts the progress timer; the waiting-event timer starts 0.3 s before it.
  RestGatedRecorder(StepEvents events, std::optional<glove::PalmDownReference> check, double now);

  /// The first "waiting_rest" event.
  void start();
  /// One IMU sample; true once the recording is complete.
  bool on_imu(const algorithms::ImuSample& sample, double now);
  void on_emf(const core::EmfPoseArray& frame);

  bool recording() const { return recording_; }
  std::size_t buffered_emf_frames() const { return emf_buffer_.size(); }
  const ImuMountCollection& collection() const { return collection_; }
  ImuMountCollection take() { return std::move(collection_); }

 private:
  void reset();
  // The palm-down check at the end of the rest: none when it passes, else the angle (none
  // without a clean frame).
  std::optional<std::optional<double>> palm_down_failure() const;

  StepEvents events_;
  std::optional<glove::PalmDownReference> check_;
  double rest_target_;
  std::optional<double> previous_t_;
  glove::RestDetector rest_;
  std::optional<double> rest_start_;
  bool recording_ = false;
  double recording_start_ = 0;
  double last_wait_event_;
  double last_analysis_;
  std::deque<core::EmfPoseArray> emf_buffer_;
  ImuMountCollection collection_;
};

/// Collects one attempt of a finger or palm step from the glove.
asio::awaitable<Result<ImuMountCollection, SdkError>> collect_rest_gated_step(
    const ImuMountStepContext& context);

/// What the thumb pinch needs besides its records.
struct PinchInputs {
  std::array<double, 9> r_rx_imu{};
  std::array<double, 9> r_dh_imu{};
  std::optional<std::array<double, 9>> b_palm_planted;
  std::string hand_model;
  HandSide side = HandSide::Right;
};

/// The thumb-pinch inputs: this run's thumb (and palm) results when present, else the stored
/// or built-in values; 0x4304 without the thumb's two rotations.
Result<PinchInputs, SdkError> pinch_inputs(const ImuMountResults& results, SdkParamStore& store,
                                           HandSide side);

inline constexpr std::size_t kPairingQueue = 256;

/// A thumb-pinch recording.
class PinchRecorder {
 public:
  /// Fails with "hand model: {}" (0x4304) when the detector cannot be built from the model.
  static Result<PinchRecorder, SdkError> create(StepEvents events, std::string hand_model,
                                                double now);

  void start();
  /// A thumb IMU sample: true once the recording is complete; fails when a time jump
  /// rebuilds the detector from a model it cannot use.
  Result<bool, SdkError> on_thumb(const algorithms::ImuSample& sample, double now);
  void on_palm(const algorithms::ImuSample& sample);
  void on_emf(const core::EmfPoseArray& frame);
  void on_joints(const core::HandJointAngles& angles);

  bool recording() const { return recording_; }
  std::uint32_t frames() const { return frames_; }
  std::uint32_t clean_frames() const { return clean_; }
  std::size_t emf_waiting() const { return emf_queue_.size(); }
  std::size_t joints_waiting() const { return joint_queue_.size(); }
  const std::array<std::uint32_t, 4>& windows() const { return detector_.counts(); }
  /// The records from the recording start on, in time order.
  std::vector<algorithms::PinchFrame> take();

 private:
  struct EmfEntry {
    std::uint64_t stamp = 0;
    double confidence = 0;
    std::array<double, 4> quaternion{};
  };
  struct JointEntry {
    std::uint64_t stamp = 0;
    algorithms::PinchAngles angles{};
  };
  PinchRecorder(StepEvents events, algorithms::PinchDetector detector, std::string hand_model,
                double now);
  void paired(const EmfEntry& emf, const JointEntry& joints);
  void drop_records();

  StepEvents events_;
  algorithms::PinchDetector detector_;
  std::string hand_model_;
  std::optional<double> previous_t_;
  glove::RestDetector rest_;
  std::optional<double> rest_start_;
  bool recording_ = false;
  double recording_start_ = 0;
  std::optional<double> all_targets_;
  double last_event_;
  std::deque<EmfEntry> emf_queue_;
  std::deque<JointEntry> joint_queue_;
  std::vector<algorithms::PinchFrame> records_;
  std::uint32_t frames_ = 0;
  std::uint32_t clean_ = 0;
};

/// Collects one attempt of the thumb pinch from the glove.
asio::awaitable<Result<std::vector<algorithms::PinchFrame>, SdkError>> collect_pinch(
    const ImuMountStepContext& context, const PinchInputs& inputs);

}  // namespace ovix::sdk
