/*
 * Checks the controller's settings, builds the posture presets, bounds the step time and paces the
 * pressing force. Validation walks the settings in declaration order and returns at the first
 * broken rule. The presets are put together from four constant blocks, with a row or a column
 * replaced where a preset differs. The force ramp keeps no hidden state: finger, step count and
 * deadline live in the caller's ForceRampState, and the current time is passed in, so the same
 * state has to be handed back on each tick.
 */
#include "doctor/opposition/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {
namespace {

// Thumb postures, one row per opposed finger. Presets 0 to 2 use it for A and C, the latter two
// with another index row; preset 3 uses it for C alone.
constexpr Block kTA{{{-0.087, 0.134, 0.9, 0.677},
                     {0.931, -0.546, 0.815, 0.297},
                     {0.753, -0.617, 0.695, 0.461},
                     {0.981, -0.62, 0.651, 0.628}}};
constexpr Block kTB{{{0.807, 0.196, 1.4, 1.109},
                     {0.705, 0.367, 1.176, 0.266},
                     {0.857, -0.371, 0.794, 0.085},
                     {0.558, -0.505, 1.176, -0.299}}};
constexpr Block kPA{{{0.738, -0.595, 0.168, 0.089},
                     {0.79, -0.48, 0.395, -0.004},
                     {0.952, -0.405, 0.337, 0.029},
                     {1.155, -0.676, 1.149, -0.688}}};
// Finger postures of preset 4. B takes them as they are, D with a larger first column.
constexpr Block kPB{{{1.257, -0.447, 0.287, -0.02},
                     {1.119, -0.431, 0.242, 0.102},
                     {1.009, -0.538, 0.236, 0.237},
                     {0.618, -0.305, 1.467, -0.86}}};

// Takes the block by value, so the shared constant stays as it is and the caller gets a changed
// copy.
constexpr Block with_index_row(Block block, std::array<double, 4> row) {
  block[0] = row;
  return block;
}

}  // namespace

OppositionControllerConfig default_opposition_config() { return {}; }

Result<void, std::string> validate_opposition_config(const OppositionControllerConfig& c) {
  const auto positive_text = [](const char* name) {
    return fmt::format("{} must be finite and positive", name);
  };
  const auto non_negative_text = [](const char* name) {
    return fmt::format("{} must be finite and non-negative", name);
  };
  // One scalar check. ok decides and positive_rule picks the message, so the two must agree in
  // each row of the tables.
  struct Rule {
    const char* name;
    double value;
    bool (*ok)(double);
    bool positive_rule;
  };
  // The unary plus turns a captureless lambda into a plain function pointer that fits Rule::ok.
  // The comparison alone would refuse NaN but let infinity through, hence isfinite.
  const auto is_positive = +[](double x) { return std::isfinite(x) && x > 0; };
  const auto is_non_negative = +[](double x) { return std::isfinite(x) && x >= 0; };
  const Rule head[] = {
      {"alpha", c.alpha, is_positive, true},
      {"max_command_speed_rad_s", c.max_command_speed_rad_s, is_positive, true},
      {"position_weight", c.position_weight, is_positive, true},
      {"regularization_weight", c.regularization_weight, is_non_negative, false},
      {"finger_pip_regularization_scale", c.finger_pip_regularization_scale, is_positive, true},
      {"thumb_regularization_scale", c.thumb_regularization_scale, is_positive, true},
      {"thumb_mcp_regularization_scale", c.thumb_mcp_regularization_scale, is_positive, true},
      {"normal_opposition_weight", c.normal_opposition_weight, is_non_negative, false},
  };
  for (const Rule& r : head) {
    if (!r.ok(r.value))
      return fail(r.positive_rule ? positive_text(r.name) : non_negative_text(r.name));
  }
  // The message names the array, not the element that failed.
  for (const double v : c.approach_error_threshold_m) {
    if (!is_non_negative(v)) return fail(non_negative_text("approach_error_threshold_m"));
  }
  if (!is_non_negative(c.approach_settle_time_s))
    return fail(non_negative_text("approach_settle_time_s"));
  const double dot = c.approach_normal_dot_threshold;
  // NaN makes both comparisons false, so without isfinite it would pass. -1 is accepted and 0 is
  // refused.
  if (!std::isfinite(dot) || dot < -1 || dot >= 0) {
    return fail(std::string("approach_normal_dot_threshold must be finite and in [-1, 0)"));
  }
  const double align = c.compression_axis_alignment_min;
  if (!std::isfinite(align) || align <= 0 || align > 1) {
    return fail(std::string("compression_axis_alignment_min must be finite and in (0, 1]"));
  }
  // Kept apart from head because the array and range checks between them come earlier in field
  // order, which decides the error reported.
  const Rule tail[] = {
      {"reference_lead_limit_rad", c.reference_lead_limit_rad, is_positive, true},
      {"contact_max_travel_rad", c.contact_max_travel_rad, is_non_negative, false},
      {"contact_settle_time_s", c.contact_settle_time_s, is_non_negative, false},
      {"contact_max_error_m", c.contact_max_error_m, is_positive, true},
      {"internal_force_n", c.internal_force_n, is_non_negative, false},
      {"pressing_axis_filter_time_s", c.pressing_axis_filter_time_s, is_positive, true},
      {"tangential_position_gain", c.tangential_position_gain, is_positive, true},
      {"posture_position_gain", c.posture_position_gain, is_non_negative, false},
      {"pressing_position_offset_limit_rad", c.pressing_position_offset_limit_rad, is_positive,
       true},
      {"task_pseudoinverse_rcond", c.task_pseudoinverse_rcond, is_positive, true},
  };
  for (const Rule& r : tail) {
    if (!r.ok(r.value))
      return fail(r.positive_rule ? positive_text(r.name) : non_negative_text(r.name));
  }
  for (const double v : c.task_point_depth_m) {
    if (!is_non_negative(v)) return fail(non_negative_text("task_point_depth_m"));
  }
  // Longitudinal and lateral offsets may be negative, unlike the depth, so they need only be
  // finite.
  for (const double v : c.task_point_longitudinal_m) {
    if (!std::isfinite(v)) return fail(std::string("task_point_longitudinal_m must be finite"));
  }
  for (const double v : c.task_point_lateral_m) {
    if (!std::isfinite(v)) return fail(std::string("task_point_lateral_m must be finite"));
  }
  if (!is_non_negative(c.park_abduction_rad)) return fail(non_negative_text("park_abduction_rad"));
  return {};
}

std::optional<PosturePreset> posture_preset(std::uint8_t type) {
  constexpr std::array<double, 4> kZero4{};
  constexpr std::array<double, kFingers> kThresholds0{0.0025, 0.0055, 0.004, 0.0045, 0.0052};
  switch (type) {
    case 0:
      return PosturePreset{kTA, kTB, kTA, kTB, kZero4, kThresholds0, 1.0};
    case 1: {
      // Differs from preset 0 in the last two values of the index row (1.1 and -0.2 for 0.9 and
      // 0.677) and in the second threshold.
      const Block a = with_index_row(kTA, {-0.087, 0.134, 1.1, -0.2});
      return PosturePreset{a, kTB, a, kTB, kZero4, {0.0025, 0.0047, 0.004, 0.0045, 0.0052}, 1.0};
    }
    case 2: {
      const Block a = with_index_row(kTA, {-0.3, 0.55, 1.35, 0.25});
      return PosturePreset{a, kTB, a, kTB, kZero4, {0.0025, 0.0078, 0.004, 0.0045, 0.0052}, 3.0};
    }
    case 3: {
      constexpr std::array<double, 4> thumb{0.865, -1.103, 0.118, 0.011};
      // The same thumb posture serves for all four fingers and for init_thumb, while B is all
      // zeros. C and D still come from the per-finger blocks.
      const Block a{thumb, thumb, thumb, thumb};
      return PosturePreset{a, Block{}, kTA, kTB, thumb, kThresholds0, 1.0};
    }
    case 4: {
      Block d = kPB;
      const double firsts[4] = {1.307, 1.169, 1.059, 0.668};
      // Replaces the first column only, each value 0.05 above the one in B: 1.257 becomes 1.307
      // and 0.618 becomes 0.668.
      for (std::size_t r = 0; r < 4; ++r) d[r][0] = firsts[r];
      return PosturePreset{kPA, kPB, kPA, d, kZero4, {0.0025, 0.005, 0.01, 0.0077, 0.0043}, 1.0};
    }
    default:
      return std::nullopt;
  }
}

double clamp_step_dt(double dt) {
  // std::clamp would hand NaN back, as its comparisons with NaN are false, so NaN is caught first.
  // Infinity needs no such care and ends at 0.05.
  if (std::isnan(dt)) return 0.0001;
  return std::clamp(dt, 0.0001, 0.05);
}

ForceRampActions::ForceRampActions(std::initializer_list<ForceRampAction> actions) {
  for (const ForceRampAction& a : actions) {
    // Actions beyond the capacity are dropped and the first two kept.
    if (size_ < kCapacity) items_[size_++] = a;
  }
}

ForceRampActions force_ramp_supervisor(ForceRampState& s, const RampStatus& status,
                                       std::chrono::steady_clock::time_point now) {
  using Kind = ForceRampAction::Kind;
  constexpr auto kStep = std::chrono::seconds(1);
  // Tested before the phase, so a finished supervisor stays silent whatever the status says until
  // a caller enables it again.
  if (!s.enabled) return {};
  if (status.phase == OppositionPhase::Initialized) return {{Kind::Start}};
  if (status.phase == OppositionPhase::Finished) {
    // Switching off here makes Finished come out once, even if the phase stays Finished on later
    // ticks.
    s.enabled = false;
    s.finger.reset();
    s.deadline.reset();
    return {{Kind::Finished}};
  }
  // Outside pressing the state is left alone, so a ramp interrupted and resumed on the same finger
  // goes on from its old count and deadline.
  if (status.phase != OppositionPhase::Opposing || status.stage != OppositionStage::Pressing ||
      !status.active_finger) {
    return {};
  }
  if (s.finger != status.active_finger) {
    s.finger = status.active_finger;
    s.count = 0;
    // Deadlines count from the tick that acted, not from the previous deadline. A late tick
    // therefore delays the later steps and never shortens one.
    s.deadline = now + kStep;
    return {{Kind::SetForce, 2.0}};
  }
  if (s.deadline && now < *s.deadline) return {};
  // With count 0 n is 1 and gives 4 N, with count 1 it is 2 and gives 6 N, and with count 2 it is
  // 3 and ends the ramp.
  const unsigned n = s.count.value_or(0) + 1;
  if (n > 2) {
    // Forgetting the finger makes the next pressing tick count as a new one, which starts at 2 N.
    // Zero force stands ahead of Advance in the list, so a caller working through it in order
    // releases first.
    s.finger.reset();
    s.deadline.reset();
    return {{Kind::SetForce, 0.0}, {Kind::Advance}};
  }
  s.count = n;
  s.deadline = now + kStep;
  return {{Kind::SetForce, n == 1 ? 4.0 : 6.0}};
}

}  // namespace ovix::doctor::opposition
