#pragma once

// A benched run of a program as a whole process: its own HOME, no telemetry upload, no update
// check, no log; its wall time and the CPU time it spent (user and system, all its threads).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpu_time.hpp"  // process_cpu_s, for a long-running child
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::bench {

/// The environment of a benched run: a HOME of its own, no telemetry upload, no update check.
inline std::vector<std::string> bench_env(const test::TempDir& home) {
  return {"HOME=" + home.path().string(), "OVIX_TELEMETRY_NO_UPLOAD=1", "OVIX_NO_UPDATE_CHECK=1",
          "OVIX_LOG=off", "NO_COLOR=1"};
}

/// Starts `argv` with `env`, its standard output into `out_path` (/dev/null when empty) and its
/// standard error into /dev/null; the child's pid, or -1 when it could not be started.
inline pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& out_path = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string target = out_path.empty() ? "/dev/null" : out_path;
  posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

/// Runs `argv` with `env`, its standard output into `out_path` (/dev/null when empty); the
/// wall milliseconds, and the child's CPU seconds in `cpu_s` when given. -1 when it failed.
inline double run_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out_path = "", double* cpu_s = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_child(argv, env, out_path);
  if (pid < 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (cpu_s != nullptr) {
    *cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return took.count();
}

/// The environment of a long-running benched child (started as a test child): the bench's own
/// home folder and sharing namespace, nothing sent, no colour.
inline std::map<std::string, std::optional<std::string>> child_env(const test::TempDir& home) {
  std::map<std::string, std::optional<std::string>> env = test::zenoh_namespace_env();
  env["HOME"] = home.path().string();
  env["OVIX_TELEMETRY_NO_UPLOAD"] = "1";
  env["OVIX_NO_UPDATE_CHECK"] = "1";
  env["NO_COLOR"] = "1";
  return env;
}

/// The seconds an environment variable sets, or `fallback` when unset or not positive.
inline double seconds_from_env(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const double value = std::atof(text);
  return value > 0 ? value : fallback;
}

}  // namespace ovix::bench
