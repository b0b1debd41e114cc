#pragma once

// The reports of `ovix user`: each view is a record with a human text and a JSON document
// whose keys are its fields in declaration order (absent optional fields left out unless the
// field says null).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "commands/user/calibration_status.hpp"
#include "output/stream.hpp"
#include "sdk/storage/bundle_paths.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::cli::user {

using TimePoint = std::chrono::system_clock::time_point;

struct Calibrated {
  bool left = false;
  bool right = false;
};

struct ListRow {
  std::string name;
  bool is_current = false;
  std::optional<bool> is_default;
  std::optional<bool> calibratable;
  std::optional<Calibrated> calibrated;
  std::optional<std::string> created_at;
};

struct ListView {
  std::vector<ListRow> users;
};

struct HandArtifactView {
  bool calibrated = false;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> size_bytes;
  std::optional<TimePoint> calibrated_at;
};

struct TactileEntryView {
  std::string sn;
  bool calibrated = false;
  std::optional<TimePoint> calibrated_at;
  std::vector<std::string> missing_model_files;
};

struct ShowView {
  std::string name;
  bool is_current = false;
  std::optional<std::string> description;
  HandArtifactView left_hand;
  HandArtifactView right_hand;
  std::vector<TactileEntryView> tactile;
};

struct ActionView {
  std::string action;  ///< "created", "switched", "renamed", "deleted"
  std::string name;
  std::optional<std::string> previous_name;
  std::string current_user;
  std::string message;  ///< human only
};

struct ComponentView {
  std::string name;
  std::optional<std::string> device_sn;
  std::string state;  ///< "present", "missing", "skipped"
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  friend bool operator==(const ComponentView&, const ComponentView&) = default;
};

struct ExportView {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size_bytes;
  std::vector<ComponentView> components;
};

struct PreviewView {
  std::string source_user;
  std::string created_at;
  std::optional<std::uint32_t> bundle_version;
  std::vector<std::string> device_sns;
  std::vector<ComponentView> components;
  std::string preview_text;  ///< human only: the preview body
};

struct ImportView {
  std::string name;
  std::string current_user;
  std::vector<ComponentView> components;
};

/// One row per user in registry order; the calibration status is read only for users other
/// than the default user (`status_of`).
std::vector<ListRow> user_list_rows(
    const std::vector<sdk::UserInfo>& users, std::string_view current_user_id,
    CalibrationStatus (*status_of)(const sdk::UserInfo&) = user_calibration_status);

ShowView build_show_view(const sdk::UserInfo& user, bool is_current,
                         const CalibrationStatus& status);

/// RFC 3339 in UTC with "+00:00", a fraction (3, 6 or 9 digits) only when not zero.
std::string serialize_calibrated_at(TimePoint time);

/// "  Left : calibrated  <file>  <size>  <time>" or "  Left : not calibrated  –", styled by
/// the colour setting of `stream`.
std::string render_hand_artifact_line(std::string_view label, const HandArtifactView& view,
                                      Stream stream = Stream::Stdout);
/// The user's calibration text (`ovix user show`, and the calibration menu's "User show" on
/// standard error), styled by the colour setting of `stream`, without its final line break.
std::string user_show_text(const ShowView& view, Stream stream);

/// The bundle report as components: state and reason words by their numbers, no detail.
std::vector<ComponentView> map_bundle_components(const std::vector<sdk::BundleArtifact>& report);
/// Puts a "tactile.model" component of its device into `list`: replaces the device's entry
/// (unless `keep_present` and that entry is "present"), else appends.
void upsert_component(std::vector<ComponentView>& list, ComponentView component, bool keep_present);
ComponentView incomplete_model_component(std::string_view sn,
                                         const std::vector<std::string>& missing);
/// Every device named by a component or by `model_devices` (ascending, once) that has no
/// present "tactile.model" gets one: incomplete, not declared, or not in the bundle.
void reconcile_model_components(std::vector<ComponentView>& list,
                                const std::map<std::string, std::set<std::string>>& model_devices);

/// Present lines "  - <name>[ [sn]]", then skipped lines; "(none installed)" or "(no
/// artifacts)" when nothing is present.
std::string render_artifact_list(const std::vector<ComponentView>& components);
/// "  - SN <sn> (missing a, b)" per entry with some but not all files.
std::vector<std::string> incomplete_tactile_lines(const std::vector<TactileModelEntry>& entries);

std::string human_text(const ListView& view);
std::string human_text(const ShowView& view);
std::string human_text(const ActionView& view);
std::string human_text(const ExportView& view);
std::string human_text(const PreviewView& view);
std::string human_text(const ImportView& view);
void write_json(base::json::Writer& w, const ListView& view);
void write_json(base::json::Writer& w, const ShowView& view);
void write_json(base::json::Writer& w, const ActionView& view);
void write_json(base::json::Writer& w, const ExportView& view);
void write_json(base::json::Writer& w, const PreviewView& view);
void write_json(base::json::Writer& w, const ImportView& view);

}  // namespace ovix::cli::user
