#include "core/schema/error_log_debug.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::core {
namespace {

TEST(ErrorLogEntryDebug, NamesEachFieldInDeclarationOrder) {
  EXPECT_EQ(debug_text(ErrorLogEntry{513, 1, 1000, 2000}),
            "ErrorLogEntry { error_code: 513, flags: 1, timestamp_us: 1000, uptime_us: 2000 }");
  EXPECT_EQ(debug_text(ErrorLogEntry{65535, 255, 18446744073709551615ull, 0}),
            "ErrorLogEntry { error_code: 65535, flags: 255, timestamp_us: 18446744073709551615, "
            "uptime_us: 0 }");
}

TEST(ErrorLogEntryDebug, ListsInBrackets) {
  const std::vector<ErrorLogEntry> none;
  EXPECT_EQ(debug_text(none), "[]");
  const std::vector<ErrorLogEntry> two{{1, 0, 2, 3}, {4, 5, 6, 7}};
  EXPECT_EQ(debug_text(two),
            "[ErrorLogEntry { error_code: 1, flags: 0, timestamp_us: 2, uptime_us: 3 }, "
            "ErrorLogEntry { error_code: 4, flags: 5, timestamp_us: 6, uptime_us: 7 }]");
}

}  // namespace
}  // namespace ovix::core
