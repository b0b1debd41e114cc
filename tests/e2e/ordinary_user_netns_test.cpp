// The namespace tests as a user who is not root runs them: where the kernel lets an ordinary
// user make a user namespace (`unshare -rn` works), the test helpers make their namespace pair
// there, and the programs the tests start meet each other across it with the real broadcast
// discovery. Run as root, the test becomes another user (nobody) in a process of its own, so
// that it tries that user's road on every machine that can; it is skipped where the kernel
// refuses that user a namespace, or where the built programs are not open to other users.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

/// What the other user's process found: its exit code says which.
enum Outcome { kWorked = 0, kFailed = 1, kRefused = 2 };

/// Runs in the forked process, as the other user: a pair of namespaces, the simulated hand in b,
/// `ovix device list` scanning from a. `home` and `runtime` are that user's folders. Writes what
/// went wrong to `report` and returns the outcome.
Outcome scan_across_a_pair(const TempDir& home, const std::string& runtime, int report) {
  auto say = [report](Outcome outcome, const std::string& text) {
    (void)!::write(report, text.data(), text.size());
    return outcome;
  };
  if (run_program("/usr/bin/unshare", {"--user", "--map-root-user", "--net", "/bin/true"})
          .exit_code != 0) {
    return say(kRefused, "the kernel lets no ordinary user make a user namespace here");
  }
  if (::access((bin_dir() / "ovix").c_str(), X_OK) != 0) {
    return say(kRefused, "the built programs are not open to other users");
  }
  std::string why;
  const auto pair = namespace_pair_for_test("10.207.3", why);
  if (!pair) return say(kFailed, "no namespace pair: " + why);
  if (::geteuid() != 0 || runs_as_root()) {
    return say(kFailed, "not root of a user namespace of its own");
  }
  Child sim(pair->ip(), {"netns", "exec", pair->b(), (bin_dir() / "ovix-sim").string(), "--kind",
                         "hand2", "--sn", "ZH2K000000000207", "--bind", "10.207.3.2:7400",
                         "--discovery-bind", "0.0.0.0:50000"});
  const std::string ready = sim.read_line(10s).value_or("");
  if (ready.find("\"address\":\"10.207.3.2:7400\"") == std::string::npos) {
    return say(kFailed, "the simulated hand did not start: " + ready);
  }
  RunOptions options;
  options.env = ovix_env(home, {{"NO_COLOR", "1"}, {"XDG_RUNTIME_DIR", runtime}});
  options.timeout = 60s;
  const RunResult list = run_program(pair->ip(),
                                     {"netns", "exec", pair->a(), (bin_dir() / "ovix").string(),
                                      "--jsonl", "device", "list", "--timeout", "3"},
                                     options);
  if (list.exit_code != 0 || list.out.find(R"("sn":"ZH2K000000000207")") == std::string::npos ||
      list.out.find(R"("address":"udp://10.207.3.2:7400")") == std::string::npos) {
    return say(kFailed, "the scan did not find the hand: " + list.out + list.err);
  }
  return kWorked;
}

TEST(OrdinaryUserNetns, MakesAPairInAUserNamespaceAcrossWhichAScanFindsTheDevice) {
  // Another real user is needed: only root can become one.
  if (!runs_as_root()) GTEST_SKIP() << kBecomingOtherUserNeedsRoot;
  if (!find_ip_program()) GTEST_SKIP() << "the ip program is not installed";
  TempDir home;
  TempDir runtime;
  for (const TempDir* dir : {&home, &runtime}) {
    ASSERT_EQ(::chown(dir->path().c_str(), kOtherUser, kOtherGroup), 0);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0) {
      ::_exit(kFailed);
    }
    // A process that changed its user is not dumpable (its /proc files stay root's) until it
    // starts a program; a test process that the user starts is, and may write its maps there.
    ::prctl(PR_SET_DUMPABLE, 1);
    ::_exit(scan_across_a_pair(home, runtime.path().string(), pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the other user's process ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kRefused) GTEST_SKIP() << report;
  EXPECT_EQ(WEXITSTATUS(status), kWorked) << report;
}

}  // namespace
}  // namespace ovix::test
