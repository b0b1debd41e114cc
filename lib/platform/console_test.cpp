/*
 * Checks the console helpers against real pseudo-terminals and pipes: terminal detection, width,
 * raw mode and the ways it ends. Cases that end a process run in a forked child, which reports a
 * failed step through its own exit code while the parent judges the wait status. Both share one
 * terminal device, so the parent can read the slave's settings after the child is gone and see
 * whether they were put back.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace ovix::platform {
namespace {

// A pseudo-terminal pair, closed on scope exit.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    winsize size{};
    // An unusual width: a fallback such as 80 could not pass for a value read from the terminal.
    size.ws_col = 97;
    size.ws_row = 30;
    // With both at -1 the destructor closes nothing, and the ASSERT_GE on `master` stops the test.
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

bool is_raw(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  // All three flags must be off; a terminal with only echo disabled does not count as raw.
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

TEST(Console, TerminalFactsOfAPseudoTerminalAndAPipe) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  EXPECT_TRUE(is_terminal(pty.slave));
  EXPECT_EQ(terminal_width(pty.slave), 97u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(is_terminal(fds[0]));
  EXPECT_EQ(terminal_width(fds[1]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Console, RawModeIsRestoredByTheGuard) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  ASSERT_FALSE(is_raw(pty.slave));
  {
    auto raw = RawMode::enter(pty.slave);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(is_raw(pty.slave));
    EXPECT_FALSE(RawMode::enter(pty.slave));  // one at a time
  }
  EXPECT_FALSE(is_raw(pty.slave));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(RawMode::enter(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Console, SigintRestoresTheTerminalAndStillEndsTheProcess) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    auto raw = RawMode::enter(pty.slave);
    // `_exit` keeps the child from running the exit handlers and test teardown it inherited from
    // the parent.
    if (!raw || !is_raw(pty.slave)) ::_exit(3);
    ::raise(SIGINT);
    ::_exit(4);  // not reached: the default action ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_FALSE(is_raw(pty.slave));
}

int g_handled = 0;
void count_signal(int) { ++g_handled; }

TEST(Console, SigintGoesOnToTheHandlerInstalledBefore) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  struct sigaction action {
  }, previous{};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous);
  g_handled = 0;
  {
    auto raw = RawMode::enter(pty.slave);
    ASSERT_TRUE(raw);
    ::raise(SIGINT);
    // `raise` returns only after the handler has run in this thread, so the count can be read at
    // once.
    EXPECT_EQ(g_handled, 1);
    // The guard is still alive here: the signal itself took the raw mode away, not the destructor.
    EXPECT_FALSE(is_raw(pty.slave));
  }
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, count_signal);
  ::sigaction(SIGINT, &previous, nullptr);
}

// A process started with SIGHUP ignored (under `nohup`) keeps it ignored while a raw mode is
// active: the hang-up neither ends it nor takes the raw mode away.
TEST(Console, AnIgnoredSignalStaysIgnoredUnderRawMode) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    auto raw = RawMode::enter(pty.slave);
    if (!raw) ::_exit(3);
    ::raise(SIGHUP);
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    // `sa_handler` is meaningful only without SA_SIGINFO, so the flag is tested first.
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN) ::_exit(4);
    ::_exit(is_raw(pty.slave) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: caught, 5: the raw mode was taken away";
}

TEST(Console, ExitRestoresTheTerminal) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto raw = RawMode::enter(pty.slave);
    if (!raw) ::_exit(3);
    // `std::exit` does not unwind the stack, so the destructor of `raw` never runs; the
    // restoration checked below has to come from work done at process exit.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(is_raw(pty.slave));
}

TEST(Console, BrokenPipeEndsTheProcessQuietlyBySigpipe) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ignore_sigpipe();
    exit_on_broken_pipe();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
}  // namespace ovix::platform
