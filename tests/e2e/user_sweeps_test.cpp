// What the sweeps of `user create` and `user import` remove of other runs sharing one HOME and
// one TMPDIR: a live import's staged user and working copies are kept, also when the sweeping
// command runs in another PID namespace (a container sharing HOME); what an import killed as
// pid 1 of its namespace left goes with the next command; a leftover named with the id of an
// unrelated living process goes too; and a registered user's folder is never swept, whatever
// its name.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"
#include "support/user_namespace.hpp"
#include "support/wait.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Names in `dir` that `keep` accepts.
std::vector<std::string> sweep_names_in(const fs::path& dir,
                                        const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (keep(name)) names.push_back(std::move(name));
  }
  return names;
}

bool is_staged_name(const std::string& name) { return name.starts_with(".staged-"); }
bool is_copy_name(const std::string& name) {
  return name.starts_with(".tmp") && name.find(".zip") != std::string::npos;
}

/// Whether the child `pid` has ended (it is left to be reaped).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

/// The first child of the process `pid` (the program `unshare -f` runs as pid 1 of its
/// namespace), or -1.
pid_t first_child_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  return (in >> child) ? child : -1;
}

class UserSweeps : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(const TempDir& home) const {
    return ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"TMPDIR", tmp_.path().string()}});
  }
  RunResult run(const std::vector<std::string>& args) {
    return run_program(bin_dir() / "ovix", args, {.env = env(home_)});
  }
  /// `ovix args` as pid 1 of a PID namespace of its own (HOME and TMPDIR shared), for a user
  /// who is not root as root of a user namespace of its own.
  std::vector<std::string> in_namespace(std::vector<std::string> args) const {
    std::vector<std::string> all = unshare_as_root(kPidNamespace);
    all.insert(all.end(), {"--", (bin_dir() / "ovix").string()});
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  RunResult run_in_namespace(const std::vector<std::string>& args) {
    return run_program(kUnshare, in_namespace(args), {.env = env(home_)});
  }
  fs::path users() const { return home_ / ".ovix/sdk/users"; }
  std::string user_id(const std::string& name) const {
    const std::string text = read_file(users() / "registry.toml");
    std::smatch m;
    const std::regex block("user_id = \"([^\"]+)\"\\s*display_name = \"" + name + "\"");
    return std::regex_search(text, m, block) ? m[1].str() : std::string();
  }

  /// A bundle of "alice" with two hand models of `model_bytes` random letters each (random, so
  /// that deflating them takes a while), exported from a HOME of its own.
  fs::path exported_bundle(std::size_t model_bytes) {
    TempDir source;
    std::mt19937 random(91);
    std::string padding(model_bytes, ' ');
    for (char& c : padding) c = static_cast<char>('a' + random() % 26);
    left_model_ = "<robot name=\"left\">" + padding + "</robot>";
    return export_alice_bundle(env(source), source.path(), out_.path(), left_model_,
                               "<robot name=\"right\">" + padding + "</robot>");
  }

  static constexpr const char* kUnshare = "/usr/bin/unshare";
  inline static const std::vector<std::string> kPidNamespace = {"-p", "-f", "--mount-proc"};
  TempDir home_;
  TempDir tmp_;
  TempDir out_;
  std::string left_model_;
};

// An import stopped (SIGSTOP) while libzip rewrites its working copy, so that its staged user,
// its two working copies and libzip's file beside them exist, then a `user create` and an import
// preview (which sweep the users folder and TMPDIR) run in another PID namespace sharing HOME and
// TMPDIR, where the import's pid names no process: nothing of the import goes, and the import,
// once continued, succeeds with all its data. (It is stopped once it holds everything: an entry
// stopped between its making and its lock may go, and its writer makes it again.)
TEST_F(UserSweeps, ALiveImportKeepsItsFilesAgainstCommandsOfAnotherPidNamespace) {
  if (const std::string why = unshare_as_root_refused(kPidNamespace); !why.empty())
    GTEST_SKIP() << why;
  const fs::path bundle = exported_bundle(24 << 20);
  ASSERT_FALSE(bundle.empty());
  Child import(bin_dir() / "ovix", {"user", "import", bundle.string(), "--as", "live"},
               {.env = env(home_)});
  const std::regex libzip_file(R"(\.tmp[A-Za-z0-9]{6}\.)" + std::to_string(import.pid()) +
                               R"(\.zip\.[A-Za-z0-9]{6})");
  const auto rewriting = [&] {
    return !sweep_names_in(tmp_.path(), [&](const std::string& name) {
              return std::regex_match(name, libzip_file);
            }).empty();
  };
  ASSERT_TRUE(wait_until([&] { return rewriting() || has_exited(import.pid()); }, 60s, 1ms))
      << "the import never rewrote its working copy";
  ASSERT_FALSE(has_exited(import.pid())) << "the import ended before it rewrote its working copy";
  import.kill(SIGSTOP);
  ASSERT_TRUE(import.wait_stopped(5s)) << "the import did not stop";
  const std::vector<std::string> staged = sweep_names_in(users(), is_staged_name);
  const std::vector<std::string> copies = sweep_names_in(tmp_.path(), is_copy_name);
  ASSERT_EQ(staged.size(), 1u) << "the stopped import had no staged user";
  ASSERT_GE(copies.size(), 2u) << "the stopped import's working copies";

  const RunResult created = run_in_namespace({"user", "create", "Z"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  const RunResult preview = run_in_namespace({"user", "import", bundle.string(), "--preview"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(sweep_names_in(users(), is_staged_name), staged)
      << "a live import's staged user was swept";
  for (const std::string& copy : copies)
    EXPECT_TRUE(fs::exists(tmp_ / copy)) << "a live import's working copy was swept: " << copy;

  import.kill(SIGCONT);
  EXPECT_EQ(import.wait(), 0);
  const std::string id = user_id("live");
  ASSERT_FALSE(id.empty()) << read_file(users() / "registry.toml");
  EXPECT_FALSE(user_id("Z").empty());
  EXPECT_EQ(read_file(users() / id / "models" / "left_hand.urdf"), left_model_);
  EXPECT_TRUE(fs::exists(users() / id / "models" / "right_hand.urdf"));
  EXPECT_TRUE(sweep_names_in(users(), is_staged_name).empty());
}

// An import killed (SIGKILL) as pid 1 of its namespace while libzip rewrites its working copy,
// and leftovers named with the id of a living process that did not make them (this test's):
// the next `user create` removes the staged users, the next import's preview the working copies
// and libzip's file beside them.
TEST_F(UserSweeps, WhatAnImportKilledAsPidOneLeftGoesWithTheNextCommand) {
  if (const std::string why = unshare_as_root_refused(kPidNamespace); !why.empty())
    GTEST_SKIP() << why;
  const fs::path bundle = exported_bundle(24 << 20);
  ASSERT_FALSE(bundle.empty());
  const std::string self = std::to_string(::getpid());
  fs::create_directories(users() / (".staged-" + self + "-u_planted"));
  std::ofstream(users() / (".staged-" + self + "-u_planted") / ".unregistered");
  std::ofstream(tmp_ / (".tmpAb12Cd." + self + ".zip")) << "planted";

  Child import(kUnshare, in_namespace({"user", "import", bundle.string(), "--as", "dead"}),
               {.env = env(home_)});
  const std::regex libzip_file(R"(\.tmp[A-Za-z0-9]{6}\.1\.zip\.[A-Za-z0-9]{6})");
  ASSERT_TRUE(wait_until(
      [&] {
        return !sweep_names_in(tmp_.path(), [&](const std::string& name) {
                  return std::regex_match(name, libzip_file);
                }).empty();
      },
      60s, 1ms))
      << "the import never rewrote its working copy";
  const pid_t ovix = first_child_of(import.pid());
  ASSERT_GT(ovix, 0);
  ASSERT_EQ(::kill(ovix, SIGKILL), 0);
  import.wait();
  EXPECT_FALSE(sweep_names_in(users(), [](const std::string& n) {
                 return n.starts_with(".staged-1-");
               }).empty());
  ASSERT_GE(sweep_names_in(tmp_.path(), is_copy_name).size(), 3u)
      << "copies, libzip's file and the planted";

  const RunResult created = run({"user", "create", "Y"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(sweep_names_in(users(), is_staged_name), std::vector<std::string>{});
  const RunResult preview = run({"user", "import", bundle.string(), "--preview"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(sweep_names_in(tmp_.path(), [](const std::string&) { return true; }),
            std::vector<std::string>{});
  EXPECT_TRUE(user_id("dead").empty());
}

// A user whose id has the form of a staged folder (which the identifier rule allows) keeps its
// folder and its data across the next `user create`.
TEST_F(UserSweeps, ARegisteredUserNamedLikeAStagedFolderKeepsItsData) {
  ASSERT_EQ(run({"user", "create", "keep"}).exit_code, 0);
  const std::string id = user_id("keep");
  ASSERT_FALSE(id.empty());
  const std::string staged_like = ".staged-999999-x";
  std::string registry = read_file(users() / "registry.toml");
  registry.replace(registry.find(id), id.size(), staged_like);
  std::ofstream(users() / "registry.toml", std::ios::trunc) << registry;
  fs::rename(users() / id, users() / staged_like);
  fs::create_directories(users() / staged_like / "models");
  std::ofstream(users() / staged_like / "models" / "right_hand.urdf") << "<robot name=\"r\"/>";

  const RunResult created = run({"user", "create", "Y"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(read_file(users() / staged_like / "models" / "right_hand.urdf"), "<robot name=\"r\"/>");
  EXPECT_EQ(user_id("keep"), staged_like);
}

}  // namespace
}  // namespace ovix::test
