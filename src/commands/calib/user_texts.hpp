#pragma once

// The hand-model calibration's texts of where a user's calibrations stand: the short summary
// after a calibration, the status words of the user menu and its rule for a new user's name.
// The status itself and the full "User show" text are the `user` command's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "commands/user/calibration_status.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::cli::calib {

/// "Calibrated" in green bold, or "Uncalibrated" dim.
std::string calibrated_word(bool stored);
/// The user's display name made visible, in bright cyan.
std::string styled_user_name(const sdk::UserInfo& user, bool forced);

/// "• User: {}\n• Handedness: {}\n• URDF Result: {}{}": the result's handedness, its
/// calibrated_urdf (else the stored model's path, else "Unavailable") and the stored model's
/// size and time. `forced` styles it whatever the stream's colour setting.
std::string calibration_summary_text(const sdk::UserInfo& user,
                                     const user::CalibrationStatus& status,
                                     const base::json::Value& result, bool forced);

/// Nothing when `name` may name a new user (the `user` command's name rule, and no existing
/// user of exactly that name); else the text to show under the input.
std::optional<std::string> validate_new_user_name(const std::vector<std::string>& existing,
                                                  std::string_view name);

}  // namespace ovix::cli::calib
