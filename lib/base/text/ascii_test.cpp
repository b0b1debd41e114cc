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
      {"[", "{", false},             // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ascii_lower("UTF-8 \xC3\x89t\xC3\xA9 [Z]"), "utf-8 \xC3\x89t\xC3\xA9 [z]");
}

}  // namespace
}  // namespace ovix::base
