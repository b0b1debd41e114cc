#pragma once

// The glove's tactile file operations: where a calibration's bag files go, the installation of
// a staged contact model as the device's canonical model (with a backup and a restore path),
// and the clearing of an explicit model directory that would hide the installed model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/param_store.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kTactileApiTarget = "ovix_sdk::devices::ovix_glove::tactile_api";

/// The explicit model directory key of the tactile handlers.
inline constexpr std::string_view kTactileModelDirKey = "algorithms.tactile_binary.model_dir";

/// The sibling of the canonical model directory that holds the prior model during a promotion.
inline constexpr std::string_view kPromoteBackupName = "model.promote-bak";

/// "step{step}_{pose}.bag" with the pose name's bytes in lower-case hexadecimal, two digits
/// each ("claw_curl" at step 2: "step2_636c61775f6375726c.bag").
std::string calibration_bag_file_name(std::uint32_t step, std::string_view pose_name);

/// The calibration data directory of the user's device; with an override, the override when
/// it is absolute, else the override under that directory. Lookup errors are passed on.
Result<std::filesystem::path, SdkError> calibration_bag_dir(
    std::string_view user_id, std::string_view serial,
    const std::optional<std::filesystem::path>& override_path);

/// The bag file of a step: `base` / the step's file name; with an override p (absolute, else
/// under `base`), p itself when its extension is "bag", else p / the step's file name.
std::filesystem::path calibration_bag_path(
    const std::filesystem::path& base, const std::optional<std::filesystem::path>& override_path,
    std::uint32_t step, std::string_view pose_name);

/// Installs the staged model directory as `canonical`. The prior model is moved aside to the
/// sibling "model.promote-bak" and removed only once the staged one is in place; a failed
/// install puts it back. A backup left by an interrupted promotion while `canonical` is missing
/// is restored first (it is the last installed model), never deleted. `Internal` errors
/// "tactile promote: ...".
Result<void, SdkError> promote_staged_model(const std::filesystem::path& staged,
                                            const std::filesystem::path& canonical);

/// Clears `algorithms.tactile_binary.model_dir` when it names another directory than
/// `installed_dir` (compared as paths), with a warning, and saves the store. The key is no
/// longer written on gloves, so clearing removes it.
Result<void, SdkError> reset_stale_model_dir(SdkParamStore& store,
                                             const std::filesystem::path& installed_dir);
/// The same on the glove's store of `serial` for the current SDK user, loaded (an empty one
/// when it has no file yet).
Result<void, SdkError> reset_stale_model_dir(std::string_view serial,
                                             const std::filesystem::path& installed_dir);

}  // namespace ovix::sdk::glove
