/*
 * Takes and probes the lock file of a run directory, and turns the probe's answer into a status
 * word.
 */
#include "sdk/storage/run_lock.hpp"

namespace ovix::sdk {

// The lock belongs to the returned LockFile, so the caller must keep that object for the whole
// run.
Result<platform::LockFile, std::error_code> hold_run_lock(const std::filesystem::path& run_dir) {
  return platform::LockFile::acquire(run_dir / kRunLockFileName,
                                     platform::LockFile::Mode::Exclusive, 0600);
}

Result<bool, std::error_code> run_lock_held(const std::filesystem::path& run_dir) {
  return platform::LockFile::held_elsewhere(run_dir / kRunLockFileName);
}

std::string_view in_progress_status(bool lock_held) noexcept {
  return lock_held ? "recording" : "interrupted";
}

}  // namespace ovix::sdk
