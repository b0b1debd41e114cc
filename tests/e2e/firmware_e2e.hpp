#pragma once

// What the end-to-end tests of the firmware commands share: catalog entries whose images boot
// the version they carry on the simulator, a member of a pretty JSON report read as text, and a
// run of the program on a terminal of its own that types Ctrl+C once the simulator reports a
// stage.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "param_e2e.hpp"
#include "sdk/storage/test_zip.hpp"
#include "support/catalog/firmware_catalog.hpp"
#include "support/files.hpp"

namespace ovix::test {

/// How the simulated device takes a retransmitted copy of a request it answered already.
enum class Copies : std::uint8_t {
  Kept,  ///< answered as the first time, not run again
  Run,   ///< run again as a new request (--run-copies)
};

inline void PrintTo(Copies copies, std::ostream* os) {
  *os << (copies == Copies::Run ? "copies run again" : "copies answered as kept");
}

/// The simulator's options `args` for `copies`.
inline std::vector<std::string> with_copies(std::vector<std::string> args, Copies copies) {
  if (copies == Copies::Run) args.push_back("--run-copies");
  return args;
}

/// An image that boots `major.minor.patch` on the simulator.
inline std::string image_of(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  std::string image = "XIVO";
  image += static_cast<char>(major);
  image += static_cast<char>(minor);
  image += static_cast<char>(patch);
  for (int i = 0; i < 3000; ++i)
    image.push_back(static_cast<char>(i * 13 + major + minor * 7 + patch));
  return image;
}

/// The manifest of `image` as `version` for the device type `code`.
inline std::string manifest_of(const std::string& version, const std::string& image,
                               const std::string& code = "ZG1") {
  return R"({"version":")" + version + R"(","device_type":")" + code + R"(","digest":{"value":")" +
         base::sha256_hex(image) + R"(","algorithm":"sha256"},"size":)" +
         std::to_string(image.size()) +
         R"(,"release_date":"2026-10-01T08:00:00Z","release_notes":{"en-US":{"update_description":"**New**\n- Steadier )"
         R"(tracking in )" +
         version + R"("}}})";
}

/// A catalog entry of `major.minor.patch` for the device type `code`: its package holds the image
/// and its manifest.
inline CatalogFirmware catalog_firmware(std::uint8_t major, std::uint8_t minor, std::uint8_t patch,
                                        const std::string& code = "ZG1") {
  const std::string version =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const std::string image = image_of(major, minor, patch);
  const std::string manifest = manifest_of(version, image, code);
  return {"id-" + version,
          code,
          version,
          sdk::testing::build_zip({{"glove.bin", image}, {"manifest.json", manifest}}),
          manifest,
          std::nullopt,
          1536};  // announced as 1.50 KiB, more than the package's bytes
}

/// The text of the first member `key` of a pretty JSON document ("<none>" without one).
inline std::string report_member(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\": ";
  const auto at = json.find(tag);
  if (at == std::string::npos) return "<none>";
  const auto start = at + tag.size();
  if (json.compare(start, 1, "\"") == 0) {  // a string: up to its closing quote
    std::size_t i = start + 1;
    while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
    return json.substr(start, i + 1 - start);
  }
  const auto end = json.find_first_of(",\n}", start);
  return json.substr(start, end - start);
}

/// How a run that the test sent a stop signal ended.
struct StoppedRun {
  bool signalled = false;  ///< the moment came and the signal was sent
  int exit_code = -1;      ///< the exit status, -1 when a signal ended it
  int term_signal = 0;     ///< the signal that ended it, 0 when it exited
  std::string out;         ///< standard output
  std::string err;         ///< standard error
  /// From the last signal sent to the end.
  std::chrono::milliseconds after_signal{0};
};

/// Where a run is stopped: given the program and what it printed so far (appending what it
/// reads of it), true once the moment came; false when it never does (no signal is sent).
using StopMoment = std::function<bool(Child& program, std::string& out)>;

/// Runs `program ARGS` with the environment `env`, standard output read line by line and
/// standard error kept; sends `signal` at `moment`, then reads the output to its end (killed
/// 20 s after the signal). With `again_at`, `again_signal` follows once standard error shows
/// that text (within 20 s).
inline StoppedRun stop_run_at(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env,
                              int signal, const StopMoment& moment,
                              const std::string& again_at = {}, int again_signal = SIGINT) {
  using namespace std::chrono_literals;
  TempDir errors;
  const std::filesystem::path err_path = errors / "stderr";
  Child child(program, args, {.env = env, .stderr_file = err_path});
  StoppedRun run;
  run.signalled = moment(child, run.out);
  auto sent = std::chrono::steady_clock::now();
  if (run.signalled) child.kill(signal);
  for (const auto end = sent + 20s; run.signalled && !again_at.empty();) {
    if (read_file(err_path).find(again_at) != std::string::npos) {
      sent = std::chrono::steady_clock::now();
      child.kill(again_signal);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(5ms);
  }
  while (auto line = child.read_line(20s)) run.out += *line + "\n";
  if (std::chrono::steady_clock::now() - sent >= 20s) child.kill(SIGKILL);
  run.exit_code = child.wait();
  run.term_signal = child.term_signal();
  run.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  run.err = read_file(err_path);
  return run;
}

/// `stop_run_at` with `ovix` and a HOME of its own, no colour and a dumb terminal, plus `env`.
inline StoppedRun stop_ovix_at(const std::vector<std::string>& args, int signal,
                               const StopMoment& moment,
                               std::map<std::string, std::optional<std::string>> env = {},
                               const std::string& again_at = {}, int again_signal = SIGINT) {
  TempDir home;
  env.try_emplace("NO_COLOR", "1");
  env.try_emplace("TERM", "dumb");
  const auto full = ovix_env(home, std::move(env));
  return stop_run_at(ovix_program(full), args, full, signal, moment, again_at, again_signal);
}

/// The moment the program prints the line `line` (within 40 s).
inline StopMoment at_line(std::string line) {
  return [line = std::move(line)](Child& program, std::string& out) {
    while (auto got = program.read_line(std::chrono::seconds(40))) {
      out += *got + "\n";
      if (*got == line) return true;
    }
    return false;
  };
}

/// The moment the simulator's trace has held each of `stages` in turn (within 40 s each).
inline StopMoment at_stages(SimDevice& sim, std::vector<std::string> stages) {
  return [&sim, stages = std::move(stages)](Child&, std::string&) {
    for (const std::string& stage : stages) {
      if (!sim.wait_for(stage, std::chrono::seconds(40))) return false;
    }
    return true;
  };
}

/// Runs `ovix ARGS` on a terminal of its own; once the simulator has printed each of `stages` in
/// turn, types Ctrl+C, and again once the terminal shows `again_at` (when given). The process's
/// status, what the terminal showed, and the time from the last Ctrl+C to its end.
struct PtyRun {
  int status = -1;
  std::string screen;
  std::chrono::milliseconds after_ctrl_c{0};
  bool stage_seen = false;
};
inline PtyRun ctrl_c_at(SimDevice& sim, const std::vector<std::string>& args,
                        const std::vector<std::string>& stages, const std::string& again_at = {}) {
  using namespace std::chrono_literals;
  TempDir home;
  const auto env_map = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  const ChildEnvironment environment(env_map);
  std::vector<std::string> argv_text{ovix_program(env_map).string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : argv_text) argv.push_back(t.data());
  argv.push_back(nullptr);
  int parent = -1;
  const pid_t pid = ::forkpty(&parent, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), environment.envp());
    ::_exit(127);
  }
  PtyRun out;
  out.stage_seen = true;
  for (const std::string& stage : stages)
    out.stage_seen = out.stage_seen && sim.wait_for(stage, 40s);
  auto typed = std::chrono::steady_clock::now();
  const char ctrl_c = 0x03;
  (void)::write(parent, &ctrl_c, 1);
  bool again = !again_at.empty();
  const auto deadline = typed + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (again && out.screen.find(again_at) != std::string::npos) {
      again = false;
      typed = std::chrono::steady_clock::now();
      (void)::write(parent, &ctrl_c, 1);
    }
    pollfd p{parent, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(parent, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the terminal's far side closed
    out.screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    // Still running: where each of its threads waits goes with the screen, for the failure.
    out.screen += "\n[threads still running: name, kernel wait]\n";
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code listed;
    for (const auto& task : std::filesystem::directory_iterator(tasks, listed)) {
      std::string name, wait;
      std::getline(std::ifstream(task.path() / "comm"), name);
      std::getline(std::ifstream(task.path() / "wchan"), wait);
      out.screen += task.path().filename().string() + " " + name + " " + wait + "\n";
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  out.after_ctrl_c = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - typed);
  out.status = status;
  ::close(parent);
  return out;
}

/// `ctrl_c_at` once the simulator prints `stage`.
inline PtyRun ctrl_c_at(SimDevice& sim, const std::vector<std::string>& args,
                        const std::string& stage) {
  return ctrl_c_at(sim, args, std::vector<std::string>{stage});
}

}  // namespace ovix::test
