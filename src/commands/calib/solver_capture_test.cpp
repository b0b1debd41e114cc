/*
 * Tests the capture in two layers. The plain tests feed events and lines to the pure helpers: the
 * last-pose check, the closing-line parser and the digit grouping. The fixture tests run a whole
 * capture on a pipe that stands in for the terminal: `SetUp` puts the pipe at standard error, the
 * test starts and stops the capture, and `drawn` reads back what reached the pipe. `drawn` puts
 * the original descriptor back first, so a test must do all the writing it wants to see before
 * calling it.
 */
#include "commands/calib/solver_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "output/style.hpp"
#include "support/env.hpp"

namespace ovix::cli::calib {
namespace {

// Sets the three fields that `final_pose_done` needs; a test that wants one changed or absent
// builds its event by hand.
sdk::FeedbackEvent done(std::uint32_t index, std::uint32_t total) {
  sdk::FeedbackEvent e("calibrate");
  e.with_string("state", "done").with_u32("step_index", index).with_u32("step_total", total);
  return e;
}

TEST(SolverCapture, TheLastPoseDone) {
  // The index counts from 0, so 5 of 6 is the last pose: 5 + 1 reaches 6.
  EXPECT_TRUE(final_pose_done(done(5, 6)));
  EXPECT_TRUE(final_pose_done(done(7, 6)));
  EXPECT_FALSE(final_pose_done(done(4, 6)));
  // A plain 32-bit addition would wrap to 0 here, and 0 is below the total.
  EXPECT_TRUE(final_pose_done(done(UINT32_MAX, UINT32_MAX))) << "the index + 1 saturates";
  sdk::FeedbackEvent collecting("calibrate");
  collecting.with_string("state", "collecting").with_u32("step_index", 5).with_u32("step_total", 6);
  EXPECT_FALSE(final_pose_done(collecting));
  sdk::FeedbackEvent no_total("calibrate");
  no_total.with_string("state", "done").with_u32("step_index", 5);
  EXPECT_FALSE(final_pose_done(no_total));
}

TEST(SolverCapture, ClosingLinesOfTheSolve) {
  struct Case {
    std::string_view line;
    std::optional<SolverSummary> summary;
  };
  // The cases cover both solver prefixes, counts on each side of the first comma (999 and 12345),
  // a cost in exponent form and the reason in parentheses, which must not end up in the cost.
  const Case cases[] = {
      {"[lm] done: 17 iters, 12345 residual evals (18 with Jacobian) in 2.31s, final cost = "
       "12.3456 (small step)",
       SolverSummary{"12,345", "2.31s", "12.3456"}},
      {"[lm] done: 3 iters, 999 residual evals (4 with Jacobian) in 0.1s, final cost = 1e-06 "
       "(gradient)",
       SolverSummary{"999", "0.1s", "1e-06"}},
      {"[optimize] done: 1234567 evals in 4.5s, final cost = 0.25",
       SolverSummary{"1,234,567", "4.5s", "0.25"}},
      // A closing line without its figures still ends the spinner.
      {"[lm] done: interrupted", SolverSummary{}},
      {"[optimize] done: many evals in 4.5s, final cost = 0.25", SolverSummary{}},
      {"[lm] iter 3: cost 4.2", std::nullopt},
      {"warning: something", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_solver_closing_line(c.line);
    // Fatal, because the lines below read both optionals; past this point they are either both set
    // or both empty.
    ASSERT_EQ(got.has_value(), c.summary.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->evals, c.summary->evals) << c.line;
    EXPECT_EQ(got->time, c.summary->time) << c.line;
    EXPECT_EQ(got->cost, c.summary->cost) << c.line;
  }
  EXPECT_EQ(group_thousands("1"), "1");
  EXPECT_EQ(group_thousands("1000"), "1,000");
  EXPECT_EQ(group_thousands("100000"), "100,000");
}

// Standard error pointed at a pipe of the test's own, so that what the capture draws on the
// saved standard error can be read back.
class CapturedStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    // `plain_` is a member, so NO_COLOR is already set when this runs. The expected strings hold
    // no colour codes.
    apply_no_color();
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // Kept so that `drawn` and `TearDown` can put the real standard error back.
    original_ = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(fds_[1], STDERR_FILENO), 0);
    ::close(fds_[1]);
  }
  // Repeats the restore that `drawn` does, for tests that never call it.
  void TearDown() override {
    ::dup2(original_, STDERR_FILENO);
    ::close(original_);
    ::close(fds_[0]);
  }
  // What reached the test's pipe, after standard error was put back to the terminal.
  std::string drawn() {
    ::dup2(original_, STDERR_FILENO);
    std::string out;
    char buf[4096];
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // Reading stops at end of file or, since the descriptor is non-blocking, with -1 on an empty
    // pipe, so a write end left open cannot hang the test.
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Writes to the descriptor itself, as no buffering may change the order against what the capture
  // draws.
  static void write_stderr(std::string_view text) {
    (void)::write(STDERR_FILENO, text.data(), text.size());
  }

  test::ScopedEnv plain_{"NO_COLOR", "1"};
  int fds_[2] = {-1, -1};
  int original_ = -1;
};

TEST_F(CapturedStderr, TheSolversTextBecomesOneSummaryLine) {
  SolverOutputCapture capture;
  capture.start_for(done(2, 6));  // not the last pose: nothing happens
  write_stderr("before\n");
  capture.start_for(done(5, 6));
  // The closing line is split over two writes, so it is recognised only if the capture joins the
  // pieces up to the line break.
  write_stderr(
      "[lm] iter 1: cost 99\n[lm] done: 4 iters, 12345 residual evals (5 with Jacobian) in "
      "2.31s, ");
  write_stderr("final cost = 12.3456 (small step)\nafter the line\n");
  EXPECT_EQ(capture.stop(), std::nullopt);
  write_stderr("restored\n");
  const std::string out = drawn();
  // "before" directly followed by the spinner shows that the earlier pose neither drew anything
  // nor diverted standard error.
  EXPECT_TRUE(out.starts_with("before\n\r\u25d2  Optimizing hand model\u2026")) << out;
  // The leading carriage return puts the summary over the spinner's line.
  EXPECT_NE(out.find("\r\u25c7  Hand model optimized \u00b7 12,345 evals in 2.31s \u00b7 final "
                     "cost 12.3456\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("iter 1"), std::string::npos) << "the solver's own lines are dropped";
  EXPECT_TRUE(out.ends_with("restored\n")) << out;
  EXPECT_EQ(capture.stop(), std::nullopt) << "stopped once";
}

TEST_F(CapturedStderr, ASolveThatPrintsNothingLeavesAnErasedLine) {
  SolverOutputCapture capture;
  capture.start_for(done(5, 6));
  EXPECT_EQ(capture.stop(), std::nullopt);
  write_stderr("next\n");
  const std::string out = drawn();
  // Only the first frame and the final erasure are compared; how many frames come between depends
  // on timing.
  const std::string spinner = "\r\u25d2  Optimizing hand model\u2026";
  ASSERT_TRUE(out.starts_with(spinner)) << out;
  // Blanks over the 25 columns of the spinner, then the next text on the same line.
  EXPECT_TRUE(out.ends_with("\r" + std::string(25, ' ') + "\rnext\n")) << out;
}

TEST_F(CapturedStderr, ACaptureThatCannotStartIsAWarningAtTheEnd) {
  // Another capture holds standard error already.
  SolverOutputCapture first;
  first.start_for(done(5, 6));
  SolverOutputCapture second;
  second.start_for(done(5, 6));
  // `start_for` returns nothing, so the failure comes out only here.
  const auto failure = second.stop();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("cannot capture hand model solver output: ")) << *failure;
  // The failed second capture must not have disturbed the first, which still ends without a
  // failure.
  EXPECT_EQ(first.stop(), std::nullopt);
}

}  // namespace
}  // namespace ovix::cli::calib
