/*
 * Zeroes the fingertip sensors in three phases that must keep their order: check every finger,
 * start the calibrations, then poll until no finger is calibrating or time runs out. All phases
 * reach the hand through a wrapper that fails once the shared cancel flag is set, and the main
 * function turns such failures into success. The same status read serves the first check and the
 * polling, so a wrong model ends either of them.
 */
#include "commands/common/tactile_zero.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::cli {
namespace {

using sdk::Finger;

// The enumerator's number is the index the SDK looks the name up by.
std::string_view name_of(Finger finger) {
  return sdk::finger_name(static_cast<std::size_t>(finger));
}

// The sensor model a finger carries: the thumb's is 1 ("thumb"), the others' 0 ("standard").
std::uint8_t expected_model(Finger finger) { return finger == Finger::Thumb ? 1 : 0; }

// One finger's status read; a failure in the given context (`{}` takes the finger's name).
Result<sdk::TactileStatus, CommandFailure> read_status(const sdk::TactileAccess& hand,
                                                       Finger finger, std::string_view context) {
  auto status = sdk::query_tactile_status(hand, finger);
  if (!status) {
    // The context is only known at run time, so fmt::runtime skips the compile-time format check.
    // Callers must pass a valid format string that needs no argument beyond the finger's name, or
    // formatting throws.
    return fail(hand_error_failure(status.error())
                    .context(fmt::format(fmt::runtime(context), name_of(finger))));
  }
  if (status->type != expected_model(finger)) {
    return fail(sdk_error_failure(fmt::format(
        "{} tactile sensor reported model {}; expected {}", name_of(finger),
        sdk::tactile_model_name(status->type), sdk::tactile_model_name(expected_model(finger)))));
  }
  return *status;
}

// Any state other than 0 counts as calibrating, not just 1.
bool calibrating(const sdk::TactileStatus& status) { return status.state != 0; }

// The hand as the zeroing reaches it: once `cancel` is set, every read and action gives up
// without asking the hand, so that a status query waiting on a late module ends at its next
// read instead of running through all its reads. That error is never shown: the zeroing ends
// with success on the cancel.
sdk::TactileAccess cancellable(const sdk::TactileAccess& hand, const std::atomic<bool>& cancel) {
  // The copy keeps the hand's other members, among them its sleep; only the three reads and the
  // execute are replaced below.
  sdk::TactileAccess access = hand;
  const auto cancelled = [] { return sdk::SdkError::internal("tactile zeroing cancelled"); };
  // The lambdas hold references to the hand and the flag, so both must outlive the returned
  // access. The caller keeps it in a local while both are its own parameters.
  access.read_u8 = [&hand, &cancel,
                    cancelled](std::string_view path) -> Result<std::uint8_t, sdk::SdkError> {
    if (cancel.load()) return fail(cancelled());
    return hand.read_u8(path);
  };
  access.read_u16 = [&hand, &cancel,
                     cancelled](std::string_view path) -> Result<std::uint16_t, sdk::SdkError> {
    if (cancel.load()) return fail(cancelled());
    return hand.read_u16(path);
  };
  access.read_u32 = [&hand, &cancel,
                     cancelled](std::string_view path) -> Result<std::uint32_t, sdk::SdkError> {
    if (cancel.load()) return fail(cancelled());
    return hand.read_u32(path);
  };
  access.execute = [&hand, &cancel,
                    cancelled](std::string_view path) -> Result<void, sdk::SdkError> {
    if (cancel.load()) return fail(cancelled());
    return hand.execute(path);
  };
  return access;
}

}  // namespace

Result<void, CommandFailure> zero_fingertip_tactile(const sdk::TactileAccess& device,
                                                    std::chrono::milliseconds poll_interval,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>& cancel,
                                                    const ZeroClock& now) {
  const sdk::TactileAccess hand = cancellable(device, cancel);
  for (Finger finger : sdk::kAllFingers) {
    if (cancel.load()) return {};
    auto status = read_status(hand, finger, "failed to check {} tactile sensor before zeroing");
    if (!status) {
      // The flag is looked at again because the failure may be the wrapper's own cancellation
      // error, which would otherwise be reported as a failed check.
      if (cancel.load()) return {};
      return fail(std::move(status.error()));
    }
    // Checking all fingers before the first command means that one busy sensor leaves the others
    // untouched.
    if (calibrating(*status)) {
      return fail(sdk_error_failure(fmt::format(
          "{} tactile sensor is already calibrating; retry when it is ready", name_of(finger))));
    }
  }
  if (cancel.load()) return {};
  if (auto started = sdk::calibrate_all_fingertip_tactile(hand); !started) {
    if (cancel.load()) return {};
    return fail(hand_error_failure(started.error())
                    .context("tactile zeroing may be partial because not all five calibration "
                             "commands were accepted"));
  }

  // Time is counted from after the calibration commands were accepted, so slow checks beforehand
  // don't use up the time-out.
  const auto start = now();
  for (;;) {
    if (cancel.load()) return {};
    // Collected afresh in each round, so the time-out error names only the fingers still busy in
    // the latest poll.
    std::vector<std::string_view> still;
    for (Finger finger : sdk::kAllFingers) {
      if (cancel.load()) return {};
      auto status = read_status(
          hand, finger, "tactile zeroing was started but {} completion status could not be read");
      if (!status) {
        if (cancel.load()) return {};
        return fail(std::move(status.error()));
      }
      if (calibrating(*status)) still.push_back(name_of(finger));
    }
    if (still.empty()) return {};
    // The time is compared after the poll, so fingers found idle in a round succeed even if that
    // round ended past the time-out.
    const auto elapsed = now() - start;
    if (elapsed >= timeout) {
      const double seconds = std::chrono::duration<double>(timeout).count();
      return fail(sdk_error_failure(
          fmt::format("tactile zeroing did not finish within {:.1f} s; still calibrating: {}",
                      seconds, fmt::join(still, ", "))));
    }
    // Rounded up so that a remainder below a millisecond doesn't become a zero wait: 0.4 ms left
    // gives 1 ms. The minimum shortens the last wait: with an interval of 100 ms, a time-out of
    // 250 ms and 200 ms elapsed, it sleeps 50 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timeout - elapsed);
    hand.sleep(std::min(poll_interval, left));
  }
}

}  // namespace ovix::cli
