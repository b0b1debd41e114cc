/*
 * Checks the exact bytes of prompt text, marks, the note box and bar-prefixed lines, with and
 * without colour. The fixture captures standard error as a colour terminal and turns Unicode on
 * before each test, so the results do not hang on the terminal or locale of the test run; a test
 * that wants plain text calls colour(false) first. The teardown ends the capture and puts glyph
 * detection back, since the glyph choice is shared by the whole process.
 */
#include "cli/theme.hpp"

#include <gtest/gtest.h>

#include <string>

#include "output/stream.hpp"

namespace ovix::cli {
namespace {

// Every theme element decides by standard error; the fixture makes it a colour terminal or a
// plain file.
class ThemeTest : public ::testing::Test {
 protected:
  // emplace destroys a capture already held before it builds the new one, so a test can change the
  // mode set up for it.
  void colour(bool on) { capture_.emplace(Stream::Stderr, sink_, on, on); }
  void SetUp() override {
    colour(true);
    set_unicode_symbols(true);
  }
  void TearDown() override {
    capture_.reset();
    reset_unicode_symbols();
  }
  // Declared before capture_, so it is destroyed after it; the capture is handed this string.
  std::string sink_;
  std::optional<StreamCapture> capture_;
};

TEST_F(ThemeTest, ActiveFooterOutsideASelectionHasNoHint) {
  colour(false);
  EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), ""), "└  \n");
  EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), "type a name"), "└  type a name\n");
}

TEST_F(ThemeTest, SelectionFooterCarriesTheHintUntilTheLastScopeEnds) {
  colour(false);
  {
    SelectPromptScope outer;
    {
      SelectPromptScope inner;
      // At depth 2 the hint still appears once: the footer only asks whether the count is above 0.
      EXPECT_EQ(select_prompt_depth(), 2u);
      EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), ""),
                "└  ↑↓ Navigate · Enter Select\n");
    }
    EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), "pick"),
              "└  pick  ↑↓ Navigate · Enter Select\n");
  }
  EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), ""), "└  \n");
  // size() counts bytes: two arrows of 3 each, a middle dot of 2 and 23 ASCII characters make 31.
  EXPECT_EQ(theme::kNavigationHint.size(), 31u);
}

TEST_F(ThemeTest, FootersByStateWithColour) {
  // Only the mark is coloured; the message stays bare, unlike the error text below, which is
  // painted.
  EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), "m"), "\x1b[38;5;14m└\x1b[0m  m\n");
  EXPECT_EQ(theme::format_prompt_footer(PromptState::submitted(), "m"), "\x1b[38;5;8m│\x1b[0m\n");
  EXPECT_EQ(theme::format_prompt_footer(PromptState::cancelled(), "m"),
            "\x1b[38;5;9m└\x1b[0m  \x1b[38;5;9mOperation cancelled.\x1b[0m\n");
  EXPECT_EQ(theme::format_prompt_footer(PromptState::failed("too short"), "m"),
            "\x1b[38;5;9m└\x1b[0m  \x1b[38;5;9mtoo short\x1b[0m\n");
  {
    SelectPromptScope scope;
    EXPECT_EQ(theme::format_prompt_footer(PromptState::active(), ""),
              "\x1b[38;5;14m└\x1b[0m  \x1b[2m↑↓ Navigate · Enter Select\x1b[0m\n");
  }
}

TEST_F(ThemeTest, ThreeLineHeaderInTheSubmittedState) {
  // Both line endings occur here: the carriage return after the first line vanishes, and the
  // newline after the third adds no fourth row.
  EXPECT_EQ(theme::prompt_header_lines(PromptState::submitted(), "one\r\ntwo\nthree\n"),
            "\x1b[38;5;8m◇\x1b[0m  \x1b[38;5;8mone\x1b[0m\n"
            "\x1b[38;5;8m│\x1b[0m  \x1b[38;5;8mtwo\x1b[0m\n"
            "\x1b[38;5;8m│\x1b[0m  \x1b[38;5;8mthree\x1b[0m\n");
  EXPECT_EQ(theme::prompt_header_lines(PromptState::active(), ""), "");
}

TEST_F(ThemeTest, NoColourKeepsEveryCharacter) {
  colour(false);
  EXPECT_EQ(theme::prompt_header_lines(PromptState::active(), "Select a device"),
            "◆  Select a device\n");
  EXPECT_EQ(theme::prompt_state_symbol(PromptState::cancelled()).render(), "■");
  EXPECT_EQ(theme::radio_symbol(PromptState::active(), true).render(), "●");
  EXPECT_EQ(theme::radio_symbol(PromptState::active(), false).render(), "○");
  EXPECT_EQ(theme::radio_symbol(PromptState::submitted(), true).render(), "");
  EXPECT_EQ(theme::cancel_outro_line("bye"), "└  bye\n");
}

TEST_F(ThemeTest, MarksHaveTheirColours) {
  EXPECT_EQ(theme::info_symbol().render(), "\x1b[38;5;12m●\x1b[0m");
  EXPECT_EQ(theme::warning_symbol().render(), "\x1b[38;5;11m▲\x1b[0m");
  EXPECT_EQ(theme::error_symbol().render(), "\x1b[38;5;9m■\x1b[0m");
  EXPECT_EQ(theme::success_symbol().render(), "\x1b[38;5;10m◆\x1b[0m");
  EXPECT_EQ(theme::step_symbol().render(), "\x1b[38;5;10m◇\x1b[0m");
  EXPECT_EQ(theme::radio_symbol(PromptState::active(), false).render(), "\x1b[2m○\x1b[0m");
}

TEST_F(ThemeTest, TemplatesAndFramedLines) {
  colour(false);
  EXPECT_EQ(theme::spinner_template("{msg}", false), "{spinner:.bright.cyan}  {msg}");
  EXPECT_EQ(theme::spinner_template("{msg}", true), "{spinner:.bright.cyan} {msg}");
  EXPECT_EQ(theme::progress_bar_template(), "{msg}\n{bar:10.bright.cyan}");
  EXPECT_EQ(theme::progress_bar_chars(), "■□");
  EXPECT_EQ(theme::bar_indented_lines({"a", "b", "c"}, 2, true, Style{}), "│  a\n│  b\n");
  // The character in the second piece fills two columns, so it gets two blanks of padding, just as
  // "ab" does.
  EXPECT_EQ(theme::bar_framed_lines({"ab", "手"}, 4, Style{}), "│  ab  │\n│  手  │\n");
  set_unicode_symbols(false);
  EXPECT_EQ(theme::bar_indented_lines({"a"}, 5, false, Style{}), "|  a\n");
}

TEST_F(ThemeTest, NoteBoxFramesTheMessage) {
  colour(false);
  // The longest body line has 9 columns, so inner is 11; the title row gets 11 - 6 - 1 = 4 rule
  // characters and the bottom row 13.
  EXPECT_EQ(theme::info_note("Bundle", "user: ada\nfiles: 2"),
            "│\n"
            "●  Bundle ────╮\n"
            "│             │\n"
            "│  user: ada  │\n"
            "│  files: 2   │\n"
            "│             │\n"
            "├─────────────╯\n");
}

}  // namespace
}  // namespace ovix::cli
