#pragma once

// Guards a device while a calibration runs: the one-at-a-time tactile calibration lock, and the
// forcing of the glove's `emf_poses` topic to full rate with the later restore.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.hpp"
#include "base/result.hpp"
#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/error.hpp"
#include "tactile_calibrator/error.hpp"

namespace ovix::sdk {

/// A device's tactile calibration lock: a semaphore with one permit, shared by the device
/// handle and the holder of its permit.
class TactileCalibrationSemaphore {
 public:
  /// Takes the permit without waiting; false when it is held or the lock is closed.
  bool try_acquire() noexcept;
  void release() noexcept { held_.store(false, std::memory_order_release); }
  /// No permit is handed out after this.
  void close() noexcept { closed_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> closed_{false};
};

/// Holds a device's tactile calibration permit; releasing it (destruction) logs and returns
/// the permit.
class TactileCalibrationGuard {
 public:
  TactileCalibrationGuard(std::string device_name,
                          std::shared_ptr<TactileCalibrationSemaphore> lock)
      : device_name_(std::move(device_name)), lock_(std::move(lock)) {}
  TactileCalibrationGuard(TactileCalibrationGuard&&) noexcept = default;
  TactileCalibrationGuard& operator=(TactileCalibrationGuard&&) = delete;
  ~TactileCalibrationGuard();

  const std::string& device_name() const { return device_name_; }

 private:
  std::string device_name_;
  std::shared_ptr<TactileCalibrationSemaphore> lock_;  // null once moved from
};

/// Takes the device's permit at once, or fails with `TactileCalibrationAlreadyInProgress`.
Result<TactileCalibrationGuard, SdkError> acquire_tactile_calibration_lock(
    std::string_view device_name, const std::shared_ptr<TactileCalibrationSemaphore>& lock);

/// `Internal` with "calibrate_tactile: " and the text: the executor's own refusals.
SdkError calibrate_tactile_error(std::string text);

/// `Internal` with "tactile calibration: " and the display text of the contact-model library's
/// error: how the training and verification steps report the library's failures.
SdkError tactile_calibration_error(const tactile::CalibratorError& error);

/// True when no pose of `kCalibrationPoses` has exactly this name.
bool is_unknown_calibration_pose(std::string_view name) noexcept;

/// A diagnostics record file: the name ends with ".json".
bool is_json_file_name(std::string_view name) noexcept;

namespace internal {
inline constexpr std::string_view kCalibrateEntryTarget =
    "ovix_sdk::execute::executors::calibrate::entry";
void log_forced_rate(std::uint16_t target);
void log_rate_control_unavailable(const SdkError& error);
SdkError force_rate_failed(std::optional<std::uint16_t> previous, const SdkError& error);
void log_restore_failed(std::uint16_t target, const SdkError& error);
}  // namespace internal

/// What forcing `emf_poses` to full rate came to; `restore()` (or destruction) sets the rate
/// back once when `forced`. `Subscription` has `Result<void, SdkError> set_rate(std::uint16_t)`.
template <class Subscription>
class ForcedRateSubscription {
 public:
  ForcedRateSubscription(Subscription subscription, bool forced, std::uint16_t restore_target)
      : subscription_(std::move(subscription)), forced_(forced), target_(restore_target) {}
  ForcedRateSubscription(ForcedRateSubscription&& other) noexcept
      : subscription_(std::move(other.subscription_)),
        forced_(std::exchange(other.forced_, false)),
        target_(other.target_) {}
  ForcedRateSubscription& operator=(ForcedRateSubscription&&) = delete;
  ~ForcedRateSubscription() { restore(); }

  bool forced() const { return forced_; }
  std::uint16_t restore_target() const { return target_; }
  Subscription& subscription() { return subscription_; }

  /// Clears `forced` first, so that it runs at most once; a failure is logged and dropped.
  void restore() {
    if (!std::exchange(forced_, false)) return;
    if (auto r = subscription_.set_rate(target_); !r)
      internal::log_restore_failed(target_, r.error());
  }

 private:
  Subscription subscription_;
  bool forced_;
  std::uint16_t target_;
};

/// Forces `emf_poses` of `device_name` to full rate (rate 0) through `subscription`, after
/// asking `hub.current_stream_rate(device_name, "emf_raw_data")` for the applied rate to
/// restore later. On failure the subscription is released (dropped) and the error returned:
/// the hub's own error unchanged, else the calibrate error 0x4109 — except that a stream
/// without rate control and without an applied rate is collected at the device default.
template <class Hub, class Subscription>
Result<ForcedRateSubscription<Subscription>, SdkError> force_emf_poses_full_rate(
    Hub& hub, std::string_view device_name, Subscription subscription) {
  Result<std::optional<std::uint16_t>, SdkError> previous =
      hub.current_stream_rate(device_name, "emf_raw_data");
  if (!previous) return fail(std::move(previous.error()));
  auto set = subscription.set_rate(0);
  if (set) {
    std::uint16_t target = previous->value_or(0);
    internal::log_forced_rate(target);
    return ForcedRateSubscription<Subscription>(std::move(subscription), true, target);
  }
  if (set.error().kind() == SdkError::Kind::UnsupportedOperation && !*previous) {
    internal::log_rate_control_unavailable(set.error());
    return ForcedRateSubscription<Subscription>(std::move(subscription), false, 0);
  }
  return fail(internal::force_rate_failed(*previous, set.error()));
}

}  // namespace ovix::sdk
