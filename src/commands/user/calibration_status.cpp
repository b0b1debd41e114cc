/*
 * Reports which calibration files a user's folder holds: the two hand models and, per device
 * serial, the tactile contact model with its missing files. The serials are gathered first into a
 * sorted set, from model folders and parameter files, and each is then checked on disk. File
 * system errors do not surface as failures; what cannot be read counts as absent.
 */
#include "commands/user/calibration_status.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text/utf8.hpp"
#include "core/codec/toml_library.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::cli::user {
namespace {

namespace fs = std::filesystem;

std::optional<std::chrono::system_clock::time_point> modified_time(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::file_clock::to_sys(t);
}

// The link itself is examined, not its target, so a symbolic link to a model gives no entry. If
// the size cannot be read, the entry is still returned with size 0.
std::optional<ModelFileEntry> hand_model_entry(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  ModelFileEntry entry;
  entry.path = path;
  entry.file_name = path.filename().string();
  const auto size = fs::file_size(path, ec);
  entry.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  entry.modified = modified_time(path);
  return entry;
}

// The key's presence counts, whatever its value. A file that cannot be opened or is not valid TOML
// counts as not setting it.
bool sets_sensitivity(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return false;
  try {
    const toml::table table = toml::parse(text.str());
    return table.at_path("algorithms.tactile_binary.sensitivity").node() != nullptr;
  } catch (const toml::parse_error&) {
    return false;
  }
}

// A serial found in both places is kept once. For example, a folder tactile/A1 and a file
// params/A1.toml that sets the sensitivity both give "A1".
void collect_serials(const fs::path& dir, std::set<std::string>& serials) {
  std::error_code ec;
  for (fs::directory_iterator it(dir / "tactile", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one unreadable entry is skipped without ending the loop.
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)) && !sec) {
      serials.insert(it->path().filename().string());
    }
  }
  ec.clear();
  for (fs::directory_iterator it(dir / "params", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    const fs::path& p = it->path();
    if (p.extension().native() != ".toml") continue;
    const std::string stem = p.stem().native();
    if (stem.empty() || !base::is_valid_utf8(stem)) continue;
    if (sets_sensitivity(p)) serials.insert(stem);
  }
}

}  // namespace

std::vector<std::string> missing_tactile_model_files(
    const std::optional<std::set<std::string>>& listed) {
  std::vector<std::string> missing;
  for (const char* name : kTactileModelFiles) {
    // With no list at all, each model file is reported missing.
    if (!listed || !listed->contains(name)) missing.emplace_back(name);
  }
  return missing;
}

CalibrationStatus read_calibration_status(const sdk::UserInfo& user, const fs::path& dir) {
  CalibrationStatus status;
  // The default user's hand models stay unset even if such files exist.
  if (!user.is_default) {
    status.left_hand = hand_model_entry(dir / "models" / "left_hand.urdf");
    status.right_hand = hand_model_entry(dir / "models" / "right_hand.urdf");
  }
  std::set<std::string> serials;
  collect_serials(dir, serials);
  for (const std::string& sn : serials) {
    TactileModelEntry entry;
    entry.sn = sn;
    // A serial known just from its parameter file may have no such folder; its model files are
    // then all listed as missing.
    entry.model_dir = dir / "tactile" / sn / "model";
    for (const char* name : kTactileModelFiles) {
      std::error_code ec;
      if (!fs::exists(entry.model_dir / name, ec)) entry.missing_files.emplace_back(name);
    }
    if (entry.complete()) entry.model_time = modified_time(entry.model_dir / "contact.json");
    status.tactile.push_back(std::move(entry));
  }
  return status;
}

CalibrationStatus user_calibration_status(const sdk::UserInfo& user) {
  auto dir =
      sdk::user_base_dir(user.is_default ? std::string_view() : std::string_view(user.user_id));
  // An unresolved folder gives the same empty status as a user with no calibration.
  if (!dir) return {};
  return read_calibration_status(user, *dir);
}

}  // namespace ovix::cli::user
