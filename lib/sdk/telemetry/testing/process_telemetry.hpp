#pragma once

// Test support: the process-wide telemetry, started once per test process in a home folder
// of its own that lives as long as the process (the process's telemetry starts only once).
// Nothing is uploaded: no analytics key is set, and uploading is switched off.

#include <filesystem>

#include "sdk/telemetry/telemetry.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk::testing {

/// Starts the process's telemetry on first use; returns its queue folder.
inline const std::filesystem::path& started_process_telemetry() {
  static const std::filesystem::path queue = [] {
    static test::TempDir home;
    static test::ScopedEnv env({{"HOME", home.path().string()},
                                {"USERPROFILE", std::nullopt},
                                {"OVIX_TELEMETRY_DISABLE", std::nullopt},
                                {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
                                {"OVIX_ANALYTICS_KEY", std::nullopt}});
    TelemetryConfig config;
    config.plat_source = "sdk";
    config.software_version = "9.9.9";
    config.environment = "test";
    process_telemetry().init(config);
    return process_telemetry().identity()->queue_dir;
  }();
  return queue;
}

}  // namespace ovix::sdk::testing
