// A stop signal that reaches a user command just as its work returns (the test build sends it
// there): the stop and the work's end come to the run at once, the moment at which the two may
// finish on two threads together. The change is made and reported, and the run ends as done.
// Run against the programs built under the thread sanitizer, a race of the two ends fails a row.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"

namespace ovix::test {
namespace stop_as_work_ends_e2e {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string name;
  /// The command's arguments; "{bundle}" stands for the path of a bundle of the user "alice".
  std::vector<std::string> args;
  std::string done_text;
  /// Whether the change was made, from the registry after the run.
  std::function<bool(const std::string&)> changed;
  int signal = SIGTERM;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class StopAsWorkEnds : public ::testing::TestWithParam<Row> {};

TEST_P(StopAsWorkEnds, MakesAndReportsItsChange) {
  const Row& row = GetParam();
  // A home with the users "victim" and "keeper" ("keeper" current).
  TempDir home;
  const auto env = [&home](std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.try_emplace("NO_COLOR", "1");
    extra.try_emplace("TERM", "dumb");
    extra.try_emplace("OVIX_CLI_LOGS_DIR", (home / "logs").string());
    return ovix_env(home, std::move(extra));
  };
  for (const char* name : {"victim", "keeper"}) {
    const RunResult made =
        run_program(bin_dir() / "ovix", {"user", "create", name, "--switch"}, {.env = env()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  TempDir source, made;
  std::vector<std::string> args = row.args;
  for (std::string& arg : args) {
    if (arg != "{bundle}") continue;
    arg = export_alice_bundle(ovix_env(source, {{"NO_COLOR", "1"}}), source.path(), made.path(),
                              "<robot name=\"left\"/>", "<robot name=\"right\"/>")
              .string();
    ASSERT_FALSE(HasFailure());
  }

  const RunResult run =
      run_program(bin_dir() / "ovix-test-hooks", args,
                  {.env = env({{"OVIX_TEST_STOP_AS_WORK_ENDS", std::to_string(row.signal)}})});
  const std::string shown = run.out + run.err;
  // The stop was sent where the row says.
  ASSERT_NE(shown.find("test hook: stopping as the work returns"), std::string::npos) << shown;
  EXPECT_EQ(run.exit_code, 0) << shown;
  EXPECT_NE(shown.find(row.done_text), std::string::npos) << shown;
  EXPECT_TRUE(row.changed(registry_of(home.path()))) << registry_of(home.path());
}

std::vector<Row> rows() {
  struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string done_text;
    std::function<bool(const std::string&)> changed;
  };
  const std::vector<Command> commands = {
      {"user_create",
       {"user", "create", "newcomer"},
       "Created user 'newcomer'",
       [](const std::string& r) { return !user_id_of(r, "newcomer").empty(); }},
      {"user_rename",
       {"user", "rename", "victim", "renamed"},
       "Renamed user 'victim' to 'renamed'",
       [](const std::string& r) {
         return !user_id_of(r, "renamed").empty() && user_id_of(r, "victim").empty();
       }},
      {"user_delete",
       {"user", "delete", "victim", "--yes"},
       "Deleted user 'victim'",
       [](const std::string& r) { return user_id_of(r, "victim").empty(); }},
      {"user_switch",
       {"user", "switch", "victim"},
       "Switched to user 'victim'",
       [](const std::string& r) {
         return r.find("current_user_id = \"" + user_id_of(r, "victim") + "\"") !=
                std::string::npos;
       }},
      {"user_import",
       {"user", "import", "{bundle}"},
       "alice",
       [](const std::string& r) { return !user_id_of(r, "alice").empty(); }},
  };
  std::vector<Row> out;
  for (const Command& c : commands) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      out.push_back({c.name + "_" + signal_name(signal), c.args, c.done_text, c.changed, signal});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, StopAsWorkEnds, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace stop_as_work_ends_e2e
}  // namespace ovix::test
