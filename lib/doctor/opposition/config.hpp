#pragma once

// The thumb-opposition controller's settings, their check, the five thumb-preparation posture
// presets and the force-ramp supervisor that paces the pressing (2, 4, 6 N a second apart, then
// 0 N and the next finger).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "doctor/opposition/kernels.hpp"

namespace ovix::doctor::opposition {

struct OppositionControllerConfig {
  double alpha = 0.4;
  double max_command_speed_rad_s = 1.2;
  double position_weight = 1.0;
  double regularization_weight = 0.0003;
  double finger_pip_regularization_scale = 13.0;
  double thumb_regularization_scale = 1.0;
  double thumb_mcp_regularization_scale = 1.0;
  double normal_opposition_weight = 0.0;
  std::array<double, kFingers> approach_error_threshold_m{0.0025, 0.0047, 0.004, 0.0045, 0.0052};
  double approach_settle_time_s = 0.05;
  double approach_normal_dot_threshold = -0.05;
  double compression_axis_alignment_min = 0.2;
  double reference_lead_limit_rad = 0.3;
  double contact_max_travel_rad = 0.05;
  double contact_settle_time_s = 0.2;
  double contact_max_error_m = 0.012;
  double internal_force_n = 2.0;
  double pressing_axis_filter_time_s = 0.1;
  double tangential_position_gain = 3.0;
  double posture_position_gain = 0.5;
  double pressing_position_offset_limit_rad = 0.25;
  double task_pseudoinverse_rcond = 0.00001;
  std::array<double, kFingers> task_point_depth_m{0.0004, 0.0004, 0.0004, 0.0004, 0.0004};
  std::array<double, kFingers> task_point_longitudinal_m{0.0045, 0.01, 0.01, 0.01, 0.01};
  std::array<double, kFingers> task_point_lateral_m{0.0, 0.0015, 0.0015, 0.0015, 0.001};
  double park_abduction_rad = 0.28;
  bool pressing_mode_switch = false;
  bool pressing_position_control = true;
};

OppositionControllerConfig default_opposition_config();
/// The first rule broken, in field order: "{} must be finite and positive", "... non-negative",
/// "{} must be finite", or the two range texts.
Result<void, std::string> validate_opposition_config(const OppositionControllerConfig& config);

using Block = std::array<std::array<double, 4>, 4>;  ///< rows: index, middle, ring, pinky

/// A thumb-preparation posture: blocks A (thumb while preparing), B (the finger while
/// preparing), C and D (the regularization reference of the approach), the thumb's
/// initialisation posture, the approach thresholds and the thumb regularization scale.
struct PosturePreset {
  Block a, b, c, d;
  std::array<double, 4> init_thumb;
  std::array<double, kFingers> thresholds;
  double thumb_scale;
};
/// Presets 0 to 4; none for another type.
std::optional<PosturePreset> posture_preset(std::uint8_t type);

/// One step's clamp of dt to [0.0001, 0.05] s (NaN counts as 0.0001).
double clamp_step_dt(double dt);

enum class OppositionPhase : std::uint8_t {
  Idle = 0,
  Initializing = 1,
  Initialized = 2,
  Preparing = 3,
  Opposing = 4,
  Parking = 5,
  Finished = 6
};
enum class OppositionStage : std::uint8_t { None = 0, Approach = 1, Pressing = 2 };

/// What the supervisor reads of the controller's status.
struct RampStatus {
  OppositionPhase phase = OppositionPhase::Idle;
  OppositionStage stage = OppositionStage::None;
  std::optional<std::uint64_t> active_finger;
};

struct ForceRampState {
  bool enabled = true;
  std::optional<std::uint64_t> finger;
  std::optional<unsigned> count;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ForceRampAction {
  enum class Kind : std::uint8_t { SetForce, Start, Advance, Finished };
  Kind kind;
  double force_n = 0;  ///< set_force
  friend bool operator==(const ForceRampAction&, const ForceRampAction&) = default;
};

/// One tick's actions of the supervisor (at most two), held in place so that a tick allocates
/// nothing.
class ForceRampActions {
 public:
  static constexpr std::size_t kCapacity = 2;
  ForceRampActions() = default;
  ForceRampActions(std::initializer_list<ForceRampAction> actions);
  const ForceRampAction* begin() const { return items_.data(); }
  const ForceRampAction* end() const { return items_.data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const ForceRampActions& a, const ForceRampActions& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<ForceRampAction, kCapacity> items_{};
  std::size_t size_ = 0;
};

ForceRampActions force_ramp_supervisor(ForceRampState& state, const RampStatus& status,
                                       std::chrono::steady_clock::time_point now);

}  // namespace ovix::doctor::opposition
