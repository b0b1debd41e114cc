#pragma once

#include <chrono>

#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The clocks of the log writers: UTC wall time for record times and file dates, a monotonic
/// clock for retry pauses. Tests inject their own.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual SysTime utc_now() const noexcept = 0;
  virtual SteadyTime steady_now() const noexcept = 0;

  /// The system's clocks.
  static const LogClock& system() noexcept;
};

}  // namespace ovix::sdk
