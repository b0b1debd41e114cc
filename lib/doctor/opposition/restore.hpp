#pragma once

// The save-and-restore of the three per-joint parameters the thumb-opposition item changes
// (control mode, effort limit, MIT gains): picking the saved values of given joints, comparing
// what the hand reads back with what was saved, the JSON of saved values, the names of the
// fingers that never reached the thumb, and the warning left when the hardware session ends
// with parameters not put back.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace ovix::doctor::opposition {

inline constexpr std::uint8_t kModeNotCaptured = 255;

struct MitPair {
  float kp = 0;
  float kd = 0;
  friend bool operator==(const MitPair&, const MitPair&) = default;
};

/// The entries at `joints`, in their order (each joint below the array's length).
template <class T>
std::vector<T> gather_joint_values(std::span<const std::size_t> joints, std::span<const T> values) {
  std::vector<T> out;
  out.reserve(joints.size());
  for (const std::size_t j : joints) out.push_back(values[j]);
  return out;
}

/// Whether a float read back is the saved one: |read − saved| ≤ max(|read|, 1) × 0.0001; NaN
/// never matches.
bool readback_matches(float read, float saved);

/// The positions at which the read values differ from the saved ones (a position past the
/// saved list, or a saved value not captured, differs).
std::vector<std::size_t> control_mode_mismatches(std::span<const std::uint8_t> read,
                                                 std::span<const std::uint8_t> saved);
std::vector<std::size_t> effort_limit_mismatches(std::span<const float> read,
                                                 std::span<const std::optional<float>> saved);
std::vector<std::size_t> mit_params_mismatches(std::span<const MitPair> read,
                                               std::span<const std::optional<MitPair>> saved);

/// Each byte as a value, none for 255.
std::vector<std::optional<std::uint8_t>> control_modes_to_optional(
    std::span<const std::uint8_t> modes);
/// JSON of saved values: numbers (non-finite and absent as null), {"kp", "kd"} objects or null.
base::json::Value control_modes_to_json(std::span<const std::uint8_t> modes);
base::json::Value effort_limits_to_json(std::span<const std::optional<float>> limits);
base::json::Value mit_params_to_json(std::span<const std::optional<MitPair>> gains);

/// The per-joint gains of a hardware command as 32-bit pairs.
std::vector<MitPair> mit_gains_from_command(std::span<const double> kp, std::span<const double> kd);

/// "index", "middle", "ring", "pinky" of the set flags, in order.
std::vector<std::string> unreached_finger_names(const std::array<bool, 4>& flags);
/// "a finger", "the {} finger", "the {}, {} and {} fingers".
std::string unreached_fingers_phrase(const std::vector<std::string>& names);

/// A parameter left changed, for the teardown warning: its name and joints.
struct UnrestoredJoints {
  std::string param;
  std::vector<unsigned> joints;
};
/// "control_mode (joints [3, 7, 11])" each.
std::vector<std::string> teardown_unrestored_texts(const std::vector<UnrestoredJoints>& changes);
/// The warning a hardware session leaves when it ends: unrestored parameters after a verified
/// or unverified teardown, an unverified teardown alone, or none.
std::optional<std::string> teardown_warning(const std::vector<UnrestoredJoints>& changes,
                                            bool verified);

}  // namespace ovix::doctor::opposition
