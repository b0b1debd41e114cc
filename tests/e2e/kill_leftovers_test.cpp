// `set`, `user import` and `user create` killed (SIGKILL) at random moments, each kill
// followed by one more run of the same command: no temporary file or folder of a killed run
// (nor of a library it called) survives the next run, no run waits on the lock of a process
// that is gone, and a killed user command leaves either no user or the whole one.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Kills per command (a run by hand used 100). A sanitized build repeats the same paths fewer
/// times: each of its runs starts several times slower.
constexpr int kKills = kSanitized ? 4 : 12;
/// Kills of each user command, whose runs are short.
constexpr int kUserKills = kSanitized ? 15 : 50;

/// What a temporary entry of the program, or of a library it calls, is named like: temporary
/// siblings, bundle copies and the ZIP library's files beside them (the name + "." + six
/// random characters), staging folders, atomic-write folders, users being made and the mark of
/// one being registered; and the user registry's lock file.
bool is_temporary(const std::string& name) {
  return name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos ||
         (name.starts_with(".tmp") && name.find(".zip") != std::string::npos) ||
         name.starts_with("ovix-user-data-") || name.starts_with(".atomicwrite") ||
         name.starts_with(".staged-") || name == ".unregistered" || name == "registry.lock";
}

/// The temporary entries below `roots`, as paths.
std::vector<std::string> temporaries(const std::vector<fs::path>& roots) {
  std::vector<std::string> found;
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (is_temporary(it->path().filename().string())) found.push_back(it->path().string());
    }
  }
  return found;
}

class KilledRuns : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return ovix_env(home_, {{"NO_COLOR", "1"},
                            {"TERM", "dumb"},
                            {"TMPDIR", tmp_.path().string()},
                            {"XDG_RUNTIME_DIR", runtime_.path().string()}});
  }
  std::vector<fs::path> roots() const { return {home_.path(), tmp_.path(), runtime_.path()}; }
  RunResult run(const std::vector<std::string>& args) {
    return run_program(bin_dir() / "ovix", args, {.env = env()});
  }

  /// Runs `args_of(i)` `kills` times (`kKills` by default), killing each run after a random delay
  /// below `window`, and after each kill runs `args_of(i)` again to its end, which must succeed
  /// within `follow_limit` unless `done_before(i)`, asked right after the kill, tells that the
  /// killed run had finished its work: the next one then refuses the work as done, and what the
  /// killed run left for the next registry writer (its lock, a registration's mark) goes with the
  /// run of `user create` that follows. Returns how many kills left a temporary entry behind.
  int kill_and_follow(const std::function<std::vector<std::string>(int, bool)>& args_of,
                      std::chrono::milliseconds window, std::chrono::milliseconds follow_limit,
                      const std::function<bool(int)>& done_before = {}, int kills = kKills) {
    std::uint32_t random = 2463534242u;
    int left = 0;
    for (int i = 0; i < kills; ++i) {
      {
        RunOptions options{.env = env()};
        options.stderr_file = out_ / "killed.err";
        Child killed(bin_dir() / "ovix", args_of(i, true), options);
        random ^= random << 13, random ^= random >> 17, random ^= random << 5;
        std::this_thread::sleep_for(std::chrono::microseconds(random % (window.count() * 1000)));
        killed.kill(SIGKILL);
        killed.wait();
      }
      left += temporaries(roots()).empty() ? 0 : 1;
      const bool done = done_before && done_before(i);
      const auto start = std::chrono::steady_clock::now();
      RunResult next = run(args_of(i, false));
      // A device session that a killed run held stays until the device's session time-out.
      for (int again = 0;
           again < 20 && next.err.find("Session already exists") != std::string::npos; ++again) {
        std::this_thread::sleep_for(100ms);
        next = run(args_of(i, false));
      }
      const auto took = std::chrono::steady_clock::now() - start;
      if (!done) {
        EXPECT_EQ(next.exit_code, 0) << "after kill " << i << ": " << next.out << next.err;
      }
      EXPECT_EQ(next.err.find("timed out acquiring"), std::string::npos) << next.err;
      EXPECT_LT(took, follow_limit) << "after kill " << i;
      if (done) {
        EXPECT_EQ(run({"user", "create", "settle" + std::to_string(++settled_)}).exit_code, 0);
      }
      const auto remaining = temporaries(roots());
      EXPECT_TRUE(remaining.empty()) << "after kill " << i << ": " << remaining.front();
      if (!remaining.empty()) break;
    }
    return left;
  }

  /// The users' folders that no user of the registry owns.
  std::vector<std::string> orphan_user_folders() const {
    const fs::path users = home_ / ".ovix/sdk/users";
    std::ifstream in(users / "registry.toml");
    const std::string registry((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> orphans;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(users, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory() && !name.starts_with(".") &&
          registry.find("user_id = \"" + name + "\"") == std::string::npos) {
        orphans.push_back(name);
      }
    }
    return orphans;
  }

  /// The line of `user list` that shows `name`; empty when no such user.
  std::string listed(const std::string& name) {
    const RunResult list = run({"user", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    const std::regex line("(^|\n)[ *]+" + name + " [^\n]*");
    std::smatch m;
    return std::regex_search(list.out, m, line) ? m[0].str() : std::string();
  }

  int settled_ = 0;  ///< the runs that settled what a finished killed run left
  TempDir home_;
  TempDir tmp_;
  TempDir runtime_;
  TempDir out_;
};

TEST_F(KilledRuns, SetLeavesNothingAfterTheNextRun) {
  SimDevice sim = start_hand({"--session-timeout-ms", "300"});
  ASSERT_FALSE(sim.address.empty());
  const int left = kill_and_follow(
      [&](int i, bool killed) {
        // Each killed run is a first run: it writes the installation's telemetry id too.
        if (killed) fs::remove(home_ / ".ovix" / "telemetry" / "telemetry_id");
        return at(sim, {"set", "device.name", "n" + std::to_string(i)});
      },
      120ms, 5s);
  std::printf("[ leftovers ] %d of %d killed `set` runs left a temporary entry\n", left, kKills);
}

TEST_F(KilledRuns, UserCreateAndImportLeaveNothingAfterTheNextRun) {
  // A bundle exported from a HOME of its own.
  TempDir source;
  // Models of some size, so that a kill can land while the bundle is copied.
  const std::string padding(512 * 1024, ' ');
  const std::string bundle = export_alice_bundle(
      ovix_env(source, {{"NO_COLOR", "1"}, {"TMPDIR", out_.path().string()}}), source.path(),
      out_.path(), "<robot name=\"left\">" + padding + "</robot>",
      "<robot name=\"right\">" + padding + "</robot>");
  ASSERT_FALSE(HasFailure());

  // A killed `user create` made the user whole or not at all; a killed `user import` too, with
  // both hand models. Each run after a kill is the same command: it succeeds unless the killed
  // one had finished, and then leaves no folder that no user owns.
  const auto name_of = [](const char* prefix, int i) { return prefix + std::to_string(i); };
  const int created = kill_and_follow(
      [&](int i, bool) {
        return std::vector<std::string>{"user", "create", name_of("c", i)};
      },
      15ms, 3s, [&](int i) { return !listed(name_of("c", i)).empty(); }, kUserKills);
  EXPECT_EQ(orphan_user_folders(), std::vector<std::string>{});
  int whole = 0;
  const int imported = kill_and_follow(
      [&](int i, bool) {
        return std::vector<std::string>{"user", "import", bundle, "--as", name_of("i", i)};
      },
      50ms, 5s,
      [&](int i) {
        const std::string line = listed(name_of("i", i));
        EXPECT_TRUE(line.empty() || line.find("calibrated: left, right") != std::string::npos)
            << "a half user after kill " << i << ": " << line;
        whole += line.empty() ? 0 : 1;
        return !line.empty();
      },
      kUserKills);
  for (int i = 0; i < kUserKills; ++i) {
    EXPECT_NE(listed(name_of("i", i)).find("calibrated: left, right"), std::string::npos) << i;
  }
  EXPECT_EQ(orphan_user_folders(), std::vector<std::string>{});
  std::printf(
      "[ leftovers ] %d and %d of %d killed `user create` and `user import` runs left a "
      "temporary entry; %d killed imports had finished\n",
      created, imported, kUserKills, whole);
}

}  // namespace
}  // namespace ovix::test
