#include "cli/confirm.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "app/interrupt.hpp"
#include "output/stream.hpp"
#include "support/own_process.hpp"

namespace ovix::cli {
namespace {

// The answer typed into a pipe, closed after it as a script's input would be.
class Answer {
 public:
  explicit Answer(const std::string& text) {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe";
    (void)!::write(fds_[1], text.data(), text.size());
    ::close(fds_[1]);
  }
  ~Answer() { ::close(fds_[0]); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// The lines, the blank line and the question on standard error; then yes proceeds and every
// other answer, end of input included, is the cancellation the commands end with.
TEST(Confirm, LinesThenTheQuestionAndOnlyYesProceeds) {
  struct Case {
    std::string typed;
    bool proceeds;
  };
  const Case cases[] = {{"y\n", true},   {" YES \r\n", true}, {"yes", true}, {"\n", false},
                        {"no\n", false}, {"yess\n", false},   {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string screen;
    StreamCapture capture(Stream::Stderr, screen);
    Answer answer(c.typed);
    const auto go = confirm_lines({"Rollback plan:", "  SN: X1"}, answer.fd());
    EXPECT_EQ(screen, "Rollback plan:\n  SN: X1\n\nproceed? [y/N] ");
    EXPECT_EQ(ask_to_proceed(Answer(c.typed).fd()).value_or(!c.proceeds), c.proceeds);
    if (c.proceeds) {
      EXPECT_TRUE(go);
      continue;
    }
    ASSERT_FALSE(go);
    EXPECT_EQ(go.error().reason, CliErrorCode::OperationCancelled);
    EXPECT_EQ(go.error().message, "aborted");
  }
}

// A stop signal while the question waits for its answer (nothing typed, the input still open)
// ends the confirmation as the command's interruption, at once; an answer typed with the stop
// is not taken. Each signal in a process of its own (the stop is the process's), whose time is
// bounded: a question that does not hear the stop fails the case in seconds.
TEST(ConfirmDeathTest, AStopAtTheQuestionIsTheCommandsInterruption) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    test::in_own_process([number] {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::thread stopper([number, fds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(::getpid(), number);
        (void)!::write(fds[1], "y\n", 2);
      });
      const auto started = std::chrono::steady_clock::now();
      const auto answer = ask_to_proceed(fds[0]);
      const auto took = std::chrono::steady_clock::now() - started;
      stopper.join();
      ASSERT_FALSE(answer) << "the answer typed with the stop was taken";
      EXPECT_EQ(answer.error().reason, CliErrorCode::Interrupted);
      EXPECT_EQ(stop_signal(), number);
      EXPECT_LT(took, std::chrono::seconds(2));
    });
  }
}

// Input that cannot be read is a failed confirmation, never a yes or a no.
TEST(Confirm, AnUnreadableAnswerFailsTheConfirmation) {
  std::string screen;
  StreamCapture capture(Stream::Stderr, screen);
  const int closed = -1;
  const auto asked = ask_to_proceed(closed);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().reason, CliErrorCode::SdkError);
  EXPECT_EQ(asked.error().message, "confirmation failed: Bad file descriptor");
  const auto go = proceed_or_abort(closed);
  ASSERT_FALSE(go);
  EXPECT_EQ(go.error().message, "confirmation failed: Bad file descriptor");
  EXPECT_EQ(screen, "proceed? [y/N] proceed? [y/N] ");
}

}  // namespace
}  // namespace ovix::cli
