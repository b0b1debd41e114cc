// A prompt whose terminal hangs up: the kernel sends the terminal's session leader SIGHUP as it
// hangs the terminal up, but the prompt's read may see the end of input before the signal is
// handled. Here the signal is held blocked until after the read saw the end, so the read always
// sees it first: the prompt still ends as the stop, or as the end of input when no stop comes.

#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "app/interrupt.hpp"
#include "cli/prompt.hpp"
#include "output/stream.hpp"
#include "support/own_process.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

enum class Asked { Selection, Line };

struct Case {
  const char* name;
  Asked asked;
  bool signal_comes;  // SIGHUP unblocked 100 ms after the hang-up, or held blocked for good
};

// How the prompt ended, as a word: "stopped", "no", "end of input" or what else it gave.
std::string ending(Asked asked, int terminal) {
  if (asked == Asked::Selection) {
    const std::vector<SelectItem> items = {{"alice", ""}, {"bob", ""}};
    const auto chosen = select("Select a user", items, 0, 5, terminal);
    if (chosen) return "chose " + std::to_string(*chosen);
    if (chosen.error().kind == PromptFailure::Kind::Interrupted) return "stopped";
    return chosen.error().text;
  }
  const auto answer = read_yes_no_line("proceed? [y/N] ", terminal);
  if (answer) return *answer ? "yes" : "no";
  if (answer.error().kind == PromptFailure::Kind::Interrupted) return "stopped";
  return answer.error().text;
}

// The case, in a process of its own that leads the terminal's session: the hang-up's SIGHUP is
// its own. The prompt ends as `expected`, and the stop is SIGHUP exactly when it came.
void run_case(const Case& c, const std::string& expected) {
  sigset_t hang_up;
  sigemptyset(&hang_up);
  sigaddset(&hang_up, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hang_up, nullptr);  // the thread below inherits it
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_GE(::setsid(), 0);
  ASSERT_EQ(::ioctl(slave, TIOCSCTTY, 0), 0);
  std::string screen;
  StreamCapture capture(Stream::Stderr, screen, true, false);
  std::thread hanger([&] {
    std::this_thread::sleep_for(150ms);  // the prompt is in its read
    ::close(master);                     // the hang-up: SIGHUP pending, the read at its end
    if (!c.signal_comes) return;
    std::this_thread::sleep_for(100ms);
    ::pthread_sigmask(SIG_UNBLOCK, &hang_up, nullptr);  // handled here, after the read's end
  });
  const std::string ended = ending(c.asked, slave);
  hanger.join();
  EXPECT_EQ(ended, expected);
  if (c.signal_comes) {
    EXPECT_EQ(stop_signal(), SIGHUP);
  } else {
    EXPECT_FALSE(interrupted()) << "the stop: signal " << stop_signal();
  }
}

TEST(PromptHangUpDeathTest, AHungUpTerminalEndsThePromptAsItsStopOnceTheSignalComes) {
  const struct {
    Case c;
    const char* expected;
  } rows[] = {
      {{"selection, the signal after the read's end", Asked::Selection, true}, "stopped"},
      {{"line, the signal after the read's end", Asked::Line, true}, "stopped"},
      // Under nohup the signal never comes: the terminal's end is what the prompt sees.
      {{"selection, no signal", Asked::Selection, false}, "end of input"},
      {{"line, no signal", Asked::Line, false}, "no"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    test::in_own_process([&row] { run_case(row.c, row.expected); });
  }
}

}  // namespace
}  // namespace ovix::cli
