#pragma once

// What the threads of a process have spent so far: the scheduler's own nanosecond count of each
// thread's CPU and its voluntary context switches (its sleeps), by thread or by thread name.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::test {

struct ThreadSpent {
  double cpu_us = 0;
  double sleeps = 0;  ///< voluntary context switches
};

/// One thread of a process: its id, its name (Linux cuts names to 15 characters) and what it
/// has spent.
struct TaskSpent {
  std::string id;
  std::string name;
  ThreadSpent spent;
};

/// The threads of process `pid` ("self": this one). Empty once the process is gone.
inline std::vector<TaskSpent> tasks_spent(const std::string& pid = "self") {
  std::vector<TaskSpent> tasks;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    TaskSpent t{task.path().filename().string(), {}, {}};
    std::ifstream comm(task.path() / "comm");
    if (!std::getline(comm, t.name)) continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) t.spent.cpu_us = ns / 1e3;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey)) t.spent.sleeps = std::stod(line.substr(kKey.size()));
    }
    tasks.push_back(std::move(t));
  }
  return tasks;
}

/// The threads of process `pid`, summed by thread name.
inline std::map<std::string, ThreadSpent> threads_spent(const std::string& pid = "self") {
  std::map<std::string, ThreadSpent> spent;
  for (const TaskSpent& t : tasks_spent(pid)) {
    ThreadSpent& sum = spent[t.name];
    sum.cpu_us += t.spent.cpu_us;
    sum.sleeps += t.spent.sleeps;
  }
  return spent;
}

/// What this process's threads named `name` have spent so far.
inline ThreadSpent named_threads_spent(std::string_view name) {
  const auto spent = threads_spent();
  const auto it = spent.find(std::string(name));
  return it == spent.end() ? ThreadSpent{} : it->second;
}

}  // namespace ovix::test
