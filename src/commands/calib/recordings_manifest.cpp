/*
 * Turns a parsed manifest into the few values the export needs, or into the text of the first
 * check it fails. Values of the wrong type are read as absent throughout, so a malformed manifest
 * ends in an error text or an empty value. Paths of recordings are passed on unchecked;
 * `is_plain_relative_path` is the separate test for them.
 */
#include "commands/calib/recordings_manifest.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>

#include "base/text/utf8.hpp"

namespace ovix::cli::calib {
namespace {

// Null also when `v` is no object, so nested lookups need no type check first.
const base::json::Value* member(const base::json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(std::string(key)) : nullptr;
}
std::optional<std::string> text_member(const base::json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

}  // namespace

Result<RunManifest, std::string> validate_run_manifest(const base::json::Value& doc,
                                                       const std::string& dir_name) {
  if (!base::is_valid_utf8(dir_name))
    return fail(std::string("run directory name is not valid UTF-8"));
  RunManifest m;
  m.run_id = text_member(doc, "run_id").value_or("");
  // The first test matters for an empty `dir_name`, which the "" of a missing id would match.
  if (!text_member(doc, "run_id") || m.run_id != dir_name) {
    return fail(std::string("manifest run_id does not match its directory"));
  }
  const auto* version = member(doc, "schema_version");
  const std::string type = text_member(doc, "calibration_type").value_or("");
  std::string version_text = "?";
  std::optional<std::uint64_t> v;
  if (version != nullptr && version->is_number()) {
    // A number that doesn't fit, such as 2.5, leaves `v` empty: it is shown in the error but
    // matches no version.
    v = version->as_number().as_u64();
    version_text = v ? std::to_string(*v) : fmt::format("{}", version->as_number().as_f64());
  }
  if (!((v == 1u && type == "ik") || (v == 2u && type == "hand_model"))) {
    return fail(
        fmt::format("unsupported calibration manifest schema/type: {}/{}", version_text, type));
  }
  m.source = text_member(doc, "source").value_or("");
  if (m.source != "ovix_cli" && m.source != "ovix_studio" && m.source != "ovix_sdk") {
    return fail("unsupported calibration source " + m.source);
  }
  const auto* privacy = member(doc, "privacy");
  const auto* redacted = privacy ? member(*privacy, "redacted") : nullptr;
  if (privacy == nullptr || redacted == nullptr || !redacted->is_bool() || redacted->as_bool() ||
      text_member(*privacy, "data_class") != "raw_motion_data") {
    return fail(std::string("calibration privacy metadata is inconsistent"));
  }
  // Nothing from here on can fail; missing texts become empty.
  m.status = text_member(doc, "status").value_or("");
  m.started_at = text_member(doc, "started_at").value_or("");
  m.ended_at = text_member(doc, "ended_at");
  if (const auto* full = member(doc, "full_recording"))
    m.full_file = text_member(*full, "file").value_or("");
  if (const auto* steps = member(doc, "steps"); steps && steps->is_array()) {
    for (const auto& s : steps->as_array()) {
      if (auto f = text_member(s, "file")) m.step_files.push_back(*f);
    }
  }
  return m;
}

bool is_plain_relative_path(const std::string& text) {
  if (text.empty()) return false;
  const std::filesystem::path p(text);
  if (p.has_root_name() || p.has_root_directory()) return false;
  // "steps/" is refused too: its trailing slash yields an empty last part.
  for (const auto& part : p) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

}  // namespace ovix::cli::calib
