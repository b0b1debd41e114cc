#pragma once

// `record list`: the recording runs kept under the recordings root, newest first, each with
// its effective status ("recording" while a recorder holds its lock, "interrupted" when a run
// left "preparing" or "recording" has none), and one failure text per run that cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "commands/common/run_context.hpp"
#include "core/documents/recording_manifest.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli::record {

struct HistoryRow {
  std::string run_id;
  std::string preset;
  std::string started_at;
  std::optional<double> duration_s;         ///< null when none
  std::optional<std::uint64_t> size_bytes;  ///< null when none
  std::string status;  ///< "recording", "interrupted", "completed", "partial" or "failed"
  std::string path;    ///< the run directory (U+FFFD for parts that are no valid text)
  std::vector<core::documents::ManifestDevice> devices;
  std::vector<core::documents::ManifestChannel> channels;
  std::vector<std::string> failures;
};

struct HistoryReport {
  std::vector<HistoryRow> recordings;
  std::vector<std::string> failures;
};

void write_json(base::json::Writer& writer, const HistoryReport& report);
/// The history table, or "No recordings found." / "{} recording manifest(s) could not be read".
std::string human_text(const HistoryReport& report);

/// The history of the runs under `root`, leaving out runs started before `cutoff_ns` (ns since
/// 1970) when it is given. A missing or unreadable root is an empty history; a root whose
/// entries cannot be listed is the command's failure.
Result<HistoryReport, CommandFailure> collect_recording_history(const std::filesystem::path& root,
                                                                std::optional<__int128> cutoff_ns);

/// `record list [--days N]`: prints the history; exit code 1 when a run could not be read.
CommandResult list_recording_history(OutputMode mode, std::optional<std::uint32_t> days);

}  // namespace ovix::cli::record
