/*
 * Tests case folding on chosen pairs and the character classes on all 256 byte values. The
 * expected classes come from lookups in literal alphabets, independent of the range comparisons
 * under test.
 */
#include "base/text/ascii.hpp"

#include <gtest/gtest.h>

namespace ovix::base {
namespace {

TEST(Ascii, LowerCaseAndCaselessComparison) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Info", "info", true},
      {"TRACE", "trace", true},
      {"aLwAyS", "ALWAYS", true},
      {"warn", "warning", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  // The two bytes of each accented letter come through unchanged, and so do the brackets; only T,
  // U, F and Z change.
  EXPECT_EQ(ascii_lower("UTF-8 \xC3\x89t\xC3\xA9 [Z]"), "utf-8 \xC3\x89t\xC3\xA9 [z]");
}

TEST(Ascii, CharacterClassesAndHexValuesOverEveryByte) {
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kHexUpper = "0123456789ABCDEF";
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The counter is an int because a char could not hold 256, the value that ends the loop.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto lower_at = kHex.find(c);
    const auto upper_at = kHexUpper.find(c);
    // A letter such as 'B' is missed in the lower-case list and found at 11 in the upper-case one.
    const int value = lower_at != std::string_view::npos   ? static_cast<int>(lower_at)
                      : upper_at != std::string_view::npos ? static_cast<int>(upper_at)
                                                           : -1;
    EXPECT_EQ(ascii_hex_value(c), value) << "byte " << b;
    EXPECT_EQ(is_ascii_hex_digit(c), value >= 0) << "byte " << b;
    // Values 0 to 9 are the decimal digits; hexadecimal letters are already in `kLetters`.
    const bool alnum = kLetters.find(c) != std::string_view::npos || (value >= 0 && value < 10);
    EXPECT_EQ(is_ascii_alnum(c), alnum) << "byte " << b;
  }
}

}  // namespace
}  // namespace ovix::base
