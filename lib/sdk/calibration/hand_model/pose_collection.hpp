#pragma once

// The pose-collection loop of the `calibrate` action: for each selected pose it waits for the
// hand to move away from the previous pose, to hold still in the pose for a second, then keeps
// one second of EMF frames, sending "calibrate" progress events on the way.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/error.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {

class CalibrationRecordingHandle;

/// Where the loop's EMF frames come from (the `emf_poses` subscription; tests feed frames).
class PoseFrameSource {
 public:
  virtual ~PoseFrameSource() = default;
  /// The next frame, or the receive error.
  virtual asio::awaitable<Result<core::EmfPoseArray, SdkError>> recv() = 0;
};

using PoseFrames = std::map<std::string, std::vector<core::EmfPoseArray>, std::less<>>;

using CollectionClock = std::function<std::chrono::steady_clock::time_point()>;

struct CollectionInputs {
  PoseFrameSource* frames = nullptr;
  std::vector<const CalibrationPoseSpec*> poses;
  ProgressCallback feedback;
  base::channel::CancellationToken cancel;
  bool skip_constraints = false;
  bool mirror = false;
  CalibrationRecordingHandle* recording = nullptr;
  /// The loop's clock (hold, collection, event interval, pose deadline).
  CollectionClock now = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::chrono::seconds kPoseTimeout{120};
inline constexpr std::chrono::seconds kPoseHold{1};
inline constexpr std::chrono::seconds kPoseCollect{1};
/// 0.3 s taken from a 32-bit float.
inline constexpr std::chrono::nanoseconds kProgressInterval{300'000'012};

/// Collects every selected pose; the frames by pose name, or the first failure: 0x4101 (a
/// pose not completed within 120 s), 0x4102 (the stream closed), 0x4103 (cancelled), or
/// another receive error unchanged.
asio::awaitable<Result<PoseFrames, SdkError>> collect_poses(CollectionInputs inputs);

}  // namespace ovix::sdk
