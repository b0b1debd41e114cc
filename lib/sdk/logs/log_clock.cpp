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
  static const SystemLogClock clock;
  return clock;
}

}  // namespace ovix::sdk
