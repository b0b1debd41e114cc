/*
 * Runs the decoder, the validity check and the encoder over byte strings at the edges of
 * well-formed UTF-8. Lossy results are written as patterns, which `with_fffd` expands into the
 * expected text. The last test also feeds the encoder's output back to the decoder.
 */
#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::base {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Valid entries pass through here too, so no table entry can expect a literal '?'.
std::string with_fffd(std::string_view pattern) {
  // '?' in a pattern stands for one U+FFFD.
  std::string out;
  for (const char c : pattern) {
    if (c == '?') {
      out += kFffd;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(Utf8, ValidatesAndDecodesLossily) {
  // The number of '?' follows from where decoding stops. In E0 80 AF the second byte is below A0,
  // so E0 is replaced alone and the two continuation bytes one by one: three. E2 82 is a good
  // prefix cut short: one. In E2 28 A1 the "(" ends the sequence and is kept.
  const struct {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;  // '?' is one U+FFFD
  } cases[] = {
      {"", true, ""},
      {"plain ascii text longer than eight", true, "plain ascii text longer than eight"},
      {"h\xC3\xA9llo", true, "h\xC3\xA9llo"},
      {"\xE2\x82\xAC euro", true, "\xE2\x82\xAC euro"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF
      {"a\xFF"
       "b",
       false, "a?b"},
      {"\xC0\xAF", false, "??"},  // overlong '/'
      {"\xC1\xBF", false, "??"},
      {"\xE0\x80\xAF", false, "???"},       // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", false, "????"},  // overlong, four bytes
      {"\xED\xA0\x80", false, "???"},       // surrogate U+D800
      {"\xF4\x90\x80\x80", false, "????"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, "????"},
      {"\xE2\x82", false, "?"},  // truncated: one replacement
      {"\xE2\x82x", false, "?x"},
      {"\xF0\x9F\x98", false, "?"},
      {"\x80\x80", false, "??"},  // lone continuation bytes
      {"abcdefgh\xC3", false, "abcdefgh?"},
      {"\xC3\xA9\xE2\x28\xA1", false, "\xC3\xA9?(?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), with_fffd(c.lossy)) << testing::PrintToString(c.bytes);
    // The other overloads take a span of `std::uint8_t`, so the same bytes are copied into a
    // vector to give them one.
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(bytes)), c.valid);
    EXPECT_EQ(decode_utf8_lossy(std::span<const std::uint8_t>(bytes)), with_fffd(c.lossy));
  }
}

TEST(Utf8, NextStepGivesScalarOrInvalidPrefix) {
  // An invalid step takes just the bytes that fit: F0 9F 41 takes two and leaves the "A" for the
  // next step, while ED A0 80 takes one, since A0 is above the 9F allowed after ED.
  const struct {
    std::string_view bytes;
    Utf8Step expected;
  } cases[] = {
      {"A", {U'A', 1, true}},
      {"\xC3\xA9z", {U'\u00E9', 2, true}},
      {"\xE2\x82\xAC", {U'\u20AC', 3, true}},
      {"\xF0\x9F\x98\x80", {U'\U0001F600', 4, true}},
      {"\xE2\x82", {0, 2, false}},
      {"\xF0\x9F\x41", {0, 2, false}},
      {"\xED\xA0\x80", {0, 1, false}},
      {"\xFE", {0, 1, false}},
  };
  for (const auto& c : cases) {
    const Utf8Step step = next_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.expected.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.expected.length) << testing::PrintToString(c.bytes);
    if (c.expected.valid) {
      EXPECT_EQ(step.scalar, c.expected.scalar);
    }
  }
}

TEST(Utf8, AppendGivesTheShortestFormAtEveryLengthBoundary) {
  // The pairs 7F/80, 7FF/800 and FFFF/10000 lie on both sides of a change in length; D7FF and E000
  // enclose the surrogates.
  const struct {
    char32_t scalar;
    std::string_view bytes;
  } cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The "x" in front shows that existing text is kept; `substr(1)` drops it again.
    std::string out = "x";
    append_utf8(out, c.scalar);
    EXPECT_EQ(out.substr(1), c.bytes) << std::hex << static_cast<std::uint32_t>(c.scalar);
    // The temporary string lives until this statement ends, and the step holds no view into it.
    const Utf8Step step = next_utf8(out.substr(1));
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.scalar, c.scalar);
    EXPECT_EQ(step.length, c.bytes.size());
  }
}

}  // namespace
}  // namespace ovix::base
