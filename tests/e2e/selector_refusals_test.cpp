// The global selectors refused by the program before any device traffic: repeated, conflicting
// and malformed values, and a serial number of a kind the command does not apply to. The
// device-I/O test switch is set as well, so a refusal that broke could not reach a device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

TEST(SelectorRefusals, EachGivesItsReasonAndTextBeforeAnyTraffic) {
  const struct {
    std::vector<std::string> args;
    std::string reason;
    std::string message;
  } cases[] = {
      {{"--sn", "A", "--sn", "B", "get", "handedness"},
       "conflicting_options",
       "--sn can only be given once for this command"},
      {{"--sn", "A", "get", "--sn=B", "handedness"},
       "conflicting_options",
       "--sn can only be given once for this command"},
      {{"--sn", "A", "--address", "127.0.0.1:9", "get", "handedness"},
       "conflicting_options",
       "--sn, --address, and --handedness/--type cannot be used together"},
      {{"--handedness", "left", "--address", "127.0.0.1:9", "get", "handedness"},
       "conflicting_options",
       "--sn, --address, and --handedness/--type cannot be used together"},
      {{"--type", "ovix_glove", "--type", "ovix_hand_2", "get", "handedness"},
       "conflicting_options",
       "--type can only be given once"},
      {{"--timeout", "abc", "get", "handedness", "--address", "127.0.0.1:9"},
       "invalid_value",
       "invalid value 'abc' for --timeout: expected a number of seconds"},
      {{"--timeout", "-1", "get", "handedness", "--address", "127.0.0.1:9"},
       "invalid_value",
       "invalid value '-1' for --timeout: expected a finite number greater than 0"},
      {{"--sn", "ZH1K0001", "device", "reboot", "-y"},
       "not_applicable",
       "ZH1K0001 is ovix_hand; this command applies to ovix_hand_2, ovix_glove"},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::vector<std::string> args{"--jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r =
        ovix(home, args, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}, {"NO_COLOR", "1"}});
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("\"message\":\"" + c.message + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace ovix::test
