// `ovix update` stopped while it waits on its release server, as a user stops it (Ctrl+C, a
// supervisor's SIGTERM, a closed terminal's SIGHUP): the fake code-hosting service on loopback
// goes silent in the lookup, in the middle of the archive's body, in the skills' lookup or the
// middle of their installer's body, or the installer itself hangs. Each wait ends within a
// second of the signal, the process ends by that signal, and neither the program's folder nor
// TMPDIR keeps a partial file. A killed update's temporaries carry its pid, and the next update
// removes them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/shell_word.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"
#include "support/files.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/release_files.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "update_stage.hpp"

namespace ovix::test {
namespace update_stop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

using namespace update_stage;

/// The id of a process that has ended (and been reaped).
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

/// One wait of `update` on the network, and what it is stopped by.
struct Wait {
  std::string name;
  /// Arranges the service; gives the command's arguments.
  std::function<std::vector<std::string>(UpdateStage&)> arrange;
  /// Returns once the command is inside the wait (false: it never got there).
  std::function<bool(UpdateStage&)> reached;
};

struct Row {
  Wait wait;
  int signal = SIGINT;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.wait.name << "_" << signal_name(row.signal);
}

/// The request for `path` has come and is being answered (the answer is held back).
std::function<bool(UpdateStage&)> asked(std::string path) {
  return [path](UpdateStage& stage) {
    if (!wait_until([&] { return stage.host.count(stage.api(path)) > 0; }, 20s, 1ms)) return false;
    std::this_thread::sleep_for(100ms);  // the command waits for the answer
    return true;
  };
}

const Wait kLookup{"lookup",
                   [](UpdateStage& stage) {
                     stage.publish_newer();
                     stage.host.api_delay = kSilent;
                     return std::vector<std::string>{"update"};
                   },
                   asked("/releases/latest")};

Wait download() {
  return {
      "download",
      [](UpdateStage& stage) {
        stage.publish_newer();
        stage.host.assets[kAssetName].chunk_pause = kSilent;  // silent after its first KiB
        return std::vector<std::string>{"update"};
      },
      [](UpdateStage& stage) {
        if (!wait_until([&] { return holds_file(stage.bin.path(), ".ovix-update-"); }, 20s, 1ms))
          return false;
        std::this_thread::sleep_for(100ms);
        return true;
      }};
}

const Wait kSkillsLookup{"skills_lookup",
                         [](UpdateStage& stage) {
                           stage.publish_installer("true\n");
                           stage.host.api_delay = kSilent;
                           return std::vector<std::string>{"update", "--skills"};
                         },
                         asked("/releases/tags/v2026.11.23")};

Wait skills_download() {
  return {"skills_download",
          [](UpdateStage& stage) {
            stage.publish_installer("true\n");
            stage.host.assets["install-skills.sh"].chunk_pause = kSilent;
            return std::vector<std::string>{"update", "--skills"};
          },
          [](UpdateStage& stage) {
            if (!wait_until([&] { return holds_file(stage.tmp.path(), "ovix-skills-"); }, 20s, 1ms))
              return false;
            std::this_thread::sleep_for(100ms);
            return true;
          }};
}

/// The installer waits on its own (as on its download of the skills); it is ended with what it
/// started.
Wait skills_installer() {
  return {"skills_installer",
          [](UpdateStage& stage) {
            const fs::path pid = stage.side / "installer.pid";
            const std::string written = base::posix_single_quoted(pid.string() + ".tmp");
            stage.publish_installer("sleep 600 &\necho $! > " + written + "\nmv " + written + " " +
                                    base::posix_single_quoted(pid.string()) + "\nwait\n");
            return std::vector<std::string>{"update", "--skills"};
          },
          [](UpdateStage& stage) {
            if (!wait_until([&] { return fs::exists(stage.side / "installer.pid"); }, 20s, 1ms))
              return false;
            std::this_thread::sleep_for(100ms);
            return true;
          }};
}

/// The new program does not answer its version check (as a program of another platform might
/// hang); it is ended with what it started, and the program stays the one it was.
Wait version_check() {
  return {"version_check",
          [](UpdateStage& stage) {
            const fs::path pid = stage.side / "check.pid";
            const std::string written = base::posix_single_quoted(pid.string() + ".tmp");
            stage.publish_newer("#!/bin/sh\nsleep 600 &\necho $! > " + written + "\nmv " + written +
                                " " + base::posix_single_quoted(pid.string()) + "\nwait\n");
            return std::vector<std::string>{"update"};
          },
          [](UpdateStage& stage) {
            if (!wait_until([&] { return fs::exists(stage.side / "check.pid"); }, 20s, 1ms))
              return false;
            std::this_thread::sleep_for(100ms);
            return true;
          }};
}

class UpdateStop : public ::testing::TestWithParam<Row> {};

TEST_P(UpdateStop, EndsWithinASecondByItsSignalAndLeavesNoPartialFile) {
  const Row& row = GetParam();
  UpdateStage stage;
  const std::vector<std::string> args = row.wait.arrange(stage);
  const FileId original = file_id(stage.program);
  const fs::path err_file = stage.side / "stderr.txt";
  Child child(stage.program, args, {.env = stage.env(), .stderr_file = err_file});
  ASSERT_TRUE(row.wait.reached(stage))
      << "the update never got to the wait; stderr: " << read_file(err_file);
  const auto sent = std::chrono::steady_clock::now();
  child.kill(row.signal);
  child.wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::string err = read_file(err_file);
  EXPECT_EQ(child.term_signal(), row.signal) << "the process ends by its signal; stderr: " << err;
  EXPECT_LT(took, kSanitized ? 3s : 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // A stopped command says nothing more (no warning about the wait it gave up).
  EXPECT_EQ(err, "");
  EXPECT_EQ(file_names(stage.bin.path()), std::vector<std::string>{"ovix"});
  EXPECT_EQ(file_names(stage.tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(file_id(stage.program), original) << "the program is the one it was";
  for (const char* started : {"installer.pid", "check.pid"}) {
    if (!fs::exists(stage.side / started)) continue;
    EXPECT_TRUE(process_ended_within(read_file(stage.side / started), 2s))
        << "what the child started is ended with it: " << started;
  }
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Wait& wait : {kLookup, download(), version_check(), kSkillsLookup, skills_download(),
                           skills_installer()}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) out.push_back({wait, signal});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Waits, UpdateStop, ::testing::ValuesIn(rows()), [](const auto& info) {
  return info.param.wait.name + "_" + signal_name(info.param.signal);
});

/// Kills `update` (with `args`) once `reached` holds; gives its pid.
pid_t killed_inside(UpdateStage& stage, const std::vector<std::string>& args,
                    const std::function<bool(UpdateStage&)>& reached) {
  Child child(stage.program, args, {.env = stage.env(), .stderr_file = stage.side / "killed.txt"});
  EXPECT_TRUE(reached(stage)) << read_file(stage.side / "killed.txt");
  child.kill(SIGKILL);
  child.wait();
  return child.pid();
}

TEST(UpdateKilled, ItsPartialDownloadCarriesItsPidAndTheNextUpdateRemovesIt) {
  UpdateStage stage;
  const Wait wait = download();
  const pid_t killed = killed_inside(stage, wait.arrange(stage), wait.reached);
  const std::vector<std::string> left = file_names(stage.bin.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      left[0], std::regex("\\.ovix-update-[A-Za-z0-9]{6}\\." + std::to_string(killed) + "\\.zip")))
      << left[0];
  EXPECT_EQ(left[1], "ovix");
  // A program taken out of an archive by another killed update, a download named with a living
  // process's id that no update holds (pid 1's), and a download of an update that still runs
  // (this process stands in for it, holding it): only the last stays.
  const std::string dead = std::to_string(gone_pid());
  const std::string live = ".ovix-update-aB3dE6." + std::to_string(::getpid()) + ".zip";
  std::ofstream(stage.bin / (".ovix-update-binary-aB3dE6." + dead)) << "half a program";
  std::ofstream(stage.bin / ".ovix-update-xY3dE6.1.zip") << "left";
  std::ofstream(stage.bin / live) << "in use";
  const platform::File held(::open((stage.bin / live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(platform::hold_entry_at(AT_FDCWD, (stage.bin / live).c_str(), held.fd()));

  stage.host.assets[kAssetName].chunk_pause = 0ms;
  stage.host.skills_by_ref["v2026.12.1"] = listing_json({});
  const RunResult next = run_program(stage.program, {"update"}, {.env = stage.env()});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(file_names(stage.bin.path()), (std::vector<std::string>{live, "ovix"}));
  EXPECT_NE(run_program(stage.program, {"--version"}, {.env = stage.env()}).out.find("2026.12.1"),
            std::string::npos)
      << "the new program is in place";
}

TEST(UpdateKilled, ItsPartialInstallerCarriesItsPidAndTheNextSkillsSyncRemovesIt) {
  UpdateStage stage;
  const Wait wait = skills_download();
  const pid_t killed = killed_inside(stage, wait.arrange(stage), wait.reached);
  const std::vector<std::string> left = file_names(stage.tmp.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      left[0], std::regex("ovix-skills-[A-Za-z0-9]{6}\\." + std::to_string(killed) + "\\.sh")))
      << left[0];

  stage.host.assets["install-skills.sh"].chunk_pause = 0ms;  // no longer silent
  const RunResult next = run_program(stage.program, {"update", "--skills"}, {.env = stage.env()});
  EXPECT_EQ(next.exit_code, 1) << "the installer installs nothing: " << next.err;
  EXPECT_EQ(file_names(stage.tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace update_stop_e2e
}  // namespace ovix::test
