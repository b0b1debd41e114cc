// `ovix set` as a user runs it, against ovix-sim on a free loopback port.
#include <filesystem>
#include <fstream>

#include "param_e2e.hpp"
#include "support/files.hpp"

namespace ovix::test {
namespace {

// Each test gets a freshly started simulated hand, since gtest builds a new fixture object per
// test. A write made in one test is therefore not seen by the next, and a test may count on the
// simulator's starting values, such as 128 for led/brightness. The tests further down that need
// other simulator options start their own device instead of using this fixture.
class SetCommand : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no command runs against an empty
  // address.
  void SetUp() override {
    sim_ = start_hand({"--typed"});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  // Reads a parameter back through a separate `ovix get` process and returns its whole standard
  // output, final newline included, so callers compare complete lines. The check inside is EXPECT
  // because a fatal assertion cannot be used in a function that returns a value; after a failed
  // read the caller still gets whatever was printed.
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
    // The empty mode stands for plain output. Pushing it would hand the program an empty argument
    // rather than no option.
    if (!mode.empty()) args.push_back(mode);
    args.insert(args.end(), {"set", "led/brightness", "200"});
    const RunResult r = run_ovix(at(sim_, args));
    EXPECT_EQ(r.exit_code, 0) << mode << ": " << r.err;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(r.err, "") << mode;
  }
  // Silence and exit code 0 do not prove that anything was written, so the value is read back. 200
  // differs from the starting 128, so a dropped write would show.
  EXPECT_EQ(value_of("led/brightness"), R"({"path":"led/brightness","value":200})"
                                        "\n");
}

TEST_F(SetCommand, TextParametersTakeJsonOrTheTextItself) {
  struct Case {
    std::string value;
    // The value as `get` prints it in JSON, quotes included.
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"\"left hand\"", "\"left hand\""},
      {"192.168.1.108", "\"192.168.1.108\""},  // not JSON: written as the text
      {"123", "\"123\""},                      // a number for a text: the three digits
  };
  for (const Case& c : cases) {
    const RunResult r = run_ovix(at(sim_, {"set", "device.name", c.value}));
    // Fatal because the cases share one device: after a failed write, the read below would show
    // the previous case's value and blame the wrong thing.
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
  // The numbers sit at or past a limit: 256 is one above the top of u8, and 1e39 fits a double but
  // exceeds the largest 32-bit float, about 3.4e38. For the long name, 2002 characters plus 2 make
  // 2004 bytes, against 1480 - 5 = 1475. The quoted "7" shows that conversion goes one way only: a
  // bare number is accepted for a text parameter, but a JSON string is not accepted for a number.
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
    // The expected message is JSON-quoted first because the output carries it escaped; several of
    // these messages contain double quotes themselves.
    EXPECT_NE(r.out.find("\"message\":" + json_quoted(c.message)), std::string::npos) << r.out;
  }
  // Read only after all the refusals, so one changed value from any case would show here. The name
  // is checked just for the absence of the long text, as its starting value is not pinned by this
  // test.
  EXPECT_EQ(value_of("led/brightness"), R"({"path":"led/brightness","value":128})"
                                        "\n");
  EXPECT_EQ(value_of("device.name").find(std::string(2002, 'n')), std::string::npos);
  EXPECT_EQ(value_of("typed/postcard/torque"),
            R"({"path":"typed/postcard/torque","value":{"iq_a_sv":0.5}})"
            "\n");
}

TEST_F(SetCommand, AReadOnlyParameterIsRefusedWithItsAccessError) {
  const RunResult r = run_ovix(at(sim_, {"--jsonl", "set", "handedness", "0"}));
  EXPECT_EQ(r.exit_code, 2);
  // The whole line is compared, so the set of keys, their alphabetical order and the empty hint
  // are all fixed by this test. The "code" member equals the exit code, 2.
  EXPECT_EQ(r.out,
            std::string(R"({"error":{"capabilities":["get"],"code":2,"device":")") + kParamHandSn +
                R"(","hint":"","kind":"usage","message":"'handedness' does not support set. )"
                R"(Supported operations: get. Run `ovix resources` to check what each )"
                R"(resource supports","operation":"set","path":"handedness",)"
                R"("reason":"access_not_supported"}})"
                "\n");
}

TEST(SetAddressParameters, AWriteOfTheAddressIsNotedToTakeEffectAfterAReboot) {
  SimDevice sim = start_hand({"--net-admin"});
  ASSERT_FALSE(sim.address.empty());
  struct Case {
    std::string path;
    std::string value;
  };
  for (const Case& c : {Case{"ip_address", "10.10.10.20"}, Case{"data_port", "7401"}}) {
    // Both modes write the same value to the same device, so the second run also shows that
    // repeating an already saved value still gives the note. All four runs use the same `sim`,
    // which must go on answering where it started even after ip_address is written.
    for (const std::string mode : {"--jsonl", ""}) {
      std::vector<std::string> args;
      if (!mode.empty()) args.push_back(mode);
      args.insert(args.end(), {"set", c.path, c.value});
      const RunResult r = run_ovix(at(sim, args));
      EXPECT_EQ(r.exit_code, 0) << c.path << ": " << r.out << r.err;
      EXPECT_EQ(r.out, "") << c.path;
      // The note goes to standard error in both modes, which keeps standard output empty for a
      // program that reads JSON lines.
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
  // The exit code is that of a failure, yet the reason must not say the write failed: the link was
  // lost before the result was known.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find(R"("reason":"outcome_unknown")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the device may have applied it — verify with `ovix get led/brightness "
                       "--address " +
                       sim.address + "` before retrying"),
            std::string::npos)
      << r.out;
  // The hint holds the bare command, with the address included; the closing quote in the search
  // proves that nothing follows it.
  EXPECT_NE(r.out.find(R"("hint":"ovix get led/brightness --address )" + sim.address + "\""),
            std::string::npos)
      << r.out;
}

// A glove's stored SDK parameters, damaged in one value: a read names the parse error, and
// the next write keeps the damaged file aside before it saves.
TEST(SetDamagedParameterFile, TheFileIsMovedAsideBeforeAWriteAndAReadNamesTheParseError) {
  // The serial number also names the parameter file, so the simulator's --sn and the path below
  // must agree.
  constexpr const char* kGloveSn = "ZG1J000000000041";
  SimDevice sim = start_sim("glove", {"--sn", kGloveSn, "--device-layer"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const std::filesystem::path params =
      home.path() / ".ovix" / "sdk" / "params" / (std::string(kGloveSn) + ".toml");
  std::filesystem::create_directories(params.parent_path());
  // The text breaks off inside the last array. The [calibration] table before it is complete, yet
  // the file as a whole does not parse, so even a read of tip_offsets has to fail.
  const std::string damaged =
      "[calibration]\ntip_offsets = [1.0, 2.0, "
      "3.0]\n[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.";
  { std::ofstream(params, std::ios::binary) << damaged; }
  const std::map<std::string, std::optional<std::string>> env = {{"NO_COLOR", "1"},
                                                                 {"TERM", "dumb"}};

  const RunResult get = ovix(home, at(sim, {"get", "calibration.tip_offsets"}), env);
  EXPECT_NE(get.exit_code, 0);
  EXPECT_NE(get.err.find("failed to parse param file " + params.string() + ": "), std::string::npos)
      << get.err;
  // A damaged file must not be passed off as a parameter that was simply never set.
  EXPECT_EQ(get.err.find("currently has no value"), std::string::npos) << get.err;
  EXPECT_EQ(read_file(params), damaged) << "a read leaves the file as it is";

  // Comes after the read because this write replaces the file that the read had to find damaged.
  const RunResult set =
      ovix(home, at(sim, {"set", "algorithms.tactile_binary.sensitivity", "1.1"}), env);
  ASSERT_EQ(set.exit_code, 0) << set.err;
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(params.parent_path())) {
    // The part after ".corrupt-" is not fixed by the test, so the copy is looked up by prefix,
    // here "ZG1J000000000041.toml.corrupt-".
    if (entry.path().filename().string().starts_with(params.filename().string() + ".corrupt-")) {
      aside.push_back(entry.path());
    }
  }
  // Fatal because aside[0] is used below; it also rules out a second copy.
  ASSERT_EQ(aside.size(), 1u) << set.err;
  EXPECT_EQ(read_file(aside[0]), damaged);
  // The warning is matched in two pieces, leaving the parser's own words inside the parentheses
  // free to vary.
  EXPECT_NE(set.err.find("warning: param file " + params.string() + " is damaged ("),
            std::string::npos)
      << set.err;
  EXPECT_NE(set.err.find("; moved it aside to " + aside[0].string() + "\n"), std::string::npos)
      << set.err;
  EXPECT_NE(read_file(params).find("sensitivity = 1.1"), std::string::npos) << read_file(params);
}

// A glove's stored SDK parameters edited by hand with a value where a key needs a table: a read
// and a write of that key are refused as a configuration error that names the file and the
// segment in the way, and the file is left as it was.
TEST(SetParameterFileValueWhereTableDue, GetAndSetNameTheFileAndTheSegmentAndChangeNothing) {
  constexpr const char* kGloveSn = "ZG1J000000000042";
  SimDevice sim = start_sim("glove", {"--sn", kGloveSn, "--device-layer"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const std::filesystem::path params =
      home.path() / ".ovix" / "sdk" / "params" / (std::string(kGloveSn) + ".toml");
  std::filesystem::create_directories(params.parent_path());
  // This is valid TOML, unlike the truncated file in the test above: it parses, but 'algorithms'
  // is a number, so the path algorithms.tactile_binary.sensitivity cannot descend through it.
  const std::string edited = "algorithms = 5\n";
  { std::ofstream(params, std::ios::binary) << edited; }
  const std::map<std::string, std::optional<std::string>> env = {{"NO_COLOR", "1"},
                                                                 {"TERM", "dumb"}};
  const std::string message = "Invalid configuration: param file " + params.string() +
                              " holds a value at 'algorithms' where a table is due for "
                              "'algorithms.tactile_binary.sensitivity'";
  const std::vector<std::vector<std::string>> commands = {
      {"get", "algorithms.tactile_binary.sensitivity"},
      {"set", "algorithms.tactile_binary.sensitivity", "1.1"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> jsonl = {"--jsonl"};
    jsonl.insert(jsonl.end(), command.begin(), command.end());
    const RunResult json = ovix(home, at(sim, jsonl), env);
    EXPECT_EQ(json.exit_code, 2) << json.err;
    // With --jsonl the error goes to standard output as one object; in plain mode, below, the same
    // message goes to standard error and standard output stays empty.
    EXPECT_EQ(json.out, R"({"error":{"code":2,"hint":"","kind":"usage","message":)" +
                            json_quoted(message) + R"(,"reason":"invalid_config"}})" + "\n");
    const RunResult human = ovix(home, at(sim, command), env);
    EXPECT_EQ(human.exit_code, 2);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "error: " + message + "\n");
    // Checked after each command, so a change would be traced to the `get` or the `set` that made
    // it.
    EXPECT_EQ(read_file(params), edited);
  }
  // Lists the entire directory rather than searching for a ".corrupt-" name, so any extra file
  // left beside the original fails the comparison too.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(params.parent_path())) {
    files.push_back(entry.path());
  }
  EXPECT_EQ(files, std::vector<std::filesystem::path>{params}) << "nothing is moved aside";
}

}  // namespace
}  // namespace ovix::test
