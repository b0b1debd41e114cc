#include "commands/common/command_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/common/cli_model.hpp"

namespace ovix::cli {
namespace {

// The parser maps each word to its alternative on its own; the dispatch takes the row of the
// alternative. A row whose word the parser gives another alternative would run another
// command's body.
TEST(CommandTable, EveryWordParsesToTheRowOfThatWord) {
  const std::vector<std::vector<std::string>> lines = {
      {"device", "list"},
      {"resources"},
      {"get", "a"},
      {"set", "a", "1"},
      {"sub", "t"},
      {"upgrade"},
      {"viz"},
      {"doctor"},
      {"logs", "path"},
      {"calib", "tactile"},
      {"user", "list"},
      {"update"},
      {"completions", "bash"},
      {"record", "list"},
  };
  ASSERT_EQ(lines.size(), command_table().size());
  for (std::vector<std::string> line : lines) {
    const std::string word = line.front();
    SCOPED_TRACE(word);
    line.insert(line.begin(), "ovix");
    auto parsed = parse_cli(line);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->cli.command);
    EXPECT_EQ(command_row_for(*parsed->cli.command).name, word);
    const CommandRow* by_path = command_row_of(parsed->path);
    ASSERT_NE(by_path, nullptr);
    EXPECT_EQ(by_path->name, word);
  }
  EXPECT_EQ(command_row_of("devices"), nullptr);
}

}  // namespace
}  // namespace ovix::cli
