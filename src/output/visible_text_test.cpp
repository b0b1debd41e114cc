/*
 * Checks both functions against one table of inputs and expected outputs.
 */
#include "output/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::cli {
namespace {

TEST(VisibleText, ControlsAndEscapesAreShownNotInterpreted) {
  // A \x escape takes in every hex digit that follows, so "2J" stands in a literal of its own. The
  // text with a NUL states its length, 5, because it would otherwise end after "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OVX-1234", "OVX-1234"},
      {"", ""},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"over\rwrite", "over\\x0dwrite"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bell\x07", "bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u{9b}2J"},
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      {"caf\xc3\xa9 ✔ 手", "caf\xc3\xa9 ✔ 手"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe2\x9c", "cut\\xe2\\x9c"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(visible_text(input), expected) << input;
    // A row whose two texts are equal must count as visible, and every other row must not.
    EXPECT_EQ(is_visible_text(input), input == expected) << input;
  }
}

}  // namespace
}  // namespace ovix::cli
