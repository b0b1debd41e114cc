/*
 * This code names calibration runs and their step files, creates the run directories and fills in
 * the closing fields of a manifest. `allocate_run_directory` checks the root, then draws run ids
 * from `make_run_id` until `mkdir` succeeds on a new name. Step paths and their temporary names
 * share `sanitize_pose_name`, so a pose name cannot add a directory level. Nothing here keeps
 * state between calls; clock and UUIDs for run ids come in through the caller's sources.
 */
#include "sdk/calibration/recording/run.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sdk/calibration/recording/ik_calibration.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::sdk {
namespace {

// Bytes above 127 fail these ranges, so a two-byte UTF-8 letter becomes two underscores in
// `sanitize_pose_name`.
bool keeps_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void trim_byte(std::string& s, char c) {
  const std::size_t first = s.find_first_not_of(c);
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  // The tail goes first, so `first` still points at the right place. "__a_b_" becomes "__a_b" and
  // then "a_b"; inner characters stay.
  s.erase(s.find_last_not_of(c) + 1);
  s.erase(0, first);
}

}  // namespace

std::string_view recording_source_name(RecordingSource source) noexcept {
  switch (source) {
    case RecordingSource::Cli:
      return "ovix_cli";
    case RecordingSource::Studio:
      return "ovix_studio";
    case RecordingSource::Sdk:
      return "ovix_sdk";
  }
  // Reached only by a value outside the enumerators.
  return "ovix_sdk";
}

std::optional<RecordingSource> recording_source_from_name(std::string_view name) noexcept {
  // Compares with the names from `recording_source_name`, so both directions agree. A new source
  // must be added to this list too, or its name will not be recognised.
  for (RecordingSource s : {RecordingSource::Cli, RecordingSource::Studio, RecordingSource::Sdk}) {
    if (recording_source_name(s) == name) return s;
  }
  return std::nullopt;
}

Result<std::filesystem::path, std::string> default_recordings_root() {
  auto root = ovix_data_root();
  if (!root) return fail(std::string("cannot resolve home directory for calibration recordings"));
  return *root / "calibration" / "recordings";
}

std::string make_run_id(std::chrono::system_clock::time_point now, RecordingSource source,
                        std::string_view handedness, const base::Uuid& uuid) {
  // In UTC whatever the local time zone (fmt formats a system time as local time).
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  // `floor` rounds towards the past, so the time of day left over is never negative, even before
  // 1970.
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{ms - day};
  // Gives for example "20260102T030405.678Z-ovix_cli-left-1a2b3c4d". The fixed-width fields make
  // names sort by time for four-digit years. The first 8 characters of the UUID separate runs
  // started in the same millisecond.
  return fmt::format(
      "{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z-{}-{}-{}", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count(), time.subseconds().count(),
      recording_source_name(source), handedness, base::uuid_hyphenated(uuid).substr(0, 8));
}

std::string sanitize_pose_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // A slash becomes an underscore as well, which keeps the result a single path component.
  for (char c : name) out += keeps_byte(static_cast<unsigned char>(c)) ? c : '_';
  trim_byte(out, '.');
  trim_byte(out, '_');
  // Dots are trimmed before underscores, so "_.._" comes out as ".." and is caught here. A name
  // made only of removed characters ends up empty and also becomes "pose".
  if (out.empty() || out == "..") out = "pose";
  return out;
}

std::string step_file_path(std::uint64_t index, std::string_view pose_name) {
  // Three digits are a minimum: 7 gives 007, and 1000 stays 1000.
  return fmt::format("steps/{:03}-{}.mcap", index, sanitize_pose_name(pose_name));
}

// A bare file name, without the steps/ prefix. The random UUID gives two attempts at the same step
// different temporary files.
std::string step_temporary_name(std::uint64_t index, std::string_view pose_name) {
  return fmt::format(".{:03}-{}.{}.tmp", index, sanitize_pose_name(pose_name),
                     base::uuid_hyphenated(base::random_uuid_v4()));
}

Result<void, std::string> ensure_real_directory(const std::filesystem::path& path, bool create) {
  struct stat st {};
  // `lstat` does not follow links, so a dangling link counts as present and is not created over.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Sets the mode regardless of the umask, but only on the last directory; parents made along
    // the way keep their default modes.
    if (!ec) ::chmod(path.c_str(), 0700);
  }
  // Looks again after a possible creation. A link to a directory is refused too, because `lstat`
  // sees the link.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a real directory", path.string()));
  }
  return {};
}

Result<RunDirectory, std::string> allocate_run_directory(const std::filesystem::path& root,
                                                         RecordingSource source,
                                                         std::string_view handedness,
                                                         RunIdSources sources) {
  if (auto ok = ensure_real_directory(root, true); !ok) return fail(std::move(ok.error()));
  // The handedness becomes part of the directory name, so only these two words get through.
  if (handedness != "left" && handedness != "right") {
    return fail(fmt::format("invalid calibration handedness {}", handedness));
  }
  for (int attempt = 0; attempt < kRunIdAttempts; ++attempt) {
    std::string run_id = make_run_id(sources.clock(), source, handedness, sources.next_uuid());
    std::filesystem::path dir = root / run_id;
    // `mkdir` both tests and claims the name in one step, so two processes cannot get the same
    // directory. A taken name leads to a new time and UUID; other errors end the search at once.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("failed to create calibration run directory {}: {}", dir.string(),
                              std::strerror(errno)));
    }
    if (auto ok = ensure_real_directory(dir, false); !ok) {
      ::rmdir(dir.c_str());
      return fail(std::move(ok.error()));
    }
    return RunDirectory{std::move(dir), std::move(run_id)};
  }
  return fail(std::string("failed to allocate a unique calibration run id"));
}

void finish_manifest(CalibrationManifest& manifest, std::string_view proposed, std::string ended_at,
                     bool incomplete, std::vector<std::string> warnings,
                     std::optional<CalibrationOutputManifest> output) {
  // Only "success" can be lowered to "partial", by a warning or an incomplete step; another
  // proposed status stays. `incomplete` marks the full recording but does not change the status by
  // itself. The warnings must be looked at here, before they are moved into the manifest.
  bool partial = !warnings.empty();
  for (const StepManifest& step : manifest.steps) partial = partial || !step.complete;
  manifest.status = proposed == "success" && partial ? "partial" : std::string(proposed);
  manifest.ended_at = std::move(ended_at);
  manifest.full_recording.complete = !incomplete;
  manifest.warnings = std::move(warnings);
  manifest.calibration_output = std::move(output);
}

std::uint64_t recording_now_ns() { return calibration_unix_nanos_now(); }

std::string rfc3339_of_ns(std::uint64_t ns) {
  const std::chrono::system_clock::time_point t{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))};
  return calibration_rfc3339(t);
}

}  // namespace ovix::sdk
