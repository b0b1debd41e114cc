#pragma once

// A `record teleop` run's directory under the data root: `manifest.json` (the run's
// description and outcome, rewritten at each change of status), `recording.mcap` and
// `active.lock`, held by the recording process while the run is in progress. Directories are
// made 0700 and files 0600 (raw motion data). Only the recording process writes a run's files;
// `recording_lock_active` and `read_manifest` may run in any process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "core/documents/recording_manifest.hpp"
#include "platform/file.hpp"
#include "recording/encoder.hpp"

namespace ovix::cli::record {

namespace docs = core::documents;

/// What a run keeps in memory from its creation to the end; the lock is held while it lives.
struct RunContext {
  docs::RecordingManifest manifest;
  std::filesystem::path run_dir;
  std::filesystem::path manifest_path;
  platform::LockFile lock;

  /// The run directory joined with "recording.mcap".
  std::filesystem::path recording_file_path() const;
};

/// "rec_{local %Y%m%d_%H%M%S}_{pid}_{sequence, at least two digits}".
std::string run_id(std::chrono::system_clock::time_point now, long pid, std::uint64_t sequence);

/// The recordings directory (the data root joined with "recordings"), or "could not determine
/// the Ovix data directory".
Result<std::filesystem::path, CommandFailure> recordings_root();

/// Creates the run: the recordings directory (with its parents), the run directory (an
/// existing one is an error), `active.lock` locked exclusively (waiting for another holder),
/// and the first manifest (`preparing`). Nothing made on the way is removed on a failure.
Result<RunContext, CommandFailure> new_recording_run(std::string preset,
                                                     std::vector<docs::ManifestDevice> devices,
                                                     std::vector<docs::ManifestChannel> channels,
                                                     std::optional<std::string> user_name);

/// Writes the manifest atomically, pretty-printed with one trailing line feed; failures read
/// "failed to write recording manifest: {}".
Result<void, CommandFailure> write_manifest(const RunContext& run);

/// Status `recording`, written.
Result<void, CommandFailure> mark_recording(RunContext& run);

/// How the recording ended for the manifest: 0 stopped with its summary, 1 the file finished
/// without a summary, 2 the file not finished.
enum class OutcomeKind : std::uint8_t { Summary = 0, Finished = 1, Unfinished = 2 };

/// Sets the status, `ended_at` (now), the stop reason and the failures, then the recording
/// artifact by the outcome (the summary's duration, message count and file size; or the
/// file's size on disk when it can be read), and writes the manifest.
Result<void, CommandFailure> finalize_manifest(
    RunContext& run, docs::RecordingStatus status, docs::StopReason reason, OutcomeKind outcome,
    const std::optional<recording::RecordingSummary>& summary, std::vector<std::string> failures);

/// The size of the file at `path`, when it can be read.
std::optional<std::uint64_t> size_on_disk(const std::filesystem::path& path);

/// Manifests larger than this are refused unread.
inline constexpr std::uintmax_t kManifestReadLimit = 1024 * 1024;

/// Reads `run_dir`'s manifest: "failed to read recording {}" (a read error), "invalid
/// recording manifest in {}" (text that does not decode, or more than 1 MiB), "unsupported
/// recording manifest version {} in {}".
Result<docs::RecordingManifest, CommandFailure> read_manifest(const std::filesystem::path& run_dir);

/// Whether another holder has `run_dir`'s `active.lock`; not active without the file.
Result<bool, CommandFailure> recording_lock_active(const std::filesystem::path& run_dir);

}  // namespace ovix::cli::record
