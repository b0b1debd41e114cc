#pragma once

// Where an SDK user's calibrations stand: the stored hand models and tactile models of one
// user, the short summary after a hand-model calibration, the status words of the user menu
// and the user's full calibration text ("User show").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "commands/timestamps.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::cli::calib {

/// A stored model file.
struct StoredModel {
  std::string path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::optional<ZonedTime> calibrated_at;  ///< the file's modification time
};

struct TactileEntry {
  std::string sn;
  bool calibrated = false;
  std::optional<ZonedTime> calibrated_at;
  std::vector<std::string> missing_model_files;
};

struct UserCalibrationStatus {
  std::optional<StoredModel> left_hand;
  std::optional<StoredModel> right_hand;
  std::vector<TactileEntry> tactile;  ///< by serial number

  const std::optional<StoredModel>& hand(bool right) const { return right ? right_hand : left_hand; }
};

/// What the user's storage holds (the Default user: nothing).
UserCalibrationStatus user_calibration_status(const sdk::UserInfo& user);

/// "Calibrated" in green bold, or "Uncalibrated" dim.
std::string calibrated_word(bool stored);
/// The user's display name made visible, in bright cyan.
std::string styled_user_name(const sdk::UserInfo& user, bool forced);

/// "• User: {}\n• Handedness: {}\n• URDF Result: {}{}": the result's handedness, its
/// calibrated_urdf (else the stored model's path, else "Unavailable") and the stored model's
/// size and time. `forced` styles it whatever the stream's colour setting.
std::string calibration_summary_text(const sdk::UserInfo& user, const UserCalibrationStatus& status,
                                     const base::json::Value& result, bool forced);

/// The user's calibration text ("User: ...", the hand models per side, the tactile models per
/// serial number), without its final line break.
std::string user_show_text(const sdk::UserInfo& user, bool is_current, const UserCalibrationStatus& status);

/// Nothing when `name` may name a new user: 1 to 32 characters, each an ASCII letter, digit, '_'
/// or '-', not starting with '-', and no existing user of exactly that name; else the text to
/// show under the input.
std::optional<std::string> validate_new_user_name(const std::vector<std::string>& existing, std::string_view name);

}  // namespace ovix::cli::calib
