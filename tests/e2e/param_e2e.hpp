#pragma once

// What the end-to-end tests of `get`, `set`, `resources` and `sub` share: a run of the program
// with its own HOME, no colour and a dumb terminal, against ovix-sim on a free loopback port.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {

inline constexpr const char* kParamHandSn = "ZH2K000000000007";

/// `ovix-sim --kind KIND` in namespace B of `pair`, bound to `bind` with its discovery socket on
/// every address (so that a search from namespace A finds it), plus `sim`; empty when it did not
/// start.
inline SimDevice start_sim_in(const NamespacePair& pair, const std::string& kind,
                              const std::string& bind, const std::vector<std::string>& sim) {
  std::vector<std::string> args = {"netns",
                                   "exec",
                                   pair.b(),
                                   (bin_dir() / "ovix-sim").string(),
                                   "--kind",
                                   kind,
                                   "--bind",
                                   bind,
                                   "--discovery-bind",
                                   "0.0.0.0:50000"};
  args.insert(args.end(), sim.begin(), sim.end());
  SimDevice device;
  device.process = std::make_unique<Child>(pair.ip(), args);
  if (!device.read_line(std::chrono::seconds(10))) return SimDevice{};
  device.address = bind;
  return device;
}

/// `ovix ARGS` run in namespace A of `pair`: the program and its arguments.
inline std::pair<std::filesystem::path, std::vector<std::string>> ovix_in(
    const NamespacePair& pair, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"netns", "exec", pair.a(), (bin_dir() / "ovix").string()};
  full.insert(full.end(), args.begin(), args.end());
  return {pair.ip(), full};
}

/// Reads `device`'s trace until a line holds `request` while `also` holds (looked at again 20 ms
/// later: a command's output may be read a little after the device saw its next request), or
/// `limit` passes; whether it came.
inline bool wait_for_request(SimDevice& device, const std::string& request,
                             const std::function<bool()>& also, std::chrono::seconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    const auto line = device.read_line(std::chrono::seconds(1));
    if (!line || line->find(request) == std::string::npos) continue;
    if (also()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (also()) return true;
  }
  return false;
}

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

/// The threads of process `pid` by name (each name cut to 15 characters by the system), with
/// how many carry it; empty once the process is gone.
inline std::map<std::string, int> thread_names(int pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++names[name];
  }
  return names;
}

/// Samples the threads of `pid` every 10 ms, calling `between` before each sample, until they
/// are exactly `expected` (true), or `limit` has passed or the process is gone (false). `seen` is
/// the last sample.
template <class Between>
bool threads_become(int pid, const std::map<std::string, int>& expected,
                    std::chrono::milliseconds limit, std::map<std::string, int>& seen,
                    Between between) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    between();
    seen = thread_names(pid);
    if (seen == expected) return true;
    if (seen.empty()) return false;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

/// `names` as "name xN, ..." for a failure message.
inline std::string thread_list(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, count] : names) {
    if (!out.empty()) out += ", ";
    out += name + " x" + std::to_string(count);
  }
  return out;
}

}  // namespace ovix::test
