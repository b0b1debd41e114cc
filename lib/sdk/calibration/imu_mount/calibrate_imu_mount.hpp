#pragma once

// The SDK's `calibrate_imu_mount` action on a glove: a plan of steps (the chosen fingers, the
// palm, the thumb pinch), each collected with the wearer's help, solved on the blocking pool
// and retried up to three times; at the end every solved rotation goes into the current SDK
// user's parameter store (`imu_mount.<finger>.r_dh_imu`, `.r_rx_imu`,
// `imu_mount.palm.b_palm_planted`), with the run's metadata in `imu_mount.meta`. Nothing is
// written before every step has succeeded.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/codec/toml_library.hpp"
#include "sdk/algorithms/kf_calib/kf_calib.hpp"
#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"
#include "sdk/calibration/calibration_code.hpp"
#include "sdk/calibration/imu_mount/imu_mount_steps.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {

inline constexpr std::string_view kImuMountAction = "calibrate_imu_mount";
inline constexpr std::string_view kImuMountLogTarget = "ovix_sdk::execute::calibrate_imu_mount";

/// How many times a step is collected and solved before the action gives up.
inline constexpr std::uint32_t kImuMountAttempts = 3;

/// `ExecuteError` of the action with `code` and `message`.
SdkError imu_mount_error(CalibrationCode code, std::string message);
/// "calibrate_imu_mount cancelled" (0x4103).
SdkError imu_mount_cancelled();

/// The action's parameters after their checks.
struct ImuMountParams {
  std::vector<std::size_t> fingers{0, 1, 2, 3, 4};  ///< finger indices, thumb 0 to pinky 4
  bool palm = true;
  double rho = 0.4;
  std::optional<double> grav_up_sign;
  double step_timeout_s = 120;
  bool thumb_pinch = false;
};

/// `fingers`, `palm`, `rho` and `grav_up_sign`, in this order (failures 0x4305). Numbers may
/// be f64, f32, i64, u32 or i32; a value of another type counts as absent, as does a flag that
/// is not a bool or a text that is not a String.
Result<ImuMountParams, SdkError> read_imu_mount_selection(const ActionParams& parameters);
/// Then `step_timeout_s` and `thumb_pinch`, and the check that something is to be calibrated.
Result<void, SdkError> read_imu_mount_timing(const ActionParams& parameters,
                                             ImuMountParams& params);

/// The glove's `hand_side` as read: "right" or "left", else 0x4309.
Result<HandSide, SdkError> imu_mount_hand_side(const Result<std::string, SdkError>& hand_side);

/// The gravity sign used and its rule: -1 "right: -1", +1 "left: +1", or the given sign and
/// "override".
struct GravityRule {
  double sign = -1;
  std::string rule;
};
GravityRule imu_mount_gravity(HandSide side, std::optional<double> grav_up_sign);

/// How long one attempt of `step` may take: `step_timeout_s`, and at least 45 s for the thumb
/// pinch (placing the thumb on each finger takes a person that long).
double imu_mount_step_timeout_s(const glove::ImuMountStep& step, double step_timeout_s);

/// The steps in order: one per finger of the list, the palm, the thumb pinch.
std::vector<glove::ImuMountStep> imu_mount_plan(const ImuMountParams& params);

/// What a finger or palm step collected: the step's IMU samples and, from the first EMF frame
/// on, every finger's EMF orientations.
struct ImuMountCollection {
  std::vector<algorithms::ImuSample> samples;
  std::optional<glove::EmfStreams> emf;
};

/// A solved finger: the bone frame <- IMU rotation and the coil <- IMU one.
struct FingerStepResult {
  algorithms::FingerMount mount;
  algorithms::DirectRxMount rx;
};
struct PalmStepResult {
  algorithms::PalmPlantedMount mount;
};
struct PinchStepResult {
  algorithms::ThumbPinchResult solved;
};
using ImuMountStepResult = std::variant<FingerStepResult, PalmStepResult, PinchStepResult>;

/// The step solve of a finger (the finger-axes solve with `grav_up_sign` and `rho`, then the
/// coil solve on that finger's EMF orientations) or the palm (the planted solve on every
/// finger's EMF orientations); the thumb pinch is solved on its own. Errors are the solvers'
/// display texts.
Result<ImuMountStepResult, std::string> solve_imu_mount_step(const glove::ImuMountStep& step,
                                                             const ImuMountCollection& collection,
                                                             double grav_up_sign, double rho);

/// `event` (a "step_done" event) with `attempt` and the result's figures.
FeedbackEvent& add_step_done_values(FeedbackEvent& event, std::uint32_t attempt,
                                    const ImuMountStepResult& result);
/// The result's quality object for `imu_mount.meta` and the result document.
base::json::Value step_quality(const ImuMountStepResult& result);
/// The parameter keys and stored values of a result, in writing order.
std::vector<std::pair<std::string, toml::array>> step_store_values(
    std::string_view step_name, const ImuMountStepResult& result);

/// The results of a run by step name (key order: "thumb" before "thumb_pinch").
using ImuMountResults = std::map<std::string, ImuMountStepResult, std::less<>>;

/// What the metadata records of a run besides its quality.
struct ImuMountRunFacts {
  std::string created;  ///< "%Y-%m-%dT%H:%M:%SZ"
  std::string sn;
  std::vector<std::string> fingers;
  bool palm = true;
  bool thumb_pinch = false;
  double rho = 0.4;
  GravityRule gravity;
};

/// The run's quality objects by step name.
base::json::Object imu_mount_quality(const ImuMountResults& results);
/// The metadata document: the run's facts and its quality, with every step of the old
/// document's `quality` (`old_meta` the stored `imu_mount.meta` text, when a String) that has
/// no result in this run carried over.
base::json::Value imu_mount_meta(const ImuMountRunFacts& facts, const base::json::Object& quality,
                                 const std::optional<std::string>& old_meta);
/// The action's result document.
base::json::Value imu_mount_result_document(const ImuMountRunFacts& facts,
                                            std::string_view sdk_user,
                                            const ImuMountResults& results,
                                            const base::json::Object& quality);

/// The whole procedure (the executor's body).
asio::awaitable<Result<ActionOutcome, SdkError>> calibrate_imu_mount_run(ExecutorRun run);

}  // namespace ovix::sdk
