#pragma once

// The check of a calibration run's manifest as the support-bundle export reads it (written by
// another process or an older version, so nothing in it is trusted).

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace ovix::cli::calib {

/// The manifest's values the export uses.
struct RunManifest {
  std::string run_id;
  std::string source;
  std::string status;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string full_file;                ///< `full_recording.file`, empty when absent
  std::vector<std::string> step_files;  ///< every `steps[].file` that is text
};

/// Checks the manifest of the run directory named `dir_name`: "run directory name is not valid
/// UTF-8", "manifest run_id does not match its directory", "unsupported calibration manifest
/// schema/type: {}/{}" (only 1/"ik" and 2/"hand_model"), "unsupported calibration source {}",
/// "calibration privacy metadata is inconsistent".
Result<RunManifest, std::string> validate_run_manifest(const base::json::Value& doc,
                                                       const std::string& dir_name);

/// Whether a run-relative path is made of plain names only (no root, no "." or "..").
bool is_plain_relative_path(const std::string& text);

}  // namespace ovix::cli::calib
