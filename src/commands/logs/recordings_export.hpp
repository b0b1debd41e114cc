#pragma once

// The managed recordings a support bundle carries: each run named by `--recording` copied
// from the recordings directory into "<staging>/recordings/<run id>/" (its manifest and its
// recording file), with every problem one failure entry. Nothing outside a run's directory is
// read; links are never followed out of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/calib/recordings_export.hpp"

namespace ovix::cli::logs {

using calib::ExportFailureEntry;

struct RecordingRunExportEntry {
  std::string run_id;
  std::string status;  ///< the manifest's, "unknown" when it has none
  bool complete = false;
  std::vector<std::string> files;  ///< bundle paths "recordings/<id>/<name>"
  friend bool operator==(const RecordingRunExportEntry&, const RecordingRunExportEntry&) = default;
};
OVIX_FIELDS(RecordingRunExportEntry, run_id, status, complete, files);

struct RecordingsExport {
  bool redacted = false;
  std::string data_class = "raw_motion_and_control_data";
  std::uint64_t selected_runs = 0;
  std::uint64_t exported_runs = 0;
  std::uint64_t exported_files = 0;
  std::vector<RecordingRunExportEntry> runs;
};
OVIX_FIELDS(RecordingsExport, redacted, data_class, selected_runs, exported_runs, exported_files,
            runs);

struct RecordingsExportResult {
  RecordingsExport section;
  std::vector<ExportFailureEntry> failures;
};

/// Not empty, not "." or "..", only ASCII letters, digits, "-" and "_"; else "invalid recording
/// ID: <id>".
Result<void, std::string> validate_run_id(std::string_view id);
/// Exactly one path component, not "." or ".."; else "invalid recording artifact path".
Result<void, std::string> validate_artifact_name(std::string_view name);

/// The failure entry of a run: stage "recording_export", the run id as its path.
ExportFailureEntry recording_export_failure(std::string_view run_id, std::string error);

/// Copies the runs `run_ids` of `recordings` (none: every run fails with "could not determine
/// the recordings directory") into `<staging>/recordings/<id>/`.
RecordingsExportResult export_recordings(const std::vector<std::string>& run_ids,
                                         const std::optional<std::filesystem::path>& recordings,
                                         const std::filesystem::path& staging);

}  // namespace ovix::cli::logs
