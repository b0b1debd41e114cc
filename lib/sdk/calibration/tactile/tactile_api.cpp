#include "sdk/calibration/tactile/tactile_api.hpp"

#include <fmt/format.h>

#include <span>
#include <system_error>
#include <utility>

#include "base/log/log.hpp"
#include "base/sha256.hpp"
#include "core/device_class.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {
namespace {

namespace fs = std::filesystem;

fs::path under(const fs::path& base, const fs::path& p) { return p.is_absolute() ? p : base / p; }

SdkError promote_error(std::string text) { return SdkError::internal("tactile promote: " + text); }

// The same directory written another way ("/a/./b/", "/a//b") compares equal.
fs::path comparable(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::string calibration_bag_file_name(std::uint32_t step, std::string_view pose_name) {
  // Hex digits only: the name is the same for every pose name a caller passes, never holds a
  // separator, and two pose names never share a file.
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(pose_name.data()), pose_name.size());
  return fmt::format("step{}_{}.bag", step, base::hex_lower(bytes));
}

Result<fs::path, SdkError> calibration_bag_dir(std::string_view user_id, std::string_view serial,
                                               const std::optional<fs::path>& override_path) {
  auto dir = tactile_calibration_data_dir(user_id, serial);
  if (!dir) return fail(std::move(dir.error()));
  if (!override_path) return std::move(*dir);
  return under(*dir, *override_path);
}

fs::path calibration_bag_path(const fs::path& base, const std::optional<fs::path>& override_path,
                              std::uint32_t step, std::string_view pose_name) {
  const std::string name = calibration_bag_file_name(step, pose_name);
  if (!override_path) return base / name;
  fs::path p = under(base, *override_path);
  if (p.extension() == ".bag") return p;
  return p / name;
}

Result<void, SdkError> promote_staged_model(const fs::path& staged, const fs::path& canonical) {
  std::error_code ec;
  const fs::path parent = canonical.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return fail(promote_error(fmt::format("mkdir {}: {}", parent.string(), ec.message())));

  const fs::path backup = parent / kPromoteBackupName;
  const bool has_canonical = fs::exists(fs::symlink_status(canonical, ec));
  if (!has_canonical && fs::exists(fs::symlink_status(backup, ec))) {
    // An earlier promotion stopped between taking the backup and installing: the backup is the
    // installed model. Put it back; if that fails, keep it and install nothing.
    fs::rename(backup, canonical, ec);
    if (ec) {
      return fail(
          promote_error(fmt::format("restore backup {}: {}", backup.string(), ec.message())));
    }
    OVIX_LOG_WARN(kTactileApiTarget, "tactile promote: restored the prior model from {} to {}",
                  backup.string(), canonical.string());
  } else {
    fs::remove_all(backup, ec);  // a leftover of an earlier run; errors do not matter
  }

  if (fs::exists(fs::symlink_status(canonical, ec))) {
    fs::rename(canonical, backup, ec);
    if (ec) return fail(promote_error(fmt::format("back up canonical model: {}", ec.message())));
    std::error_code install;
    fs::rename(staged, canonical, install);
    if (!install) {
      fs::remove_all(backup, ec);
      return {};
    }
    std::error_code restore;
    fs::rename(backup, canonical, restore);
    if (restore) {
      OVIX_LOG_ERROR(kTactileApiTarget,
                     "tactile promote: install failed and restore also failed ({}); prior model "
                     "preserved at {}",
                     restore.message(), backup.string());
    }
    return fail(promote_error(fmt::format("install staged model: {}", install.message())));
  }
  fs::rename(staged, canonical, ec);
  if (ec) return fail(promote_error(fmt::format("install staged model: {}", ec.message())));
  return {};
}

Result<void, SdkError> reset_stale_model_dir(SdkParamStore& store, const fs::path& installed_dir) {
  const std::optional<std::string> current = store.get_string(kTactileModelDirKey);
  if (!current || current->empty()) return {};
  if (comparable(fs::path(*current)) == comparable(installed_dir)) return {};
  OVIX_LOG_WARN(kTactileApiTarget,
                "tactile install: resetting stale explicit {}={} to empty so the freshly installed "
                "model at {} takes effect (SN default load)",
                kTactileModelDirKey, *current, installed_dir.string());
  // The key is retired on gloves (loading drops it, writing refuses it): removing it is the
  // empty value that a later load would give anyway.
  store.remove_value(kTactileModelDirKey);
  return store.save();
}

Result<void, SdkError> reset_stale_model_dir(std::string_view serial,
                                             const fs::path& installed_dir) {
  auto store = SdkParamStore::load_for_current_user(std::string(serial), core::kDeviceClassGlove);
  if (!store) return fail(std::move(store.error()));
  return reset_stale_model_dir(**store, installed_dir);
}

}  // namespace ovix::sdk::glove
