#include "cli/display_width.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::cli {
namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"ovix", 4},
      {"✔", 1},
      {"手袋", 4},
      {"e\xcc\x81", 1},  // e + combining acute
      {"\x1b[38;5;10m\x1b[1mok\x1b[0m", 2},
      {"┌──┐", 4},
      {"😀", 2},
      {"\xff", 1},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(DisplayWidth, TruncatesAtACharacterBoundary) {
  EXPECT_EQ(truncate_to_width("abcdef", 3), "abc");
  EXPECT_EQ(truncate_to_width("手袋x", 3), "手");
  EXPECT_EQ(truncate_to_width("\x1b[1mab\x1b[0m", 1), "\x1b[1ma");
  EXPECT_EQ(pad_to_width("手", 4), "手  ");
  EXPECT_EQ(pad_to_width("abcde", 4), "abcde");
}

}  // namespace
}  // namespace ovix::cli
