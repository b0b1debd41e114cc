/*
 * Runs the alias rewrite and the subcommand path over whole command lines, the path against the
 * program's real command tree. Many cases expect no change, since a word must be left alone when
 * it may be an option's value or follows an unknown option.
 */
#include "app/compat.hpp"

#include <gtest/gtest.h>

#include "commands/common/cli_definition.hpp"

namespace ovix::cli {
namespace {

// Puts a program name in front, because both functions start their search at index 1.
std::vector<std::string> line(std::vector<std::string> words) {
  words.insert(words.begin(), "ovix");
  return words;
}

TEST(CompatRewrite, OldCommandWordsBecomeDeviceList) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::optional<std::string> alias;
  };
  const Case cases[] = {
      {{"devices"}, {"device", "list", "--no-probe"}, "devices"},
      {{"ping"}, {"device", "list"}, "ping"},
      {{"--json", "--sn", "X", "devices", "--timeout", "3"},
       {"--json", "--sn", "X", "device", "list", "--no-probe", "--timeout", "3"},
       "devices"},
      {{"--timeout=3", "ping"}, {"--timeout=3", "device", "list"}, "ping"},
      {{"--sn", "devices"}, {"--sn", "devices"}, std::nullopt},
      {{"-y", "devices"}, {"-y", "devices"}, std::nullopt},
      {{"--help", "devices"}, {"--help", "devices"}, std::nullopt},
      {{"--verbose", "ping"}, {"--verbose", "ping"}, std::nullopt},
      {{"Devices"}, {"Devices"}, std::nullopt},
      {{"device", "devices"}, {"device", "devices"}, std::nullopt},
      {{"--sn"}, {"--sn"}, std::nullopt},
      {{"\xff", "ping"}, {"\xff", "ping"}, std::nullopt},
  };
  // The arguments and the reported alias are checked together: an untouched line must also report
  // no alias.
  for (const Case& c : cases) {
    const Rewritten r = apply_command_aliases(line(c.in));
    EXPECT_EQ(r.argv, line(c.out));
    EXPECT_EQ(r.alias, c.alias);
  }
}

TEST(CompatRewrite, CommandPathFollowsTheWordsThatNameSubcommands) {
  const args::Command root = cli_command();
  // The misspelt "lsit" names no subcommand, so the path keeps what was matched before it.
  EXPECT_EQ(
      command_path_of_args(root, line({"--json", "--sn", "X", "--timeout=5", "device", "lsit"})),
      "device");
  EXPECT_EQ(command_path_of_args(root, line({"device", "list", "--no-probe"})), "device list");
  // "bash" is an argument of the command and stays out of the path.
  EXPECT_EQ(command_path_of_args(root, line({"completions", "bash"})), "completions");
  // The unknown "--foo" ends the search before "get" is looked at.
  EXPECT_EQ(command_path_of_args(root, line({"--foo", "get"})), "");
  EXPECT_EQ(command_path_of_args(root, line({})), "");
}

}  // namespace
}  // namespace ovix::cli
