#include "sdk/logs/log_clock.hpp"

namespace ovix::sdk {
namespace {

class SystemLogClock final : public LogClock {
 public:
  SysTime utc_now() const noexcept override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const noexcept override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const LogClock& LogClock::system() noexcept {
  // Never destroyed: threads may still log through the SDK logger while the process exits.
  static const auto* clock = new SystemLogClock();
  return *clock;
}

}  // namespace ovix::sdk
