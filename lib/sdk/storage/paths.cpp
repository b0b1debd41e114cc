/*
 * Builds the paths of the SDK's per-user storage and recognises hand model files inside it. The
 * builders are stacked: each takes the base or a parent directory from another and appends its
 * part, so an id refused in user_base_dir fails all that build on it. Apart from
 * ensure_parent_dir, which creates directories, the functions here compose or compare paths and do
 * not look for the files.
 */
#include "sdk/storage/paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "sdk/storage/home_dir.hpp"
#include "sdk/storage/ids.hpp"

namespace ovix::sdk {

namespace fs = std::filesystem;

std::string_view hand_model_file_name(HandSide side) noexcept {
  return side == HandSide::Left ? "left_hand.urdf" : "right_hand.urdf";
}

fs::path sdk_storage_root() {
  // Without a data root the path is relative, so it depends on the working directory of the
  // process.
  auto root = ovix_data_root();
  return (root ? *root : fs::path(".") / ".ovix") / "sdk";
}

fs::path sdk_users_dir() { return sdk_storage_root() / "users"; }

fs::path user_registry_path() { return sdk_users_dir() / "registry.toml"; }

// Appending an absolute path replaces the left side, so an id such as "/x" would leave the users
// directory. That is why user_base_dir validates first.
fs::path sdk_user_dir(std::string_view id) { return sdk_users_dir() / fs::path(id); }

Result<fs::path, SdkError> user_base_dir(std::string_view id) {
  if (auto ok = validate_user_storage_id(id); !ok) return fail(ok.error());
  return id.empty() ? sdk_storage_root() : sdk_user_dir(id);
}

Result<fs::path, SdkError> user_params_path(std::string_view id, std::string_view sn) {
  // The serial number is checked before the id, so when both are bad its error is the one
  // returned.
  if (auto ok = validate_device_sn(sn); !ok) return fail(ok.error());
  return user_base_dir(id).map(
      [&](fs::path base) { return base / "params" / (std::string(sn) + ".toml"); });
}

Result<fs::path, SdkError> user_models_dir(std::string_view id) {
  return user_base_dir(id).map([](fs::path base) { return base / "models"; });
}

Result<fs::path, SdkError> user_hand_model_path(std::string_view id, HandSide side) {
  return user_models_dir(id).map(
      [&](fs::path dir) { return dir / fs::path(hand_model_file_name(side)); });
}

Result<fs::path, SdkError> user_tactile_dir(std::string_view id, std::string_view sn) {
  if (auto ok = validate_device_sn(sn); !ok) return fail(ok.error());
  return user_base_dir(id).map([&](fs::path base) { return base / "tactile" / fs::path(sn); });
}

Result<fs::path, SdkError> tactile_calibration_data_dir(std::string_view id, std::string_view sn) {
  return user_tactile_dir(id, sn).map([](fs::path dir) { return dir / "calibration-data"; });
}

Result<TactileModelPaths, SdkError> tactile_model_paths(std::string_view id, std::string_view sn) {
  return user_tactile_dir(id, sn).map([](fs::path dir) {
    fs::path model = dir / "model";
    return TactileModelPaths{model, model / "contact.safetensors", model / "contact.npz"};
  });
}

Result<void, SdkError> ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "a.toml" has an empty parent, and there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  // The error_code overload reports failure without throwing. Directories that already exist are
  // no error.
  fs::create_directories(parent, ec);
  if (ec) {
    return fail(SdkError::internal(
        fmt::format("failed to create directory {}: {}", parent.string(), ec.message())));
  }
  return {};
}

bool is_managed_hand_model_path(std::string_view id, const fs::path& path) {
  auto dir = user_models_dir(id);
  if (!dir) return false;
  const fs::path name = path.filename();
  if (name != "left_hand.urdf" && name != "right_hand.urdf") return false;
  // Compared element by element as written, without resolving links or "..", so
  // "models/../models/left_hand.urdf" does not match.
  return path.parent_path() == *dir;
}

bool is_device_hand_model_file(std::string_view id, const fs::path& path) {
  auto dir = user_models_dir(id);
  if (!dir || path.parent_path() != *dir) return false;
  const std::string name = path.filename().string();
  // Excluding the managed names keeps this and is_managed_hand_model_path from both accepting one
  // path. "right_hand_v2.urdf" passes, while "hand.urdf" lacks "_hand" and fails.
  if (name.empty() || name == "left_hand.urdf" || name == "right_hand.urdf") return false;
  return name.find("_hand") != std::string::npos && name.ends_with(".urdf");
}

}  // namespace ovix::sdk
