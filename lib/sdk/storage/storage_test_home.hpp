#pragma once

// Test support: a fresh home directory for one test, so storage paths land in a temporary
// folder. Sets HOME to it and removes USERPROFILE; both come back when the object ends, as
// does the SDK log directory setting, which a test may point into the folder. The process's
// log writers put what was queued for the folder into it before it goes: a line written after
// would make its folders again.

#include <chrono>
#include <filesystem>

#include "sdk/device_log/device_log_writer.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/logs/log_dir.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk::testing {

class TestHome {
 public:
  TestHome() : env_({{"HOME", dir_.path().string()}, {"USERPROFILE", std::nullopt}}) {}
  ~TestHome() {
    flush_device_log_frames(std::chrono::seconds(2));
    flush_error_code_log(std::chrono::seconds(2));
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  /// ~/.ovix/sdk
  std::filesystem::path storage_root() const { return dir_.path() / ".ovix" / "sdk"; }

 private:
  test::TempDir dir_;
  test::ScopedEnv env_;
  SavedSdkLogDir log_dir_;  // given back first, while the folder still exists
};

}  // namespace ovix::sdk::testing
