#pragma once

// Where the SDK keeps each user's data. The default user (the empty id) keeps its data in the
// storage root itself; a named user in "users/<id>" below it.
//
//   <root>                      ~/.ovix/sdk (./.ovix/sdk without a home directory)
//   <root>/users/registry.toml  the user registry, with registry.lock beside it
//   <base>/params/<sn>.toml     per-device parameters
//   <base>/models/{left,right}_hand.urdf
//   <base>/tactile/<sn>/calibration-data, <base>/tactile/<sn>/model/contact.{safetensors,npz}

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

enum class HandSide { Left, Right };

/// "left_hand.urdf" or "right_hand.urdf".
std::string_view hand_model_file_name(HandSide side) noexcept;

/// The SDK storage root: the home directory / ".ovix" / "sdk", or "./.ovix/sdk" when no home
/// directory is known.
std::filesystem::path sdk_storage_root();
/// `sdk_storage_root() / "users"`.
std::filesystem::path sdk_users_dir();
/// `sdk_users_dir() / "registry.toml"`.
std::filesystem::path user_registry_path();
/// `sdk_users_dir() / id`, unchecked: callers that use it as a path check the id first.
std::filesystem::path sdk_user_dir(std::string_view id);

/// The user's base directory: the storage root for the empty id, else the user directory.
/// Every builder below checks the id (`validate_user_storage_id`) and the serial number
/// (`validate_device_sn`) and fails with their `Internal` errors.
Result<std::filesystem::path, SdkError> user_base_dir(std::string_view id);
Result<std::filesystem::path, SdkError> user_params_path(std::string_view id, std::string_view sn);
Result<std::filesystem::path, SdkError> user_models_dir(std::string_view id);
Result<std::filesystem::path, SdkError> user_hand_model_path(std::string_view id, HandSide side);
Result<std::filesystem::path, SdkError> user_tactile_dir(std::string_view id, std::string_view sn);
Result<std::filesystem::path, SdkError> tactile_calibration_data_dir(std::string_view id,
                                                                     std::string_view sn);

struct TactileModelPaths {
  std::filesystem::path dir;
  std::filesystem::path safetensors;
  std::filesystem::path npz;
};
Result<TactileModelPaths, SdkError> tactile_model_paths(std::string_view id, std::string_view sn);

/// Creates the parent directory of `path` and its ancestors; a path without a parent is left
/// alone. `Internal` "failed to create directory <dir>: <error>".
Result<void, SdkError> ensure_parent_dir(const std::filesystem::path& path);

/// Whether `path` is one of the user's two managed hand models (its parent is the user's
/// models directory, its name "left_hand.urdf" or "right_hand.urdf"); false for a refused id.
bool is_managed_hand_model_path(std::string_view id, const std::filesystem::path& path);

/// Whether `path` is a device's own hand model in the user's models directory: a name that is
/// no managed name, contains "_hand" and ends with ".urdf".
bool is_device_hand_model_file(std::string_view id, const std::filesystem::path& path);

}  // namespace ovix::sdk
