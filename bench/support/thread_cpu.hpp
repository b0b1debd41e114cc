#pragma once

// What the threads of a process have spent so far, by thread name: the scheduler's own
// nanosecond count of each thread's CPU and its voluntary context switches (its sleeps).

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace ovix::bench {

struct ThreadSpent {
  double cpu_us = 0;
  double sleeps = 0;  ///< voluntary context switches
};

/// The threads of process `pid` ("self": this one), summed by thread name (Linux cuts names to
/// 15 characters). Empty once the process is gone.
inline std::map<std::string, ThreadSpent> threads_spent(const std::string& pid = "self") {
  std::map<std::string, ThreadSpent> spent;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    ThreadSpent& t = spent[name];
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) t.cpu_us += ns / 1e3;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey)) t.sleeps += std::stod(line.substr(kKey.size()));
    }
  }
  return spent;
}

/// CPU microseconds so far of this process's threads named `name`.
inline double named_threads_cpu_us(const std::string& name) {
  const auto spent = threads_spent();
  const auto it = spent.find(name);
  return it == spent.end() ? 0 : it->second.cpu_us;
}

}  // namespace ovix::bench
