#pragma once

// The calibration recordings' part of a support bundle: the runs below the recordings root
// whose manifests hold up, dated inside the export's range, copied into a staging directory,
// with one failure entry per problem (paths shown relative to the root, the home as "~").
// Everything on disk is distrusted: paths stay inside their run, only regular files are read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/json/value.hpp"
#include "core/schema/fields.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli::calib {

/// One problem met while collecting: "calibration_scan", "calibration_path",
/// "calibration_manifest", "calibration_time" or "calibration_copy".
struct ExportFailureEntry {
  std::string stage;
  std::optional<std::string> path;  ///< relative to the recordings root, '/'-separated
  std::string error;
  friend bool operator==(const ExportFailureEntry&, const ExportFailureEntry&) = default;
};
OVIX_FIELDS(ExportFailureEntry, stage, path, error);

struct CalibrationRunExportEntry {
  std::string run_id;
  std::string source;
  std::string status;  ///< the manifest's; "interrupted" for a "recording" run nobody writes
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string time_basis;          ///< "manifest" or "directory_mtime"
  bool partial_snapshot = false;   ///< a copy failed, or the manifest says "recording"
  std::vector<std::string> files;  ///< run-relative paths copied
};
OVIX_FIELDS(CalibrationRunExportEntry, run_id, source, status, started_at, ended_at, time_basis,
            partial_snapshot, files);

struct CalibrationRecordingsExport {
  bool redacted = false;
  std::string data_class = "raw_motion_data";
  std::uint64_t discovered_runs = 0;
  std::uint64_t selected_runs = 0;
  std::uint64_t exported_runs = 0;
  std::uint64_t exported_files = 0;
  std::vector<CalibrationRunExportEntry> runs;
};
OVIX_FIELDS(CalibrationRecordingsExport, redacted, data_class, discovered_runs, selected_runs,
            exported_runs, exported_files, runs);

/// Local calendar days, both included.
struct ExportDateRange {
  std::chrono::year_month_day first;
  std::chrono::year_month_day last;
};

struct CollectedCalibrationRecordings {
  CalibrationRecordingsExport section;
  std::vector<ExportFailureEntry> failures;
};

/// The failure entry of `message` about `path` (none: no single path): `path` relative to
/// `root` when it lies strictly below it through plain names; in the text that path becomes
/// "<calibration-recordings>/<relative>", then the root "<calibration-recordings>", then the
/// home "~".
ExportFailureEntry calibration_failure_entry(std::string_view stage,
                                             const std::filesystem::path& root,
                                             const std::optional<std::filesystem::path>& path,
                                             std::string message,
                                             const std::optional<std::filesystem::path>& home);

/// Collects the runs below `root` into `staging` (one directory per run id). `home` is only
/// for the failure texts.
CollectedCalibrationRecordings collect_calibration_recordings(
    const std::filesystem::path& root, const std::filesystem::path& staging,
    const ExportDateRange& range, const std::optional<std::filesystem::path>& home);
/// The same below the home's ".ovix/calibration/recordings" (HOME; none: one
/// "calibration_scan" failure "cannot resolve calibration recordings directory").
CollectedCalibrationRecordings collect_calibration_recordings(const std::filesystem::path& staging,
                                                              const ExportDateRange& range);

/// The collection as a job of the blocking pool.
base::channel::OneshotReceiver<sdk::JobResult<CollectedCalibrationRecordings>>
start_calibration_recordings_export(std::filesystem::path staging, ExportDateRange range);

/// The section's JSON object, members in declaration order.
base::json::Value calibration_recordings_json(const CalibrationRecordingsExport& section);
base::json::Value export_failure_json(const ExportFailureEntry& failure);

/// The largest manifest read.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

}  // namespace ovix::cli::calib
