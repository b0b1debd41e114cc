#pragma once

// Runs the built `ovix` with HOME set to a test's own folder, plus any further variables.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {

/// The environment `ovix` runs with in a test: HOME the test's folder, no telemetry upload and
/// no update check, plus `extra` (which may replace those).
inline std::map<std::string, std::optional<std::string>> ovix_env(
    const TempDir& home, std::map<std::string, std::optional<std::string>> extra = {}) {
  extra.try_emplace("HOME", home.path().string());
  extra.try_emplace("OVIX_TELEMETRY_NO_UPLOAD", "1");
  extra.try_emplace("OVIX_NO_UPDATE_CHECK", "1");
  return extra;
}

inline RunResult ovix(const TempDir& home, const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  return run_program(bin_dir() / "ovix", args, {.env = ovix_env(home, std::move(env))});
}

}  // namespace ovix::test
