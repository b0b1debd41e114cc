#pragma once

// What the end-to-end tests of `get`, `set`, `resources` and `sub` share: a run of the program
// with its own HOME, no colour and a dumb terminal, against ovix-sim on a free loopback port.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {

inline constexpr const char* kParamHandSn = "ZH2K000000000007";

/// `ovix ARGS` with a HOME of its own, NO_COLOR and TERM=dumb, plus `env`.
inline RunResult run_ovix(const std::vector<std::string>& args,
                          std::map<std::string, std::optional<std::string>> env = {}) {
  TempDir home;
  env.try_emplace("NO_COLOR", "1");
  env.try_emplace("TERM", "dumb");
  return ovix(home, args, std::move(env));
}

/// ARGS followed by `--address` and the simulator's address.
inline std::vector<std::string> at(const SimDevice& sim, std::vector<std::string> args) {
  args.push_back("--address");
  args.push_back(sim.address);
  return args;
}

/// A simulated second-generation hand with `extra` options.
inline SimDevice start_hand(std::vector<std::string> extra = {}) {
  std::vector<std::string> options = {"--sn", kParamHandSn};
  options.insert(options.end(), extra.begin(), extra.end());
  return start_sim("hand2", options);
}

/// `text` as a JSON string (quotes and backslashes escaped; the texts compared have no
/// control characters).
inline std::string json_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace ovix::test
