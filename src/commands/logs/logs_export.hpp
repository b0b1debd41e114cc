#pragma once

// `ovix logs export`: the support bundle. The redacted text logs of the recent days (and on
// request the communication dumps), the redacted host snapshot, the doctor's checkup, each
// reachable device's flash log, the calibration recordings of the days and the managed
// recordings asked for, with a manifest of what is inside and what failed, packed into one
// ZIP file. A failing piece becomes a failure entry and exit code 1; only what makes the bundle
// impossible ends the command with an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/result.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "core/schema/fields.hpp"

namespace ovix::cli::logs {

/// The command's report.
struct ExportRenderReport {
  std::string log_directory;
  std::string date_range;
  std::vector<std::string> text_sources;
  bool include_dump = false;
  std::uint64_t discovered = 0;
  std::uint64_t selected = 0;
  std::uint64_t exported = 0;
  std::string snapshot_status = "ok";
  std::string diagnosis_summary;
  std::uint64_t device_snapshots = 0;
  std::uint64_t flash_logs = 0;
  std::uint64_t recordings = 0;
  std::string output_path;
  std::string output_size;
  std::uint64_t failures = 0;
  /// One line per failure, in the manifest's order: "stage: error", or "stage (path): error".
  std::vector<std::string> failed_items;
  std::string logs_summary;
  std::vector<std::string> warnings;
  std::string exported_at;
};
OVIX_FIELDS(ExportRenderReport, log_directory, date_range, text_sources, include_dump, discovered,
            selected, exported, snapshot_status, diagnosis_summary, device_snapshots, flash_logs,
            recordings, output_path, output_size, failures, failed_items, logs_summary, warnings,
            exported_at);
std::string human_text(const ExportRenderReport& report);
void write_json(base::json::Writer& w, const ExportRenderReport& report);

/// The bundle's path: no output, the current directory joined with `file_name`; an output
/// that ends with "/" or "\" or names an existing directory, that directory joined with it;
/// any other output as it is.
Result<std::filesystem::path, std::string> resolve_bundle_path(
    const std::optional<std::string>& output, const std::string& file_name);

/// The size warning of a bundle above 300 MiB (314572800 bytes), none up to it.
std::optional<std::string> bundle_size_warning(std::uint64_t bytes);

CommandResult run_logs_export(RunContext& context, const ExportArgs& args);

}  // namespace ovix::cli::logs
