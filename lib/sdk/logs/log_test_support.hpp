#pragma once

// Shared by the tests of the log writers: a settable clock and file helpers.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "sdk/logs/log_clock.hpp"
#include "support/env.hpp"

namespace ovix::sdk::testing {

/// Wall and monotonic time that only move when told. Safe to read from the writer thread.
class FakeLogClock final : public LogClock {
 public:
  /// Starts at `utc` (seconds since 1970-01-01 UTC).
  explicit FakeLogClock(std::int64_t utc_seconds) : utc_ms_(utc_seconds * 1000) {}

  SysTime utc_now() const noexcept override {
    return SysTime(std::chrono::milliseconds(utc_ms_.load()));
  }
  SteadyTime steady_now() const noexcept override {
    return SteadyTime(std::chrono::milliseconds(steady_ms_.load()));
  }
  void set_utc(std::int64_t seconds) { utc_ms_ = seconds * 1000; }
  /// Moves both clocks forward.
  void advance(std::chrono::milliseconds by) {
    utc_ms_ += by.count();
    steady_ms_ += by.count();
  }

 private:
  std::atomic<std::int64_t> utc_ms_;
  std::atomic<std::int64_t> steady_ms_{1'000'000};
};

/// 2026-12-21T00:00:00Z.
inline constexpr std::int64_t kDec21 = 1'797'811'200;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void touch(const std::filesystem::path& path) { std::ofstream(path) << ""; }

/// Points HOME at a test's own folder for the test's life.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) : env_("HOME", home.string()) {}

 private:
  test::ScopedEnv env_;
};

}  // namespace ovix::sdk::testing
