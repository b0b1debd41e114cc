#pragma once

// A calibration recording run on disk: the recordings root, the run id and its directory, the
// step file names and the final status rule of the manifest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "sdk/storage/calibration_manifest.hpp"

namespace ovix::sdk {

/// Which front end started a run (one byte): 0 "ovix_cli", 1 "ovix_studio", 2 "ovix_sdk".
enum class RecordingSource : std::uint8_t { Cli = 0, Studio = 1, Sdk = 2 };
std::string_view recording_source_name(RecordingSource source) noexcept;
/// The source of its name, or none.
std::optional<RecordingSource> recording_source_from_name(std::string_view name) noexcept;

/// `<data root>/calibration/recordings`, or "cannot resolve home directory for calibration
/// recordings".
Result<std::filesystem::path, std::string> default_recordings_root();

/// The run id: UTC time "%Y%m%dT%H%M%S%.3fZ", the source name, the handedness and the first 8
/// characters of `uuid`'s hyphenated text, joined with "-".
std::string make_run_id(std::chrono::system_clock::time_point now, RecordingSource source,
                        std::string_view handedness, const base::Uuid& uuid);

/// Every byte other than an ASCII letter, digit, "-", "." or "_" becomes "_"; then leading and
/// trailing "." go, then leading and trailing "_"; an empty result or ".." is "pose".
std::string sanitize_pose_name(std::string_view name);
/// "steps/" + the index zero-filled to three digits + "-" + the sanitized name + ".mcap".
std::string step_file_path(std::uint64_t index, std::string_view pose_name);
/// The step file's temporary name in `steps/`: "." + index (3 digits) + "-" + sanitized name +
/// "." + a fresh UUID + ".tmp".
std::string step_temporary_name(std::uint64_t index, std::string_view pose_name);

/// `path` exists as a directory that is no symbolic link; else "<path> is not a real
/// directory" (a missing path is created first, with its parents, mode 0700, when `create`).
Result<void, std::string> ensure_real_directory(const std::filesystem::path& path, bool create);

/// A created run directory.
struct RunDirectory {
  std::filesystem::path path;
  std::string run_id;
};

/// Creates `<root>/<run id>` (mode 0700) for a new run: the root must be (or is made) a real
/// directory, the handedness "left" or "right" ("invalid calibration handedness <value>"); at
/// most 16 run ids are tried ("failed to allocate a unique calibration run id"). `next_uuid`
/// and `clock` are the sources of the ids (tests give their own).
struct RunIdSources {
  base::Uuid (*next_uuid)() = &base::random_uuid_v4;
  std::chrono::system_clock::time_point (*clock)() = &std::chrono::system_clock::now;
};
inline constexpr int kRunIdAttempts = 16;
Result<RunDirectory, std::string> allocate_run_directory(const std::filesystem::path& root,
                                                         RecordingSource source,
                                                         std::string_view handedness,
                                                         RunIdSources sources = {});

/// The end of a run: `proposed` becomes "partial" when it is "success" and the run holds any
/// warning or an incomplete step; `ended_at`, `full_recording.complete` (= !`incomplete`),
/// `warnings` and `calibration_output` are set.
void finish_manifest(CalibrationManifest& manifest, std::string_view proposed, std::string ended_at,
                     bool incomplete, std::vector<std::string> warnings,
                     std::optional<CalibrationOutputManifest> output);

/// The wall clock in nanoseconds since 1970 (0 before it, saturating).
std::uint64_t recording_now_ns();
/// RFC 3339 UTC with milliseconds and "Z" of a time in nanoseconds since 1970.
std::string rfc3339_of_ns(std::uint64_t ns);

}  // namespace ovix::sdk
