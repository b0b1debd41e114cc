/*
 * Compares the exact bytes that the progress drawings write to standard error, which
 * `StreamCapture` collects in a string. Every test calls `terminal` before it makes a bar, to
 * choose whether the captured stream passes for a terminal, shows colour and how wide it is. The
 * drawing calls then append to that string, and the expectations spell out the cursor movements
 * together with the text. Unicode symbols are forced on around each test, so the expected glyphs
 * do not depend on the environment.
 */
#include "cli/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cli/theme.hpp"
#include "output/stream.hpp"
#include "support/stdin_redirect.hpp"

namespace ovix::cli {
namespace {

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { set_unicode_symbols(true); }
  void TearDown() override { reset_unicode_symbols(); }
  // The old capture ends before the string is cleared and the new one starts, so a test can switch
  // terminals halfway and begin with an empty string.
  void terminal(bool on, bool colour = false, unsigned width = 80) {
    capture_.reset();
    err_.clear();
    capture_.emplace(Stream::Stderr, err_, on, colour, width);
  }
  // Declared before `capture_`, so it is destroyed after it: the capture refers to this string for
  // as long as it lives.
  std::string err_;
  std::optional<StreamCapture> capture_;
};

TEST_F(ProgressTest, SpinnerRedrawsInPlaceOnATerminal) {
  terminal(true);
  ProgressBar bar = ProgressBar::spinner("{spinner} {msg}", "scanning", false);
  EXPECT_EQ(err_, "◒ scanning");
  bar.tick();
  // A new message redraws at once but keeps the frame, so "◐" appears twice below; the escape byte
  // comes out as the text "\x1b".
  bar.set_message("connecting \x1b[2J");
  bar.finish_and_clear();
  EXPECT_EQ(err_,
            "◒ scanning"
            "\r\x1b[J◐ scanning"
            "\r\x1b[J◐ connecting \\x1b[2J"
            "\r\x1b[J");
}

TEST_F(ProgressTest, ProgressBarUsesTheThemeTemplateOnTwoLines) {
  terminal(true, true);
  ProgressBar bar = start_progress_bar(OutputMode::Human, 4, "flashing");
  err_.clear();
  bar.set_position(2);
  // The cursor rests on the second of two lines, so one line up reaches the top of the drawing.
  // Position 2 of 4 fills 5 of the 10 cells.
  EXPECT_EQ(err_, "\r\x1b[1A\x1b[Jflashing\n\x1b[38;5;14m■■■■■□□□□□\x1b[0m");
  err_.clear();
  bar.finish_with_line("done");
  EXPECT_EQ(err_, "\r\x1b[1A\x1b[Jdone\n");
}

TEST_F(ProgressTest, NothingIsDrawnOffATerminalOrOutsideHumanMode) {
  terminal(false);
  {
    ProgressBar spinner = start_spinner_with_str(OutputMode::Human, "scanning");
    EXPECT_TRUE(spinner.is_hidden());
    spinner.tick();
    ProgressBar bar = start_progress_bar(OutputMode::Human, 10, "x");
    bar.inc(5);
    // A hidden bar still counts its position.
    EXPECT_EQ(bar.position(), 5u);
    bar.finish_with_line("done");
    StatusSpinner status = start_status_spinner(false, "working");
    stop_status_spinner_with_message(status, "worked");
  }
  EXPECT_EQ(err_, "");
  terminal(true);
  {
    ProgressBar json = start_spinner_with_str(OutputMode::Json, "scanning");
    ProgressBar jsonl = start_progress_bar(OutputMode::Jsonl, 3, "x");
    jsonl.inc(1);
    ProgressBar hidden = start_spinner(true, "quiet");
    hidden.tick();
  }
  EXPECT_EQ(err_, "");
}

TEST_F(ProgressTest, SteadyTickAdvancesTheFrame) {
  terminal(true);
  ProgressBar bar = ProgressBar::spinner("{spinner}", "", false);
  bar.enable_steady_tick(std::chrono::milliseconds(5));
  // Polls for about a second at most (200 times 5 ms) and stops at the second frame, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 200 && err_.find("◐") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bar.finish_and_clear();
  EXPECT_NE(err_.find("\r\x1b[J◐"), std::string::npos) << err_;
  // The clearing sequence comes last: no tick draws after the finish.
  EXPECT_TRUE(err_.ends_with("\r\x1b[J"));
}

TEST_F(ProgressTest, LinesAreCutToTheTerminalWidth) {
  terminal(true, false, 10);
  ProgressBar bar = ProgressBar::spinner("{msg}", "0123456789abcdef", false);
  // Width 10 leaves 9 characters; the last column stays empty.
  EXPECT_EQ(err_, "012345678");
}

TEST_F(ProgressTest, PlainStatusSpinnerWithoutAPrompt) {
  // Standard input is no terminal, so the plain spinner runs and is cleared.
  const test::ScopedStdin no_terminal;
  terminal(true);
  StatusSpinner spinner = start_status_spinner(false, "resolving");
  EXPECT_FALSE(spinner.interactive());
  stop_status_spinner_with_message(spinner, "resolved");
  EXPECT_TRUE(err_.starts_with("◒ resolving")) << err_;
  EXPECT_TRUE(err_.ends_with("\r\x1b[J")) << err_;
  EXPECT_EQ(err_.find("resolved"), std::string::npos);
}

TEST_F(ProgressTest, CallerDrawnLines) {
  terminal(false);
  // The tick wraps around the four frames: 5 mod 4 is 1, the second frame "◐".
  EXPECT_EQ(spinner_line(5, "solving"), "◐  solving");
  EXPECT_EQ(active_step_line("solving"), "◆  solving");
  EXPECT_EQ(step_done_line("solved"), "◇  solved");
  terminal(true, true);
  EXPECT_EQ(spinner_line(2, "s"), "\x1b[38;5;14m◓\x1b[0m  \x1b[38;5;14ms\x1b[0m");
  EXPECT_EQ(step_done_line("ok"), "\x1b[38;5;10m◇\x1b[0m  \x1b[38;5;10m\x1b[1mok\x1b[0m");
}

}  // namespace
}  // namespace ovix::cli
