#pragma once

// The lock of a recording run's directory: `active.lock`, which the process writing the run
// (a `record teleop` run, a calibration recording) holds locked for as long as the run is in
// progress. A manifest that still says the run is in progress while no process holds the lock
// belongs to a run whose process ended without finishing it: the run was interrupted.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "platform/file.hpp"

namespace ovix::sdk {

inline constexpr std::string_view kRunLockFileName = "active.lock";

/// Creates `run_dir`'s lock file (0600, no link followed) when missing and locks it
/// exclusively, waiting for another holder.
Result<platform::LockFile, std::error_code> hold_run_lock(const std::filesystem::path& run_dir);

/// Whether another holder has `run_dir`'s lock now; false without the file. Takes the lock for
/// an instant when nobody holds it, writes nothing.
Result<bool, std::error_code> run_lock_held(const std::filesystem::path& run_dir);

/// The status a listing shows for a run whose manifest says it is in progress: "recording"
/// while its lock is held, else "interrupted".
std::string_view in_progress_status(bool lock_held) noexcept;

}  // namespace ovix::sdk
