#pragma once

// Test support: the events written into a telemetry queue directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "sdk/telemetry/queue.hpp"
#include "support/files.hpp"

namespace ovix::sdk::testing {

/// The events of every queue file of `dir`, oldest file first (none when it does not exist).
/// Names with a leading dot are batches still being written and are passed over; a file that
/// cannot be read whole is read once more before it counts as a failure.
inline std::vector<TelemetryEvent> queued_events(const std::filesystem::path& dir) {
  std::vector<TelemetryEvent> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& name : test::file_names(dir)) {
    if (name.starts_with('.')) continue;
    auto text = gunzip(test::read_file(dir / name), 1 << 20);
    if (!text) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = gunzip(test::read_file(dir / name), 1 << 20);
    }
    EXPECT_TRUE(text) << name;
    if (!text) continue;
    const auto batch = parse_event_batch(*text);
    EXPECT_TRUE(batch) << name;
    if (batch) out.insert(out.end(), batch->begin(), batch->end());
  }
  return out;
}

/// The queued events named `name`.
inline std::vector<TelemetryEvent> queued_events_named(const std::filesystem::path& dir,
                                                       std::string_view name) {
  std::vector<TelemetryEvent> out;
  for (auto& e : queued_events(dir)) {
    if (e.event == name) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ovix::sdk::testing
