/*
 * Checks styled output byte by byte, from single colours and attributes up to the palette, the
 * status words, forced styles and the choice by stream. Most cases pass the colour flag to `paint`
 * or `render(bool)` directly and so do not depend on any stream's setting. Only the last test goes
 * through `render()` and fmt, which read the streams' settings, and it sets these with captures.
 */
#include "output/style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::cli {
namespace {

// One row of the table: `name` only labels a failure, and `expected` is the output for the text
// "X" with colour on.
struct PaintCase {
  const char* name;
  Style style;
  std::string expected;
};

// Covers both ends of the basic range (black 30, white 37), every bright colour as index 8 to 15,
// and the lowest and highest attribute codes, 1 and 9. The "plain" row shows that an empty style
// writes no reset either.
TEST(Style, WritesTheEscapeBytesOfEveryColourAndAttribute) {
  const std::vector<PaintCase> cases = {
      {"red", Style{}.foreground(BasicColour::Red), "\x1b[31mX\x1b[0m"},
      {"black", Style{}.foreground(BasicColour::Black), "\x1b[30mX\x1b[0m"},
      {"white", Style{}.foreground(BasicColour::White), "\x1b[37mX\x1b[0m"},
      {"bright black", Style{}.foreground(BasicColour::Black, true), "\x1b[38;5;8mX\x1b[0m"},
      {"bright red", Style{}.foreground(BasicColour::Red, true), "\x1b[38;5;9mX\x1b[0m"},
      {"bright green", Style{}.foreground(BasicColour::Green, true), "\x1b[38;5;10mX\x1b[0m"},
      {"bright yellow", Style{}.foreground(BasicColour::Yellow, true), "\x1b[38;5;11mX\x1b[0m"},
      {"bright blue", Style{}.foreground(BasicColour::Blue, true), "\x1b[38;5;12mX\x1b[0m"},
      {"bright magenta", Style{}.foreground(BasicColour::Magenta, true), "\x1b[38;5;13mX\x1b[0m"},
      {"bright cyan", Style{}.foreground(BasicColour::Cyan, true), "\x1b[38;5;14mX\x1b[0m"},
      {"bright white", Style{}.foreground(BasicColour::White, true), "\x1b[38;5;15mX\x1b[0m"},
      {"index", Style{}.foreground(Colour::indexed(208)), "\x1b[38;5;208mX\x1b[0m"},
      {"true colour", Style{}.foreground(Colour::rgb(1, 2, 3)), "\x1b[38;2;1;2;3mX\x1b[0m"},
      {"bold", Style{}.with(kBold), "\x1b[1mX\x1b[0m"},
      {"dim", Style{}.with(kDim), "\x1b[2mX\x1b[0m"},
      {"strike", Style{}.with(kStrikethrough), "\x1b[9mX\x1b[0m"},
      {"plain", Style{}, "X"},
  };
  for (const PaintCase& c : cases) {
    EXPECT_EQ(paint(c.style, "X", true), c.expected) << c.name;
    // Without colour each style must give back the bare text, whatever it holds.
    EXPECT_EQ(paint(c.style, "X", false), "X") << c.name;
  }
}

// Pins the order of the sequences too: the colour comes first, then the attribute, then the text
// and one reset.
TEST(Style, PaletteRolesHaveTheirExactBytes) {
  const std::vector<std::pair<StyledText, std::string>> cases = {
      {style_bright_red_bold("error:"), "\x1b[38;5;9m\x1b[1merror:\x1b[0m"},
      {style_bright_yellow_bold("warning:"), "\x1b[38;5;11m\x1b[1mwarning:\x1b[0m"},
      {style_bright_green_bold("ok"), "\x1b[38;5;10m\x1b[1mok\x1b[0m"},
      {style_dim("hint:"), "\x1b[2mhint:\x1b[0m"},
      {style_bright_cyan("/tmp/a"), "\x1b[38;5;14m/tmp/a\x1b[0m"},
      {style_bright_cyan_bold("ovix update"), "\x1b[38;5;14m\x1b[1movix update\x1b[0m"},
      {success_mark(), "\x1b[38;5;10m\x1b[1m✔\x1b[0m"},
  };
  for (const auto& [styled, expected] : cases) {
    EXPECT_EQ(styled.render(true), expected) << styled.text;
    // This holds because none of the styles in the table is forced; a `help_link` row would still
    // show its colour here.
    EXPECT_EQ(styled.render(false), styled.text);
  }
}

TEST(Style, StatusWordsAreStyledByValue) {
  EXPECT_EQ(status_word_style("ok").render(true), "\x1b[38;5;10m\x1b[1mok\x1b[0m");
  EXPECT_EQ(status_word_style("cancelled").render(true), "\x1b[38;5;11m\x1b[1mcancelled\x1b[0m");
  EXPECT_EQ(status_word_style("failed").render(true), "\x1b[38;5;9m\x1b[1mfailed\x1b[0m");
  // Neither a different case nor an unknown word may pick up a colour, even with colour on.
  EXPECT_EQ(status_word_style("Failed").render(true), "Failed");
  EXPECT_EQ(status_word_style("already_at").render(true), "already_at");
}

TEST(Style, ForcedStylesShowEvenWhereColourIsOff) {
  EXPECT_EQ(help_link("https://x").render(false), "\x1b[38;5;12mhttps://x\x1b[0m");
  EXPECT_EQ(help_command("ovix get").render(false), "\x1b[38;5;14m\x1b[1movix get\x1b[0m");
  // Forcing works in the other direction as well: a style forced off stays plain though colour is
  // asked for. The extra parentheses keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ((StyledText{"a", kDimStyle.forced(false)}.render(true)), "a");
}

TEST(Style, StreamDecidesWhenNotForced) {
  // The buffers are declared before the captures, so they are destroyed after them.
  std::string out_buffer;
  std::string err_buffer;
  StreamCapture out(Stream::Stdout, out_buffer, true, true);
  StreamCapture err(Stream::Stderr, err_buffer, false, false);
  // Standard output has colour and standard error has none here, so the same dim style gives
  // different results depending on the stream it names.
  EXPECT_EQ(style_dim("a").render(), "\x1b[2ma\x1b[0m");
  EXPECT_EQ((StyledText{"a", kDimStyle.for_stderr()}.render()), "a");
  // The formatter renders by the stream's setting, and the surrounding brackets stay outside the
  // escape sequences.
  EXPECT_EQ(fmt::format("[{}]", style_bold("b")), "[\x1b[1mb\x1b[0m]");
}

}  // namespace
}  // namespace ovix::cli
