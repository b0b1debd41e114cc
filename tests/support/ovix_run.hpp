#pragma once

// Runs the built `ovix` with HOME set to a test's own folder and the test process's own
// sharing namespace, plus any further variables.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/device_io_switch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::test {

/// The environment `ovix` runs with in a test: HOME the test's folder, no telemetry upload, no
/// update check, version lookups towards loopback and the test process's sharing namespace (so that
/// a scan or a shared connect meets only the sessions of this test, never those of other programs
/// on the machine), plus `extra` (which may replace those).
inline std::map<std::string, std::optional<std::string>> ovix_env(
    const TempDir& home, std::map<std::string, std::optional<std::string>> extra = {}) {
  extra.try_emplace("HOME", home.path().string());
  extra.try_emplace("OVIX_TELEMETRY_NO_UPLOAD", "1");
  // Should a test switch uploading on, it reaches loopback only.
  extra.try_emplace("OVIX_ANALYTICS_HOST", "http://127.0.0.1:9");
  extra.try_emplace("OVIX_NO_UPDATE_CHECK", "1");
  // The latest-version lookups of `doctor` ask loopback, where nothing listens on the discard
  // port: never a public service.
  extra.try_emplace("OVIX_RELEASES_API_URL", "http://127.0.0.1:9");
  extra.try_emplace("OVIX_PACKAGE_INDEX_URL", "http://127.0.0.1:9");
  // The firmware API (symbol files of a device's log) likewise.
  extra.try_emplace("OVIX_API_URL", "http://127.0.0.1:9");
  for (auto& [name, value] : zenoh_namespace_env()) extra.try_emplace(name, std::move(value));
  return extra;
}

/// The program a test runs with `env`: the test build (ovix-test-hooks) when `env` sets the
/// device-I/O test switch, which the program users build ignores (it would then reach real
/// devices); else `ovix` itself.
inline std::filesystem::path ovix_program(
    const std::map<std::string, std::optional<std::string>>& env) {
  const auto found = env.find(cli::kDisableDeviceIoVariable);
  const bool switched_off = found != env.end() && found->second.has_value();
  return bin_dir() / (switched_off ? "ovix-test-hooks" : "ovix");
}

inline RunResult ovix(const TempDir& home, const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  auto program = ovix_program(env);
  return run_program(program, args, {.env = ovix_env(home, std::move(env))});
}

/// Makes the named user "alice" the current SDK user of the home `home` (the hand-model
/// calibration needs a named user).
inline void write_named_user(const std::filesystem::path& home) {
  const auto dir = home / ".ovix" / "sdk" / "users";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "registry.toml")
      << "current_user_id = \"u_alice\"\n\n"
         "[[users]]\nuser_id = \"u_alice\"\ndisplay_name = \"alice\"\n"
         "is_default = false\ncreated_at = \"2026-12-01T00:00:00Z\"\n"
         "updated_at = \"2026-12-01T00:00:00Z\"\n";
}
inline void write_named_user(const TempDir& home) { write_named_user(home.path()); }

/// The records of the operation logs (`cli_*.jsonl`) in `logs` (the OVIX_CLI_LOGS_DIR of a
/// run); empty when there are none.
inline std::string operation_log(const std::filesystem::path& logs) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    if (!entry.path().filename().string().starts_with("cli_")) continue;
    std::ifstream in(entry.path());
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

/// The last "finished" line of the operation logs (`cli_*.jsonl`) in `dir`; "<none>" without one.
inline std::string finished_log_line(const std::filesystem::path& dir) {
  std::string found = "<none>";
  std::error_code listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir, listed)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"phase\":\"finished\"") != std::string::npos) found = line;
    }
  }
  return found;
}

/// Waits up to `limit` for a run's operation log in `dir` to hold its "started" record: the run
/// has begun its command. Whether it came.
inline bool wait_for_started_log(const std::filesystem::path& dir,
                                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    std::error_code listed;
    for (const auto& entry : std::filesystem::directory_iterator(dir, listed)) {
      if (entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("\"phase\":\"started\"") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace ovix::test
