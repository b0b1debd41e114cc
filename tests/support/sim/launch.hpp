#pragma once

// Starts ovix-sim for a test and reads its ready line. Header-only, so that any test binary
// can use it with tests/support/process.hpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace ovix::test {

/// A running simulated device.
struct SimDevice {
  std::unique_ptr<Child> process;
  std::string address;  ///< "127.0.0.1:PORT", or the terminal path with --pty
  std::string sn;
  std::string discovery;  ///< "IP:PORT" of the discovery socket, with --discovery-bind

  /// Next line the simulator printed (its trace lines with --trace).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    return process->read_line(timeout);
  }
  /// Reads lines until one contains `needle`; false when none does within `timeout`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = process->read_line(left);
      if (!line) return false;
      if (line->find(needle) != std::string::npos) return true;
    }
  }
};

/// Starts `ovix-sim --bind 127.0.0.1:0 --kind KIND` plus `extra` arguments.
inline SimDevice start_sim(const std::string& kind = "glove",
                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"--kind", kind};
  bool pty = false;
  for (const auto& a : extra) pty = pty || a == "--pty";
  if (!pty) {
    args.push_back("--bind");
    args.push_back("127.0.0.1:0");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  SimDevice sim;
  sim.process = std::make_unique<Child>(bin_dir() / "ovix-sim", args);
  auto line = sim.process->read_line(std::chrono::seconds(10));
  if (!line) return sim;
  auto field = [&](const std::string& key) {
    const std::string tag = "\"" + key + "\":\"";
    auto p = line->find(tag);
    if (p == std::string::npos) return std::string();
    p += tag.size();
    return line->substr(p, line->find('"', p) - p);
  };
  sim.address = field("address");
  sim.sn = field("sn");
  sim.discovery = field("discovery");
  return sim;
}

}  // namespace ovix::test
