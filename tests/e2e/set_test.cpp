// `ovix set` as a user runs it, against ovix-sim on a free loopback port.
#include "param_e2e.hpp"

namespace ovix::test {
namespace {

class SetCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_hand({"--typed"});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  std::string value_of(const std::string& path) {
    const RunResult r = run_ovix(at(sim_, {"--jsonl", "get", path}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  SimDevice sim_;
};

TEST_F(SetCommand, AWritePrintsNothingInAnyMode) {
  for (const std::string mode : {"", "--json", "--jsonl"}) {
    std::vector<std::string> args;
    if (!mode.empty()) args.push_back(mode);
    args.insert(args.end(), {"set", "led/brightness", "200"});
    const RunResult r = run_ovix(at(sim_, args));
    EXPECT_EQ(r.exit_code, 0) << mode << ": " << r.err;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(r.err, "") << mode;
  }
  EXPECT_EQ(value_of("led/brightness"), R"({"path":"led/brightness","value":200})" "\n");
}

TEST_F(SetCommand, TextParametersTakeJsonOrTheTextItself) {
  struct Case {
    std::string value;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"\"left hand\"", "\"left hand\""},
      {"192.168.1.108", "\"192.168.1.108\""},  // not JSON: written as the text
      {"123", "\"123\""},                      // a number for a text: the three digits
  };
  for (const Case& c : cases) {
    const RunResult r = run_ovix(at(sim_, {"set", "device.name", c.value}));
    ASSERT_EQ(r.exit_code, 0) << c.value << ": " << r.err;
    EXPECT_EQ(value_of("device.name"), R"({"path":"device.name","value":)" + c.stored + "}\n");
  }
}

TEST_F(SetCommand, ValuesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string path;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"led/brightness", "abc",
       "cannot encode value 'abc' for 'led/brightness': value does not match the expected type: "
       "invalid type: string \"abc\", expected u8"},
      {"led/brightness", "256",
       "cannot encode value '256' for 'led/brightness': value does not match the expected type: "
       "invalid number: 256 is out of range for u8 (0..=255)"},
      {"led/brightness", "2.5",
       "cannot encode value '2.5' for 'led/brightness': value does not match the expected type: "
       "invalid number"},
      // One request carries 1480 payload bytes less its 5-byte prefix; the text takes two more.
      {"device.name", std::string(2002, 'n'),
       "cannot write 'device.name': the value is too long: 2004 bytes encoded, at most 1475 fit "
       "in one request"},
      {"led/brightness", "\"7\"",
       "cannot encode value '\"7\"' for 'led/brightness': value does not match the expected "
       "type: invalid type: string \"7\", expected u8"},
      // A typo that would reach the joints as +inf.
      {"typed/postcard/torque", R"({"iq_a_sv":1e39})",
       "cannot encode value '{\"iq_a_sv\":1e39}' for 'typed/postcard/torque': value does not "
       "match the expected type: invalid value: a number beyond the range of its floating-point "
       "field, expected a finite number"},
      {"nothing", "1", "'nothing' is not recognized by this CLI, cannot write"},
      {"debug/internal", "1", "'debug/internal' is not recognized by this CLI, cannot write"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_ovix(at(sim_, {"--jsonl", "set", c.path, c.value}));
    EXPECT_EQ(r.exit_code, 1) << c.path << " " << c.value;
    EXPECT_NE(r.out.find(R"("reason":"sdk_error")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"message\":" + json_quoted(c.message)), std::string::npos)
        << r.out;
  }
  EXPECT_EQ(value_of("led/brightness"), R"({"path":"led/brightness","value":128})" "\n");
  EXPECT_EQ(value_of("device.name").find(std::string(2002, 'n')), std::string::npos);
  EXPECT_EQ(value_of("typed/postcard/torque"),
            R"({"path":"typed/postcard/torque","value":{"iq_a_sv":0.5}})" "\n");
}

TEST_F(SetCommand, AReadOnlyParameterIsRefusedWithItsAccessError) {
  const RunResult r = run_ovix(at(sim_, {"--jsonl", "set", "handedness", "0"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, std::string(R"({"error":{"capabilities":["get"],"code":2,"device":")") +
                       kParamHandSn +
                       R"(","hint":"","kind":"usage","message":"'handedness' does not support set. )"
                       R"(Supported operations: get. Run `ovix resources` to check what each )"
                       R"(resource supports","operation":"set","path":"handedness",)"
                       R"("reason":"access_not_supported"}})" "\n");
}

TEST(SetAddressParameters, AWriteOfTheAddressIsNotedToTakeEffectAfterAReboot) {
  SimDevice sim = start_hand({"--net-admin"});
  ASSERT_FALSE(sim.address.empty());
  struct Case {
    std::string path;
    std::string value;
  };
  for (const Case& c : {Case{"ip_address", "10.10.10.20"}, Case{"data_port", "7401"}}) {
    for (const std::string mode : {"--jsonl", ""}) {
      std::vector<std::string> args;
      if (!mode.empty()) args.push_back(mode);
      args.insert(args.end(), {"set", c.path, c.value});
      const RunResult r = run_ovix(at(sim, args));
      EXPECT_EQ(r.exit_code, 0) << c.path << ": " << r.out << r.err;
      EXPECT_EQ(r.out, "") << c.path;
      EXPECT_EQ(r.err, "💡 '" + c.path +
                           "' is saved but takes effect after device reboot (power-cycle the "
                           "device); until then the running value stays unchanged\n")
          << c.path;
    }
  }
}

TEST(SetDroppedWrite, AWriteWhoseDeviceDropsOffHasAnUnknownOutcome) {
  SimDevice sim = start_hand({"--drop-on-set", "led/brightness"});
  ASSERT_FALSE(sim.address.empty());
  const RunResult r = run_ovix(at(sim, {"--jsonl", "set", "led/brightness", "3"}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find(R"("reason":"outcome_unknown")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the device may have applied it — verify with `ovix get led/brightness "
                       "--address " + sim.address + "` before retrying"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("hint":"ovix get led/brightness --address )" + sim.address + "\""),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace ovix::test
