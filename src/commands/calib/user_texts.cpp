#include "commands/calib/user_texts.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "output/style.hpp"
#include "output/value_format.hpp"
#include "output/visible_text.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::cli::calib {
namespace {

namespace fs = std::filesystem;

std::optional<ZonedTime> modified_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto system = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(t - fs::file_time_type::clock::now());
  return local_zoned_time(system);
}

std::optional<StoredModel> stored_model(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  StoredModel m;
  m.path = path.string();
  m.file_name = path.filename().string();
  m.size_bytes = fs::file_size(path, ec);
  if (ec) m.size_bytes = 0;
  m.calibrated_at = modified_at(path);
  return m;
}

std::string paint_as(const Style& style, std::string_view text, bool forced) {
  const Style s = style.for_stderr();
  return forced ? paint(s, text, true) : paint_shown(s, text);
}

std::string time_text(const std::optional<ZonedTime>& t) { return t ? format_timestamp_with_zone(*t) : ""; }

}  // namespace

UserCalibrationStatus user_calibration_status(const sdk::UserInfo& user) {
  UserCalibrationStatus status;
  if (user.is_default) return status;
  if (auto left = sdk::user_hand_model_path(user.user_id, sdk::HandSide::Left)) status.left_hand = stored_model(*left);
  if (auto right = sdk::user_hand_model_path(user.user_id, sdk::HandSide::Right)) {
    status.right_hand = stored_model(*right);
  }
  auto base = sdk::user_base_dir(user.user_id);
  if (!base) return status;
  std::error_code ec;
  std::vector<std::string> serials;
  for (fs::directory_iterator it(*base / "tactile", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) serials.push_back(it->path().filename().string());
  }
  std::sort(serials.begin(), serials.end());
  for (const std::string& sn : serials) {
    auto paths = sdk::tactile_model_paths(user.user_id, sn);
    if (!paths) continue;
    TactileEntry entry;
    entry.sn = sn;
    const bool weights = fs::is_regular_file(paths->safetensors, ec);
    const bool arrays = fs::is_regular_file(paths->npz, ec);
    entry.calibrated = weights && arrays;
    if (entry.calibrated) entry.calibrated_at = modified_at(paths->safetensors);
    if (!entry.calibrated && fs::is_directory(paths->dir, ec)) {
      if (!weights) entry.missing_model_files.push_back(paths->safetensors.filename().string());
      if (!arrays) entry.missing_model_files.push_back(paths->npz.filename().string());
    }
    status.tactile.push_back(std::move(entry));
  }
  return status;
}

std::string calibrated_word(bool stored) {
  return stored ? paint_shown(Style{}.foreground(BasicColour::Green).with(kBold).for_stderr(), "Calibrated")
                : paint_shown(kDimStyle.for_stderr(), "Uncalibrated");
}

std::string styled_user_name(const sdk::UserInfo& user, bool forced) {
  return paint_as(kAccentStyle, visible_text(user.display_name), forced);
}

std::string calibration_summary_text(const sdk::UserInfo& user, const UserCalibrationStatus& status,
                                     const base::json::Value& result, bool forced) {
  std::string handedness = "unknown";
  std::optional<std::string> urdf;
  if (result.is_object()) {
    if (const auto* h = result.as_object().find("handedness"); h && h->is_string()) handedness = h->as_string();
    if (const auto* u = result.as_object().find("calibrated_urdf"); u && u->is_string()) urdf = u->as_string();
  }
  const std::string side = handedness == "left" ? "Left Hand" : handedness == "right" ? "Right Hand" : "Unknown";
  const std::optional<StoredModel>* stored = handedness == "left"    ? &status.left_hand
                                             : handedness == "right" ? &status.right_hand
                                                                     : nullptr;
  const bool has_stored = stored != nullptr && stored->has_value();
  const std::string shown = urdf ? *urdf : has_stored ? (*stored)->path : "Unavailable";
  std::string detail;
  if (has_stored) {
    const StoredModel& m = **stored;
    detail = m.calibrated_at ? fmt::format(" ({}, {})", human_byte_size(m.size_bytes), time_text(m.calibrated_at))
                             : fmt::format(" ({})", human_byte_size(m.size_bytes));
  }
  return fmt::format("\u2022 User: {}\n\u2022 Handedness: {}\n\u2022 URDF Result: {}{}", styled_user_name(user, forced),
                     side, paint_as(kAccentStyle, visible_text(shown), forced), detail);
}

std::string user_show_text(const sdk::UserInfo& user, bool is_current, const UserCalibrationStatus& status) {
  const Style green = kSuccessStyle.for_stderr();
  const Style dim = kDimStyle.for_stderr();
  std::string out = fmt::format("User: {}{}\n", visible_text(user.display_name), is_current ? " (current)" : "");
  if (user.description) out += fmt::format("Description: {}\n", visible_text(*user.description));
  out += "Hand model calibration (per user + hand side):\n";
  for (const bool right : {false, true}) {
    const char* side = right ? "Right" : "Left ";
    if (const auto& m = status.hand(right)) {
      out += fmt::format("  {}: {}  {}  {}  {}\n", side, paint_shown(green, "calibrated"), visible_text(m->file_name),
                         human_byte_size(m->size_bytes), time_text(m->calibrated_at));
    } else {
      out += fmt::format("  {}: {}  \u2013\n", side, paint_shown(dim, "not calibrated"));
    }
  }
  out += "Tactile calibration (per device SN):\n";
  if (status.tactile.empty()) out += fmt::format("  {}\n", paint_shown(dim, "none"));
  for (const TactileEntry& t : status.tactile) {
    if (t.calibrated) {
      out += fmt::format("  SN {}: {}  {}\n", visible_text(t.sn), paint_shown(green, "calibrated"),
                         time_text(t.calibrated_at));
    } else if (!t.missing_model_files.empty()) {
      std::string missing;
      for (const std::string& f : t.missing_model_files) missing += (missing.empty() ? "" : ", ") + f;
      out += fmt::format("  SN {}: {}  {}\n", visible_text(t.sn),
                         paint_shown(kWarningStyle.for_stderr(), "incomplete model"),
                         paint_shown(dim, fmt::format("(missing {})", missing)));
    } else {
      out += fmt::format("  SN {}: {}\n", visible_text(t.sn), paint_shown(dim, "not calibrated"));
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> validate_new_user_name(const std::vector<std::string>& existing,
                                                         std::string_view name) {
  std::size_t count = 0;
  bool format_ok = !name.empty() && name.front() != '-';
  for (unsigned char c : name) {
    if ((c & 0xC0) != 0x80) ++count;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    format_ok = format_ok && allowed;
  }
  if (!format_ok || count < 1 || count > 32) {
    return std::string("user name must be 1\u201332 chars of letters, digits, '_' or '-', and must not start with '-'");
  }
  for (const std::string& e : existing) {
    if (e == name) return fmt::format("user '{}' already exists", name);
  }
  return std::nullopt;
}

}  // namespace ovix::cli::calib
