/*
 * Implements the one-permit tactile calibration lock, together with the errors and log lines used
 * around a calibration. Acquiring tries the permit without waiting and wraps it in a guard, whose
 * destructor gives it back, so the permit lasts exactly as long as the guard that owns it. The
 * functions in `internal` do the logging and formatting for the rate-forcing templates in the
 * header.
 */
#include "sdk/calibration/tactile/tactile_guard.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "sdk/calibration/hand_model/calibrate_error.hpp"

namespace ovix::sdk {

namespace {
constexpr std::string_view kTactileTarget = "ovix_sdk::execute::executors::calibrate_tactile::real";
}  // namespace

bool TactileCalibrationSemaphore::try_acquire() noexcept {
  if (closed_.load(std::memory_order_acquire)) return false;
  bool expected = false;
  // The exchange lets one of several racing callers turn false into true. The strong form is
  // needed because the weak one may fail on a free permit, and nothing here retries.
  return held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

TactileCalibrationGuard::~TactileCalibrationGuard() {
  // A moved-from guard has a null lock and must neither log nor release, or the permit would be
  // returned while the new guard still holds it.
  if (!lock_) return;
  OVIX_LOG_INFO(kTactileTarget, "Tactile calibration lock released for device '{}'", device_name_);
  lock_->release();
}

Result<TactileCalibrationGuard, SdkError> acquire_tactile_calibration_lock(
    std::string_view device_name, const std::shared_ptr<TactileCalibrationSemaphore>& lock) {
  std::string name(device_name);
  // A missing lock is refused with the same error as a held one.
  if (!lock || !lock->try_acquire()) {
    OVIX_LOG_WARN(
        kTactileTarget,
        "Tactile calibration lock denied for device '{}': calibration already in progress", name);
    return fail(SdkError::tactile_calibration_already_in_progress(std::move(name)));
  }
  OVIX_LOG_INFO(kTactileTarget, "Tactile calibration lock acquired for device '{}'", name);
  // The guard shares ownership of the semaphore, so releasing stays valid even if the device
  // handle is gone by then.
  return TactileCalibrationGuard(std::move(name), lock);
}

SdkError calibrate_tactile_error(std::string text) {
  return SdkError::internal("calibrate_tactile: " + std::move(text));
}

SdkError tactile_calibration_error(const tactile::CalibratorError& error) {
  return SdkError::internal(fmt::format("tactile calibration: {}", error.to_string()));
}

bool is_unknown_calibration_pose(std::string_view name) noexcept {
  return find_calibration_pose(name) == nullptr;
}

bool is_json_file_name(std::string_view name) noexcept { return name.ends_with(".json"); }

namespace internal {

void log_forced_rate(std::uint16_t target) {
  OVIX_LOG_INFO(kCalibrateEntryTarget,
                "[calibrate] forced emf_poses to full rate for collection; restore target is {} Hz",
                target);
}

void log_rate_control_unavailable(const SdkError& error) {
  OVIX_LOG_INFO(kCalibrateEntryTarget,
                "[calibrate] emf_poses rate control is unavailable; collecting at the device "
                "default: {}",
                error.text());
}

// The earlier rate goes into the text as "50 Hz" when one was applied and as "device default" when
// there was none.
SdkError force_rate_failed(std::optional<std::uint16_t> previous, const SdkError& error) {
  std::string before = previous ? fmt::format("{} Hz", *previous) : std::string("device default");
  return calibrate_error(
      kCalibrationRateForceFailed,
      fmt::format("failed to force 'emf_poses' to full rate before collection (previous '{}' "
                  "rate: {}): {}",
                  "emf_raw_data", before, error.message()));
}

void log_restore_failed(std::uint16_t target, const SdkError& error) {
  OVIX_LOG_ERROR(kCalibrateEntryTarget, "[calibrate] failed to restore emf_poses rate to {} Hz: {}",
                 target, error.message());
}

}  // namespace internal

}  // namespace ovix::sdk
