#include "commands/common/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/common/cli_definition.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/command_spec.hpp"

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

/// Every full command path of the definition under `cmd` ("ovix device list"), with whether the
/// command has subcommands of its own.
void collect_paths(const args::Command& cmd, const std::string& path,
                   std::vector<std::pair<std::string, bool>>& out) {
  for (const args::Command& sub : cmd.subcommands) {
    const std::string full = path + " " + sub.name;
    out.emplace_back(full, !sub.subcommands.empty());
    collect_paths(sub, full, out);
  }
}

// A command is listed once, in its row: the row that is missing a piece, or a piece that names
// another command, would leave a command without help, parse, device checks or body.
TEST(CommandTable, EveryRowNamesEachPieceOfItsCommand) {
  const args::Command root = cli_command();
  for (const args::Command& top : root.subcommands) {
    std::size_t rows = 0;
    for (const CommandRow& row : command_table()) rows += row.name == top.name ? 1 : 0;
    EXPECT_EQ(rows, 1u) << top.name;
  }
  for (const CommandRow& row : command_table()) {
    SCOPED_TRACE(std::string(row.name));
    ASSERT_NE(row.definition, nullptr);
    EXPECT_EQ(row.definition().name, row.name);
    EXPECT_NE(row.parse, nullptr);
    EXPECT_TRUE(row.retry == RetryRule::DeviceList || row.retry == RetryRule::SameCommandWithSn);
    // Only a command the main task answers before the dispatch has no body.
    const bool has_body =
        row.runs == Runs::Blocking ? row.run_blocking != nullptr : row.run != nullptr;
    EXPECT_EQ(has_body, row.runs != Runs::BeforeDispatch);
    ASSERT_FALSE(row.device_rules.empty());
    const std::string own = "ovix " + std::string(row.name);
    for (const DeviceRule& rule : row.device_rules) {
      EXPECT_NE(rule.spec, nullptr) << rule.path;
      EXPECT_TRUE(rule.path == own || rule.path.starts_with(own + " ")) << rule.path;
    }
  }
}

// Every command the definition knows that runs (it has no subcommands) finds its record among
// the device rules of its own row, and every rule covers a command the definition knows.
TEST(CommandTable, DeviceRulesCoverTheDefinedCommands) {
  std::vector<std::pair<std::string, bool>> paths;
  collect_paths(cli_command(), "ovix", paths);
  for (const auto& [path, group] : paths) {
    const CommandRow* row = command_row_of(path.substr(std::string_view("ovix ").size()));
    ASSERT_NE(row, nullptr) << path;
    const DeviceRule* covering = nullptr;
    for (const DeviceRule& rule : row->device_rules) {
      if (rule.covers(path)) {
        covering = &rule;
        break;
      }
    }
    if (!group) {
      EXPECT_NE(covering, nullptr) << path;
    }
    EXPECT_EQ(command_spec_for(path), covering != nullptr ? covering->spec : nullptr) << path;
  }
  for (const CommandRow& row : command_table()) {
    for (const DeviceRule& rule : row.device_rules) {
      const bool covers_one = std::any_of(paths.begin(), paths.end(),
                                          [&](const auto& p) { return rule.covers(p.first); });
      EXPECT_TRUE(covers_one) << rule.path;
    }
  }
}

}  // namespace
}  // namespace ovix::cli
