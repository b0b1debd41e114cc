#pragma once
// The run-time zeroing of the second-generation hand's five fingertip tactile sensors: every
// sensor checked first, the zero calibration started on all five, then polled until every
// finger has finished or the time-out passes. Blocking work: run it off the async runtime.
// Used by `viz` before it shows a fully equipped hand and by the doctor's thumb-opposition item.
#include <atomic>
#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "sdk/device/hand2/hand2_tactile.hpp"

namespace ovix::cli {

/// The clock the zeroing measures its time-out with (tests pass one that their sleeps advance).
using ZeroClock = std::function<std::chrono::steady_clock::time_point()>;

/// Zeroes the fingertip sensors of `hand`, polling every `poll_interval` until `timeout` has
/// passed since the calibration started. `cancel` is looked at before each read and action,
/// also within a status query still waiting on a late module, and before each wait; once set,
/// the call returns success at once (calibrations already started are left running). Errors end the
/// zeroing at once: a failed check ("failed to check {finger} tactile sensor before zeroing"), a
/// sensor of the wrong model ("{finger} tactile sensor reported model {reported}; expected
/// {expected}"), one already calibrating, a refused calibration command
/// ("tactile zeroing may be partial because not all five calibration commands were accepted"),
/// a failed completion read, and the time-out naming the fingers still calibrating.
Result<void, CommandFailure> zero_fingertip_tactile(
    const sdk::TactileAccess& hand, std::chrono::milliseconds poll_interval,
    std::chrono::milliseconds timeout, const std::atomic<bool>& cancel,
    const ZeroClock& now = std::chrono::steady_clock::now);

}  // namespace ovix::cli
