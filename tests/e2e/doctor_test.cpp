// `ovix doctor` end to end with the test's own HOME: the item list in every mode, unknown
// items and the list's refusal of selectors. Nothing here reaches a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

TEST(DoctorCommand, ListInEveryMode) {
  TempDir home;
  const RunResult json = ovix(home, {"doctor", "--list", "--jsonl"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"items":[{"item":"default","device":"all","description":"Environment, discovery, )"
            R"(and every read-only device check"},{"item":"thumb_opposition","device":"ovix_hand_2",)"
            R"("description":"Drive the thumb against each finger","effects":["moves_device",)"
            R"("needs_operator"]}]})"
            "\n");
  const RunResult human = ovix(home, {"doctor", "--list"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out,
            "┌──────────────────┬─────────────┬──────────────────────────────────────────────────────────┐\n"
            "│ Item             ┆ Device      ┆ Description                                              │\n"
            "╞══════════════════╪═════════════╪══════════════════════════════════════════════════════════╡\n"
            "│ default          ┆ all         ┆ Environment, discovery, and every read-only device check │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ thumb_opposition ┆ ovix_hand_2 ┆ Drive the thumb against each finger   ※ moves the device │\n"
            "└──────────────────┴─────────────┴──────────────────────────────────────────────────────────┘\n");
}

TEST(DoctorCommand, Refusals) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string reason, message;
  } cases[] = {
      {{"doctor", "nosuchitem"}, 2, "object_not_found",
       "unknown item 'nosuchitem'; run `ovix doctor --list` to see available items"},
      {{"doctor", "--list", "--sn", "X"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::vector<std::string> args = c.args;
    args.push_back("--jsonl");
    const RunResult r = ovix(home, args, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}, {"NO_COLOR", "1"}});
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (!c.reason.empty()) {
      EXPECT_NE(r.out.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\"message\":\"" + c.message + "\""), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("\"error\""), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace ovix::test
