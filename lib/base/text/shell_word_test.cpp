/*
 * Runs one table of texts through `posix_shell_word` and compares each exact word.
 */
#include "base/text/shell_word.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace ovix::base {
namespace {

TEST(ShellWord, StaysBareOnlyForSafeCharacters) {
  // Left bare, "~home" could become a home directory, "*" a list of file names and the empty text
  // no word at all.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ZH2K0001", "ZH2K0001"},
      {"udp://10.0.0.2:7400", "udp://10.0.0.2:7400"},
      {"a=b@c%d+e,f-g._", "a=b@c%d+e,f-g._"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$(x)", "'$(x)'"},
      {"a'b", "'a'\\''b'"},
      {"semi;colon", "'semi;colon'"},
      {"new\nline", "'new\nline'"},
      {"~home", "'~home'"},
      {"*", "'*'"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(posix_shell_word(text), word) << text;
}

}  // namespace
}  // namespace ovix::base
