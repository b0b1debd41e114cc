#pragma once

// Test support: serial numbers no device of this test process had before. The process's
// telemetry queue and device registries outlive each test, so a test (or a repetition of it)
// whose devices have serial numbers of their own finds only its own events and state.

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

namespace ovix::sdk::testing {

/// `prefix` and a four-digit number, new in this process at each call ("SIM-HAND-0101").
inline std::string fresh_serial(std::string_view prefix) {
  static std::atomic<unsigned> next{101};
  return fmt::format("{}{:04}", prefix, next.fetch_add(1));
}

}  // namespace ovix::sdk::testing
