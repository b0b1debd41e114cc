#include "commands/common/retry_command.hpp"

#include <gtest/gtest.h>

#include "commands/common/cli_definition.hpp"

namespace ovix::cli {
namespace {

TEST(RetryCommand, RetryCommandQuotesForPosixShells) {
  const args::Command root = cli_command();
  EXPECT_EQ(sn_retry_command(root, {"ovix", "get", "sensor.gain", "--", "x"}, "SN1"),
            "ovix get sensor.gain --sn SN1 -- x");
  EXPECT_EQ(sn_retry_command(root, {"ovix", "--json", "sub", "it's"}, "S"),
            "ovix --json sub 'it'\\''s' --sn S");
  EXPECT_EQ(sn_retry_command(root, {"ovix", "viz"}, "SN1"), "ovix device list --sn SN1");
  EXPECT_EQ(sn_retry_command(root, {"ovix", "viz"}, "S N;1"), "ovix device list --sn 'S N;1'");
  EXPECT_EQ(posix_single_quoted("a b"), "'a b'");
}

TEST(RetryCommand, ShellWordsStayBareOnlyForSafeCharacters) {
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
}  // namespace ovix::cli
