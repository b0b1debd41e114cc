/*
 * Table tests for the quoted and unquoted escapes, including UTF-8 text and a sequence cut short.
 */
#include "base/text/debug_text.hpp"

#include <gtest/gtest.h>

namespace ovix::base {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  // The row with an embedded NUL passes its length, 4, since a view built from a plain literal
  // would end at the NUL.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c\n\t\r", R"("a\"b\\c\n\t\r")"},
      {std::string_view("x\0y\x1b", 4), R"("x\0y\u{1b}")"},
      {"a\\b\t\x01", R"("a\\b\t\u{1}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"héllo'", "\"héllo'\""},
      {"c1\xC2\x85\xC2\x9F\xC2\xA0", R"("c1\u{85}\u{9f})"
                                     "\xC2\xA0\""},  // NBSP is no control
      {"cut\xC2", "\"cut\xC2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.expected) << c.expected;
}

TEST(EscapeControls, KeepsOneLineWithoutQuoting) {
  // The line break turns into visible characters, so the bracketed part cannot start a line.
  EXPECT_EQ(escape_controls("SN\r\n[INFO] forged"), R"(SN\r\n[INFO] forged)");
  EXPECT_EQ(escape_controls("say \"hi\" \\"), R"(say "hi" \\)");
  EXPECT_EQ(escape_controls("plain"), "plain");
}

}  // namespace
}  // namespace ovix::base
