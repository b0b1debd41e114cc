/*
 * Creates, updates and reads back the directory of one recording run. `new_recording_run` makes
 * the directories, takes the run lock and writes the first manifest, and the `RunContext` it
 * returns carries the manifest in memory from then on. `mark_recording` and `finalize_manifest`
 * change that copy and hand it to `write_manifest`, which replaces the file on disk as a whole.
 * `read_manifest` and `recording_lock_active` need only the directory path, so they work without a
 * `RunContext`. System errors become `CommandFailure` values, mostly with a context that says
 * which step failed.
 */
#include "commands/record/run_directory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "base/version.hpp"
#include "commands/common/data_dir.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "output/atomic_json.hpp"
#include "output/operation_log.hpp"
#include "sdk/storage/run_lock.hpp"

namespace ovix::cli::record {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestFile = "manifest.json";
// Used both for the path on disk and for the name stored in the manifest, so the two agree.
constexpr const char* kRecordingFile = "recording.mcap";

// Counts runs within this process. It keeps ids apart when one process starts two runs in the same
// second, where time and pid are equal.
std::atomic<std::uint64_t> g_run_sequence{0};

std::string os_text(const std::error_code& error) { return error.message(); }

// mkdir(2) with 0700; an existing directory is fine only when `existing_ok`.
std::error_code make_private_dir(const fs::path& dir, bool existing_ok) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Saved at once, because the `is_directory` call below may overwrite errno.
  const int error = errno;
  // An existing directory is accepted as it stands: its mode is not changed to 0700. A plain file
  // of that name still fails with EEXIST.
  if (error == EEXIST && existing_ok && fs::is_directory(dir)) return {};
  return {error, std::generic_category()};
}

// The recordings directory with every missing parent, each made 0700.
std::error_code make_private_dirs(const fs::path& dir) {
  // Grows by one component per step, so parents are made before children: "/home/a/b" gives "/",
  // "/home", "/home/a", "/home/a/b".
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // The root itself is never created.
    if (at == at.root_path()) continue;
    if (auto error = make_private_dir(at, true)) return error;
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> size_on_disk(const fs::path& path) {
  // The error_code overload makes a missing file an empty result instead of an exception.
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

fs::path RunContext::recording_file_path() const { return run_dir / kRecordingFile; }

std::string run_id(std::chrono::system_clock::time_point now, long pid, std::uint64_t sequence) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  // Zero padding keeps the date and time at a fixed width, so for one time zone the ids sort by
  // start second as plain text.
  return fmt::format("rec_{:04}{:02}{:02}_{:02}{:02}{:02}_{}_{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid, sequence);
}

// Only works out the path; `new_recording_run` is what creates the directory.
Result<fs::path, CommandFailure> recordings_root() {
  auto root = ovix_data_dir();
  if (!root)
    return fail(CommandFailure(std::string("could not determine the Ovix data directory")));
  return *root / "recordings";
}

Result<RunContext, CommandFailure> new_recording_run(std::string preset,
                                                     std::vector<docs::ManifestDevice> devices,
                                                     std::vector<docs::ManifestChannel> channels,
                                                     std::optional<std::string> user_name) {
  auto root = recordings_root();
  if (!root) return fail(std::move(root.error()));
  if (auto error = make_private_dirs(*root)) {
    return fail(
        CommandFailure(os_text(error))
            .context(fmt::format("failed to create recordings directory {}", root->string())));
  }
  // One reading of the clock serves both the run id and `started_at`, so they name the same
  // second.
  const auto now = std::chrono::system_clock::now();
  // `fetch_add` returns the value before the increment, so the first run of a process gets 00. A
  // number is used up even if a later step fails.
  const std::string id = run_id(now, static_cast<long>(::getpid()), g_run_sequence.fetch_add(1));
  const fs::path dir = *root / id;
  // Must be a new directory: accepting an existing one would let this run overwrite another run's
  // manifest.
  if (auto error = make_private_dir(dir, false)) {
    return fail(CommandFailure(os_text(error))
                    .context(fmt::format("failed to create recording run {}", id)));
  }
  // Taken before the manifest is written, so a process that finds the first manifest of a run also
  // finds its lock held.
  auto lock = sdk::hold_run_lock(dir);
  if (!lock) return fail(CommandFailure(os_text(lock.error())));

  docs::RecordingManifest m;
  m.schema_version = 1;
  m.run_id = id;
  m.preset = std::move(preset);
  m.status = docs::RecordingStatus::Preparing;
  m.started_at = rfc3339_local(now);
  m.cli_version = kCliVersion;
  m.user_name = std::move(user_name);
  m.devices = std::move(devices);
  m.channels = std::move(channels);
  m.recording.file = kRecordingFile;
  m.recording.complete = false;
  m.recording.compression = "lz4";
  m.privacy.redacted = false;
  m.privacy.data_class = "raw_motion_and_control_data";
  // The lock moves into the context, so the caller holds it for as long as it keeps the returned
  // value.
  RunContext run{std::move(m), dir, dir / kManifestFile, std::move(*lock)};
  if (auto written = write_manifest(run); !written) return fail(std::move(written.error()));
  return run;
}

Result<void, CommandFailure> write_manifest(const RunContext& run) {
  auto target =
      platform::AtomicTarget::make(run.manifest_path, platform::Overwrite::ReplaceExisting);
  auto written =
      write_json_atomically(target, [&](base::json::Writer& writer) -> Result<void, std::string> {
        core::codec::write_json(writer, run.manifest);
        return {};
      });
  if (!written) {
    return fail(
        CommandFailure(written.error().message()).context("failed to write recording manifest"));
  }
  // A new manifest is private (raw motion data); a replaced one keeps its bits.
  if (::chmod(run.manifest_path.c_str(), 0600) != 0) {
    // The new content is already in place here, so this failure does not mean that the previous
    // manifest is still on disk.
    return fail(CommandFailure(os_text({errno, std::generic_category()}))
                    .context("failed to write recording manifest"));
  }
  return {};
}

Result<void, CommandFailure> mark_recording(RunContext& run) {
  // Set in memory before the write, so the status stays `Recording` in `run` even when the write
  // fails.
  run.manifest.status = docs::RecordingStatus::Recording;
  return write_manifest(run);
}

Result<void, CommandFailure> finalize_manifest(
    RunContext& run, docs::RecordingStatus status, docs::StopReason reason, OutcomeKind outcome,
    const std::optional<recording::RecordingSummary>& summary, std::vector<std::string> failures) {
  auto& m = run.manifest;
  m.status = status;
  m.ended_at = rfc3339_local(std::chrono::system_clock::now());
  m.stop_reason = reason;
  m.failures = std::move(failures);
  // Needs both the kind and a summary. `Summary` with an empty optional takes the other branch,
  // which marks the file complete and reads its size from disk.
  if (outcome == OutcomeKind::Summary && summary) {
    m.recording.complete = true;
    m.recording.duration_s = summary->duration_s;
    m.recording.total_frames = summary->stats.message_count;
    m.recording.size_bytes = summary->stats.size_bytes;
  } else {
    m.recording.complete = outcome != OutcomeKind::Unfinished;
    // If the file cannot be examined, `size_bytes` keeps the value it had. Duration and frame
    // count are not touched in this branch.
    if (auto size = size_on_disk(run.recording_file_path())) m.recording.size_bytes = *size;
  }
  return write_manifest(run);
}

Result<docs::RecordingManifest, CommandFailure> read_manifest(const fs::path& run_dir) {
  const fs::path path = run_dir / kManifestFile;
  auto read_failure = [&](const std::error_code& error) {
    return CommandFailure(os_text(error))
        .context(fmt::format("failed to read recording {}", run_dir.string()));
  };
  auto invalid = [&](std::string cause) {
    return CommandFailure(std::move(cause))
        .context(fmt::format("invalid recording manifest in {}", run_dir.string()));
  };
  auto file = platform::open_for_read(path);
  if (!file) return fail(read_failure(file.error()));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read below, even if the path is replaced meanwhile.
  if (::fstat(file->fd(), &st) != 0) return fail(read_failure({errno, std::generic_category()}));
  // A file of exactly 1048576 bytes still passes; one byte more is refused before any content is
  // read.
  if (static_cast<std::uintmax_t>(st.st_size) > kManifestReadLimit) {
    return fail(invalid(
        fmt::format("the file holds {} bytes, more than {}", st.st_size, kManifestReadLimit)));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(read_failure({errno, std::generic_category()}));
    if (n == 0) break;
    // The size is checked again after each chunk, so `text` can pass the limit by at most one
    // buffer of 16384 bytes.
    text.append(buffer, static_cast<std::size_t>(n));
    // The file grew while it was read.
    if (text.size() > kManifestReadLimit) {
      return fail(invalid(fmt::format("the file holds more than {} bytes", kManifestReadLimit)));
    }
  }
  auto manifest = core::codec::from_json_text<docs::RecordingManifest>(text);
  if (!manifest) return fail(invalid(manifest.error().text()));
  // Checked after decoding, so a file of another version whose text does not decode is reported as
  // invalid, not as unsupported.
  if (manifest->schema_version != 1) {
    return fail(CommandFailure(fmt::format("unsupported recording manifest version {} in {}",
                                           manifest->schema_version, run_dir.string())));
  }
  return std::move(*manifest);
}

Result<bool, CommandFailure> recording_lock_active(const fs::path& run_dir) {
  auto held = sdk::run_lock_held(run_dir);
  if (!held) return fail(CommandFailure(os_text(held.error())));
  return *held;
}

}  // namespace ovix::cli::record
