// `set`, `user import` and `user create` killed (SIGKILL) at random moments, each kill
// followed by one more run of the same command: no temporary file or folder of a killed run
// survives the next run, and no run waits on the lock of a process that is gone.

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
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Kills per command (a run by hand used 100).
constexpr int kKills = 12;

/// What a temporary entry of the program is named like: temporary siblings, bundle copies,
/// staging folders, atomic-write folders; and the user registry's lock file.
bool is_temporary(const std::string& name) {
  return name.ends_with(".tmp") || (name.starts_with(".tmp") && name.ends_with(".zip")) ||
         name.starts_with("ovix-user-data-") || name.starts_with(".atomicwrite") ||
         name == "registry.lock";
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
    return ovix_env(home_, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TMPDIR", tmp_.path().string()}});
  }
  RunResult run(const std::vector<std::string>& args) {
    return run_program(bin_dir() / "ovix", args, {.env = env()});
  }

  /// Runs `args_of(i)` `kKills` times, killing each run after a random delay below `window`,
  /// and after each kill runs `args_of(i)` again to its end, which must succeed within
  /// `follow_limit`. Returns how many kills left a temporary entry behind.
  int kill_and_follow(const std::function<std::vector<std::string>(int, bool)>& args_of,
                      std::chrono::milliseconds window, std::chrono::milliseconds follow_limit) {
    std::uint32_t random = 2463534242u;
    int left = 0;
    for (int i = 0; i < kKills; ++i) {
      {
        RunOptions options{.env = env()};
        options.stderr_file = out_ / "killed.err";
        Child killed(bin_dir() / "ovix", args_of(i, true), options);
        random ^= random << 13, random ^= random >> 17, random ^= random << 5;
        std::this_thread::sleep_for(std::chrono::microseconds(random % (window.count() * 1000)));
        killed.kill(SIGKILL);
        killed.wait();
      }
      left += temporaries({home_.path(), tmp_.path()}).empty() ? 0 : 1;
      const auto start = std::chrono::steady_clock::now();
      RunResult next = run(args_of(i, false));
      // A device session that a killed run held stays until the device's session time-out.
      for (int again = 0;
           again < 20 && next.err.find("Session already exists") != std::string::npos; ++again) {
        std::this_thread::sleep_for(100ms);
        next = run(args_of(i, false));
      }
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(next.exit_code, 0) << "after kill " << i << ": " << next.out << next.err;
      EXPECT_EQ(next.err.find("timed out acquiring"), std::string::npos) << next.err;
      EXPECT_LT(took, follow_limit) << "after kill " << i;
      const auto remaining = temporaries({home_.path(), tmp_.path()});
      EXPECT_TRUE(remaining.empty()) << "after kill " << i << ": " << remaining.front();
      if (!remaining.empty()) break;
    }
    return left;
  }

  TempDir home_;
  TempDir tmp_;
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
  const auto in_source = [&](std::vector<std::string> args) {
    return run_program(
        bin_dir() / "ovix", args,
        {.env = ovix_env(source, {{"NO_COLOR", "1"}, {"TMPDIR", out_.path().string()}})});
  };
  ASSERT_EQ(in_source({"user", "create", "alice", "--switch"}).exit_code, 0);
  {
    std::ifstream in(source / ".ovix/sdk/users/registry.toml");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch id;
    ASSERT_TRUE(std::regex_search(text, id, std::regex("user_id = \"(u_[0-9a-f-]+)\"")));
    const fs::path models = source / ".ovix/sdk/users" / id[1].str() / "models";
    fs::create_directories(models);
    // Models of some size, so that a kill can land while the bundle is copied.
    const std::string padding(512 * 1024, ' ');
    std::ofstream(models / "left_hand.urdf") << "<robot name=\"left\">" << padding << "</robot>";
    std::ofstream(models / "right_hand.urdf") << "<robot name=\"right\">" << padding << "</robot>";
  }
  const RunResult exported = in_source({"--json", "user", "export", out_.path().string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(exported.out, m, std::regex("\"path\": \"([^\"]+)\"")));
  const std::string bundle = m[1].str();

  const int created = kill_and_follow(
      [](int i, bool killed) {
        return std::vector<std::string>{"user", "create", (killed ? "k" : "f") + std::to_string(i)};
      },
      150ms, 3s);
  const int imported = kill_and_follow(
      [&](int i, bool killed) {
        return std::vector<std::string>{"user", "import", bundle, "--as",
                                        (killed ? "ik" : "if") + std::to_string(i)};
      },
      300ms, 5s);
  std::printf(
      "[ leftovers ] %d and %d of %d killed `user create` and `user import` runs left a "
      "temporary entry\n",
      created, imported, kKills);
}

}  // namespace
}  // namespace ovix::test
