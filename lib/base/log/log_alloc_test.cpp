// A disabled record must cost no allocation: this test binary counts every allocation made on
// the testing thread through the replaceable global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "support/counting_new.hpp"

namespace ovix::base::log {
namespace {

class NullLogger final : public Logger {
 public:
  explicit NullLogger(Filter filter) : filter_(std::move(filter)) {}
  bool enabled(const Metadata& m) const noexcept override {
    return filter_.enabled(m.level, m.target);
  }
  void log(const Record&) noexcept override { ++written; }
  int written = 0;

 private:
  Filter filter_;
};

TEST(LogFacade, DisabledDebugRecordAllocatesNothing) {
  NullLogger logger(*Filter::parse("info,ovix_sdk::device=debug"));
  set_logger(&logger);
  set_max_level(Level::Debug);  // below the maximum: the filter itself is asked
  const std::string path = "sensor.gain";

  const std::size_t before = t_allocations;
  for (int i = 0; i < 100; ++i) {
    OVIX_LOG_DEBUG("ovix_client::manager", "GET {} -> {}", path, std::string(64, 'v'));
    OVIX_LOG_TRACE("ovix_sdk::device", "frame {}", std::string(64, 'f'));
  }
  const std::size_t disabled = t_allocations - before;

  // A short enabled record needs no allocation either: the message is formatted on the stack.
  OVIX_LOG_DEBUG("ovix_sdk::device", "GET {} -> {}", path, 42);
  const std::size_t enabled_short = t_allocations - before;

  set_logger(nullptr);
  set_max_level(Level::Off);
  EXPECT_EQ(disabled, 0u);
  EXPECT_EQ(enabled_short, 0u);
  EXPECT_EQ(logger.written, 1);
}

}  // namespace
}  // namespace ovix::base::log
