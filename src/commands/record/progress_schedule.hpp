#pragma once

// When a periodic line is due: every period from a start. The ticks that ask for it come from
// a timer set to the same schedule, each a hair after its due time, never before it.

#include <chrono>

namespace ovix::cli::record {

class DueSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  DueSchedule(Clock::time_point start, Clock::duration period)
      : due_(start + period), period_(period) {}

  /// True when `now` has reached the due time; the next due time is then the first of the
  /// schedule after `now`. A tick that comes late does not push the next one back, and ticks
  /// missed meanwhile are not made up for in a burst.
  bool take(Clock::time_point now) {
    if (now < due_) return false;
    due_ += period_ * ((now - due_) / period_ + 1);
    return true;
  }

  Clock::time_point due() const { return due_; }

 private:
  Clock::time_point due_;
  Clock::duration period_;
};

}  // namespace ovix::cli::record
