// A registry writer (`user delete`, `user create`, `user import`) stopped with SIGSTOP while it
// holds the user registry's lock, for longer than any lock age the program ever trusted (31 s),
// while another `user create` runs: the other one gives up, names the holder and changes
// nothing; once continued, the stopped one completes, and the registry is what the reported
// successes say, with no folder that no user owns. Each case takes over half a minute of real
// time, spent asleep: they run beside each other, one ctest each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dir_watch.hpp"
#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Longer than the 30 s after which the lock of a living holder used to be taken over.
constexpr auto kStall = 31s;
/// Users registered besides the subject: their registry takes a few milliseconds to save, so
/// that a stop sent when the writer moves its folder into place lands before it lets go.
constexpr int kFillers = 2000;

/// The names that one set holds and the other does not, for a failure's message.
std::string difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string text;
  for (const std::string& n : a)
    if (!b.contains(n)) text += " -" + n;
  for (const std::string& n : b)
    if (!a.contains(n)) text += " +" + n;
  return text;
}

enum class Stalled { Delete, Create, Import };

struct StallCase {
  const char* label;
  Stalled command;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.label; }

class UserLockStall : public ::testing::TestWithParam<StallCase> {
 protected:
  std::map<std::string, std::optional<std::string>> env(const TempDir& home) const {
    return ovix_env(home, {{"NO_COLOR", "1"}, {"TMPDIR", tmp_.path().string()}});
  }
  RunResult run(const std::vector<std::string>& args) {
    return run_program(bin_dir() / "ovix", args, {.env = env(home_)});
  }
  fs::path users() const { return home_ / ".ovix/sdk/users"; }

  /// A registry of the default user and `kFillers` others, each with its folder.
  void write_fillers() {
    std::string text = "current_user_id = \"\"\n";
    const std::string times =
        "created_at = \"2026-01-01T00:00:00+00:00\"\nupdated_at = \"2026-01-01T00:00:00+00:00\"\n";
    text += "\n[[users]]\nuser_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\n" + times;
    for (int i = 0; i < kFillers; ++i) {
      const std::string id = "u_filler" + std::to_string(i);
      text += "\n[[users]]\nuser_id = \"" + id + "\"\ndisplay_name = \"filler" + std::to_string(i) +
              "\"\nis_default = false\n" + times;
      fs::create_directories(users() / id);
    }
    std::ofstream(users() / "registry.toml") << text;
  }

  /// The display names the registry lists, and its ids.
  std::set<std::string> field_values(const std::string& field) const {
    const std::string text = read_file(users() / "registry.toml");
    const std::regex line("(^|\n)" + field + " = \"([^\"]*)\"");
    std::set<std::string> values;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      values.insert((*it)[2].str());
    }
    return values;
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(users())) names.insert(e.path().filename());
    return names;
  }

  /// The bundle of a user "alice" with both hand models, exported from a HOME of its own.
  std::string exported_bundle() {
    TempDir source;
    return export_alice_bundle(env(source), source.path(), out_.path(), "<robot name=\"left\"/>",
                               "<robot name=\"right\"/>");
  }

  /// A user "big" whose folder holds 2,000 folders of ten files: its delete takes a while.
  void make_big_user() {
    ASSERT_EQ(run({"user", "create", "big"}).exit_code, 0);
    const std::string text = read_file(users() / "registry.toml");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(
        text, id, std::regex("user_id = \"(u_[0-9a-f-]+)\"\ndisplay_name = \"big\"")));
    big_ = users() / id[1].str();
    for (int d = 0; d < 2000; ++d) {
      const fs::path dir = big_ / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 10; ++f) std::ofstream(dir / std::to_string(f)) << "x";
    }
  }

  TempDir home_;
  TempDir tmp_;
  TempDir out_;
  fs::path big_;
};

TEST_P(UserLockStall, AStoppedHolderKeepsTheRegistryAndCompletes) {
  const StallCase c = GetParam();
  write_fillers();
  std::string bundle;
  if (c.command == Stalled::Import) bundle = exported_bundle();
  std::set<std::string> names = field_values("display_name");
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "no stop landed while the writer held the lock";
    const std::string subject = "live" + std::to_string(attempt);
    std::vector<std::string> args{"user", "create", subject};
    if (c.command == Stalled::Delete) {
      make_big_user();
      if (HasFailure()) return;
      names.insert("big");
      args = {"user", "delete", "big", "--yes"};
    } else if (c.command == Stalled::Import) {
      args = {"user", "import", bundle, "--as", subject};
    }
    // The stop lands while the writer removes the user's files, or once it has moved the new
    // user's folder into place and before the registry names it.
    const bool deleting = c.command == Stalled::Delete;
    DirWatch watch(deleting ? big_ : users(), deleting ? IN_DELETE : IN_MOVED_TO);
    ASSERT_TRUE(watch.ok());
    RunOptions options{.env = env(home_)};
    options.stderr_file = out_ / "stalled.err";
    Child stalled(bin_dir() / "ovix", args, options);
    const bool seen = watch.wait_for(
        [&](const std::string& name) { return deleting || name.starts_with("u_"); }, 20s);
    stalled.kill(SIGSTOP);
    ASSERT_TRUE(stalled.wait_stopped(5s)) << c.label << ": the writer did not stop";
    ASSERT_TRUE(seen) << c.label << ": the writer never reached the step";
    const fs::path lock = users() / "registry.lock";
    if (!lock_is_held(lock)) {
      // It let go before the stop landed: it completes, and the case is tried again.
      stalled.kill(SIGCONT);
      EXPECT_EQ(stalled.wait(), 0) << read_file(out_ / "stalled.err");
      if (deleting) names.erase("big");
      if (!deleting) names.insert(subject);
      std::printf("[ stall ] %s: the stop landed after the writer let go; tried again\n", c.label);
      continue;
    }
    EXPECT_EQ(read_file(lock), std::to_string(stalled.pid()) + " " +
                                   fs::read_symlink("/proc/self/ns/pid").string() + "\n");

    std::this_thread::sleep_for(kStall);
    const std::string registry = read_file(users() / "registry.toml");
    const std::set<std::string> before = entries();
    const RunResult other = run({"user", "create", "Y"});
    EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
    EXPECT_EQ(other.err, "error: Internal error: timed out acquiring SDK user registry lock " +
                             lock.string() + ": another ovix process holds the registry (pid " +
                             std::to_string(stalled.pid()) + ")\n");
    EXPECT_TRUE(read_file(users() / "registry.toml") == registry) << "the registry changed";
    EXPECT_EQ(difference(before, entries()), "");

    stalled.kill(SIGCONT);
    std::string out;
    while (auto line = stalled.read_line(20s)) out += *line + "\n";
    EXPECT_EQ(stalled.wait(), 0) << out << read_file(out_ / "stalled.err");
    if (deleting) {
      EXPECT_EQ(out, "\u2714 Deleted user 'big'.\n");
      names.erase("big");
    } else {
      EXPECT_TRUE(out.starts_with("\u2714 Created user '" + subject + "'")) << out;
      names.insert(subject);
    }
    break;
  }
  // The registry is what the reported successes say, and every folder is a registered user's.
  EXPECT_EQ(difference(names, field_values("display_name")), "");
  std::set<std::string> expected = field_values("user_id");
  expected.erase("");
  expected.insert("registry.toml");
  EXPECT_EQ(difference(expected, entries()), "");
  if (c.command == Stalled::Import) {
    const RunResult list = run({"user", "list"});
    EXPECT_TRUE(std::regex_search(list.out, std::regex("live[0-9] +calibrated: left, right")))
        << list.out;
  }
  const RunResult again = run({"user", "create", "Y"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Writers, UserLockStall,
                         ::testing::Values(StallCase{"delete", Stalled::Delete},
                                           StallCase{"create", Stalled::Create},
                                           StallCase{"import", Stalled::Import}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ovix::test
