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

inline RunResult ovix(const TempDir& home, const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  env["HOME"] = home.path().string();
  return run_program(bin_dir() / "ovix", args, {.env = std::move(env)});
}

}  // namespace ovix::test
