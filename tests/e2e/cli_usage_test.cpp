/*
 * Runs the ovix program with wrong, incomplete or old-style command lines and pins what a user or
 * a script gets back. Each test makes a temporary home, hands it to ovix() with the arguments and,
 * where devices matter, environment overrides, then checks the exit code, standard output and
 * standard error in the RunResult. Runs within one test share that home, so files left by an
 * earlier run are still there for a later one. In the usage errors tested here the exit code is 2,
 * and the output mode decides which stream carries the text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

// The same kind of error is checked in three modes: --json gives an indented document, --jsonl a
// single line, both on standard output, and with neither flag the text goes to standard error.
TEST(CliUsage, UnknownAndMistypedCommands) {
  TempDir home;
  const RunResult unknown = ovix(home, {"--json", "frobnicate"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(
      unknown.out,
      "{\n  \"error\": {\n    \"code\": 2,\n    \"hint\": \"ovix --help\",\n    \"kind\": "
      "\"usage\",\n    \"message\": \"unrecognized subcommand 'frobnicate'\",\n    \"reason\": "
      "\"unknown_command\"\n  }\n}\n");
  // A near miss gets a better hint than an unknown word: "devcie" is close to "device", so the
  // hint is `ovix device`, while "frobnicate" above only gets the general help. The reason stays
  // the same for both.
  const RunResult typo = ovix(home, {"--jsonl", "devcie", "list"});
  EXPECT_EQ(typo.exit_code, 2);
  EXPECT_EQ(typo.out,
            "{\"error\":{\"code\":2,\"hint\":\"ovix device\",\"kind\":\"usage\",\"message\":"
            "\"unrecognized subcommand 'devcie'\",\"reason\":\"unknown_command\"}}\n");
  // The suggestion and the usage line come from the level where parsing failed, so "lsit" is
  // matched against the subcommands of `device`.
  const RunResult human = ovix(home, {"device", "lsit"});
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(
      human.err,
      "error: unrecognized subcommand 'lsit'\n\n  tip: a similar subcommand exists: 'list'\n\n"
      "Usage: ovix device [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
  // The valid --json before the command still picks the output form although a later option is
  // misspelled. Only two fields are searched for, so the rest of the document may change freely.
  const RunResult option = ovix(home, {"--json", "get", "p", "--jsno"});
  EXPECT_EQ(option.exit_code, 2);
  EXPECT_NE(
      option.out.find("\"message\": \"unexpected argument '--jsno' found; similar: '--json'\""),
      std::string::npos)
      << option.out;
  EXPECT_NE(option.out.find("\"reason\": \"unknown_option\""), std::string::npos);
}

TEST(CliUsage, MissingArgumentsAndActions) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A command lacking a value reports missing_argument, and a group given without a subcommand
  // reports missing_action and lists its choices. `set p` has its first argument, so only <VALUE>
  // is named. The `device` row puts --jsonl last to show that the mode flag also works after the
  // command word.
  const Case cases[] = {
      {{"--jsonl", "get"},
       "{\"error\":{\"code\":2,\"hint\":\"ovix get --help\",\"kind\":\"usage\",\"message\":\"'ovix "
       "get' needs more arguments\",\"reason\":\"missing_argument\"}}\n"},
      {{"--jsonl", "set", "p"},
       "{\"error\":{\"code\":2,\"hint\":\"ovix set --help\",\"kind\":\"usage\",\"message\":\"the "
       "following required arguments were not provided: "
       "<VALUE>\",\"reason\":\"missing_argument\"}}\n"},
      {{"--jsonl", "logs"},
       "{\"error\":{\"code\":2,\"hint\":\"ovix logs "
       "--help\",\"kind\":\"usage\",\"message\":\"'ovix "
       "logs' needs an action: path, list, export or dump\",\"reason\":\"missing_action\"}}\n"},
      {{"device", "--sn", "X", "--jsonl"},
       "{\"error\":{\"code\":2,\"hint\":\"ovix device --help\",\"kind\":\"usage\",\"message\":"
       "\"'ovix device' needs an action: list, set-ip or "
       "reboot\",\"reason\":\"missing_action\"}}\n"},
      {{"--jsonl", "user", "switch"},
       "{\"error\":{\"code\":2,\"hint\":\"ovix user switch --help\",\"kind\":\"usage\",\"message\":"
       "\"the following required arguments were not provided: <NAME>\",\"reason\":"
       "\"missing_argument\"}}\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = ovix(home, c.args);
    EXPECT_EQ(r.exit_code, c.out.empty() ? 1 : 2) << c.args[0];
    EXPECT_EQ(r.out, c.out);
  }
  // After "--" a word is the item, not an option: an unknown item, refused in human mode.
  const RunResult item = ovix(home, {"doctor", "--", "--jsonl"});
  EXPECT_EQ(item.exit_code, 2);
  // Had --jsonl been read as an option here, the error would have come out as JSON on this stream.
  EXPECT_EQ(item.out, "");
  EXPECT_EQ(item.err,
            "error: unknown item '--jsonl'; run `ovix doctor --list` to see available items\n");
  // Human mode shows the parser's own text: the help of a command given without its action.
  const RunResult bare = ovix(home, {"calib"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  // Only the beginning is compared, so adding an action to `calib` does not break the test.
  EXPECT_TRUE(bare.err.starts_with(
      "Calibrate device sensing models\n\nUsage: ovix calib [OPTIONS] <COMMAND>\n"))
      << bare.err;
}

TEST(CliUsage, RootSelectorChecks) {
  TempDir home;
  // These selectors would also clash with each other, as in the conflict case below. Getting the
  // "does not accept" message shows that whether the command takes a selector is checked before
  // the combination is.
  const RunResult refused = ovix(home, {"--handedness", "left", "--sn", "A", "set", "p", "1"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "error: this command does not accept --handedness\n");
  // A repeated --sn is refused; neither the first nor the last value wins silently.
  const RunResult twice = ovix(home, {"--json", "--sn", "A", "--sn", "B", "get", "p"});
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_NE(twice.out.find("\"message\": \"--sn can only be given once for this command\""),
            std::string::npos);
  // The "-5" must be taken as the value of --timeout, not as another option, for the range check
  // to see it and name it.
  const RunResult timeout = ovix(home, {"get", "p", "--timeout", "-5"});
  EXPECT_EQ(timeout.exit_code, 2);
  EXPECT_EQ(timeout.err,
            "error: invalid value '-5' for --timeout: expected a finite number greater than 0\n");
  // Errors of `completions` stay plain text on standard error even under --json, which leaves
  // standard output empty.
  const RunResult completions = ovix(home, {"--json", "completions", "bash", "--sn", "X"});
  EXPECT_EQ(completions.exit_code, 2);
  EXPECT_EQ(completions.out, "");
  EXPECT_EQ(completions.err, "error: this command does not accept --sn\n");
  // --type alone is enough to clash with --address; the message names all the exclusive groups,
  // not just the two that were given.
  const RunResult conflict =
      ovix(home, {"--type", "ovix_glove", "--address", "1.2.3.4:5", "get", "p"});
  EXPECT_EQ(conflict.exit_code, 2);
  EXPECT_EQ(conflict.err,
            "error: --sn, --address, and --handedness/--type cannot be used together\n");
  // The type name itself is understood, but this calibration works on the glove only, hence
  // not_applicable and not a complaint about an invalid value.
  const RunResult kind = ovix(home, {"--jsonl", "--type", "ovix_hand_2", "calib", "hand-model"});
  EXPECT_EQ(kind.exit_code, 2);
  EXPECT_EQ(kind.out,
            "{\"error\":{\"code\":2,\"hint\":\"\",\"kind\":\"usage\",\"message\":\"ovix_hand_2 is "
            "not a device type this command applies to; expected ovix_glove\",\"reason\":"
            "\"not_applicable\"}}\n");
  // Selector errors come before logging starts: nothing is written but the runs' usage
  // events.
  EXPECT_EQ(file_names(home.path()), std::vector<std::string>{".ovix"});
  // Checked after all the runs above, so a log folder left by any one of them would show up here.
  EXPECT_EQ(file_names(home.path() / ".ovix"), std::vector<std::string>{"telemetry"});
}

TEST(CliUsage, OneLetterHandSideWarnsAndGoesOn) {
  TempDir home;
  // The test build with device I/O off: the checkup's scan finds nothing and sends nothing.
  const std::map<std::string, std::optional<std::string>> no_io = {
      {cli::kDisableDeviceIoVariable, "1"}};
  // Exit code 4 instead of 2 shows that the short form was accepted and the search went ahead. The
  // value is lowercased before the warning quotes it, so "L" is reported as "l".
  const RunResult r = ovix(home, {"--handedness", "L", "doctor"}, no_io);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err,
            "warning: '--handedness l' will be removed in a future release; use '--handedness "
            "left'\nerror: no matching device found\n");
  const RunResult full = ovix(home, {"--handedness", "right", "doctor"}, no_io);
  // An exact match on the error alone proves that the full word brings no warning.
  EXPECT_EQ(full.err, "error: no matching device found\n");
}

TEST(CliUsage, OldCommandWordsAreRewritten) {
  TempDir home;
  // No device traffic: the test switch lists the mock glove or nothing.
  const RunResult devices =
      ovix(home, {"devices"}, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "mock"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(devices.exit_code, 0) << devices.err;
  EXPECT_NE(devices.out.find("ZG1K000000000001"), std::string::npos) << devices.out;
  EXPECT_EQ(devices.out.find("Status"), std::string::npos) << devices.out;  // --no-probe
  // With "1" the switch lists no device, so the lookup fails. The error naming X shows that an
  // option written before the old word still reaches the rewritten command.
  const RunResult ping = ovix(home, {"--sn=X", "ping"}, {{"OVIX_CLI_TEST_DISABLE_DEVICE_IO", "1"}});
  EXPECT_EQ(ping.err, "error: device X not found\nhint: ovix device list\n");
  // An unknown option in front of an old word is still reported under its own name. Parsing fails
  // first, so this run needs no device switch.
  const RunResult verbose = ovix(home, {"--verbose", "ping"});
  EXPECT_EQ(verbose.exit_code, 2);
  EXPECT_TRUE(verbose.err.starts_with("error: unexpected argument '--verbose' found\n"))
      << verbose.err;
}

TEST(CliUsage, EveryCommandIsKnown) {
  TempDir home;
  // Kept by hand: a new command has to be added here to be covered. `upgrade` appears twice
  // because it both runs by itself and has a subcommand.
  const std::vector<std::vector<std::string>> commands = {{"device", "list"},
                                                          {"device", "set-ip"},
                                                          {"device", "reboot"},
                                                          {"resources"},
                                                          {"get"},
                                                          {"set"},
                                                          {"sub"},
                                                          {"upgrade"},
                                                          {"upgrade", "rollback"},
                                                          {"viz"},
                                                          {"doctor"},
                                                          {"logs", "path"},
                                                          {"logs", "list"},
                                                          {"logs", "export"},
                                                          {"logs", "dump"},
                                                          {"calib", "hand-model"},
                                                          {"calib", "tactile"},
                                                          {"user", "list"},
                                                          {"user", "create"},
                                                          {"user", "switch"},
                                                          {"user", "delete"},
                                                          {"user", "rename"},
                                                          {"user", "show"},
                                                          {"user", "export"},
                                                          {"user", "import"},
                                                          {"record", "teleop"},
                                                          {"record", "list"},
                                                          {"update"},
                                                          {"completions"}};
  for (const auto& words : commands) {
    // With --help a command can be reached without its required arguments or a device.
    std::vector<std::string> args = words;
    args.push_back("--help");
    const RunResult r = ovix(home, args);
    std::string path = "ovix";
    for (const std::string& w : words) path += " " + w;
    EXPECT_EQ(r.exit_code, 0) << path;
    // The full path must follow "Usage: ". For {"device", "list"} that is "Usage: ovix device
    // list", which the help of `device` alone would not contain.
    EXPECT_NE(r.out.find("Usage: " + path), std::string::npos) << path << "\n" << r.out;
  }
}

// `record list` with no recordings yet: the empty history in both forms, exit 0.
TEST(CliUsage, RecordListWithoutRecordings) {
  TempDir home;
  const RunResult human = ovix(home, {"record", "list"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "No recordings found.\n");
  const RunResult json = ovix(home, {"record", "list", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // Having no recordings is not a failure: both arrays are present and empty, so a reader need not
  // handle missing keys.
  EXPECT_EQ(json.out, "{\n  \"recordings\": [],\n  \"failures\": []\n}\n");
}

TEST(CliCompletions, ScriptsPassTheShellsSyntaxCheck) {
  TempDir home;
  struct Shell {
    std::string name;
    std::filesystem::path program;
  };
  // These two scripts are parsed by the real shells; the ones further down are only checked for
  // exit code and some content.
  for (const Shell& shell : {Shell{"bash", "/bin/bash"}, Shell{"zsh", "/usr/bin/zsh"}}) {
    const RunResult script = ovix(home, {"completions", shell.name});
    ASSERT_EQ(script.exit_code, 0) << script.err;
    // A subcommand of `device` in the script shows that completion goes below the top level.
    EXPECT_NE(script.out.find("set-ip"), std::string::npos);
    // A missing shell fails the test instead of skipping it, but the loop goes on so the other
    // shell is still checked.
    if (!std::filesystem::exists(shell.program)) {
      ADD_FAILURE() << shell.program << " is missing; scripts/install-deps installs it";
      continue;
    }
    const std::filesystem::path file = home / ("ovix." + shell.name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it.
    std::ofstream(file) << script.out;
    // With -n the shell reads the script for syntax errors without executing it.
    const RunResult check = run_program(shell.program, {"-n", file.string()});
    EXPECT_EQ(check.exit_code, 0) << shell.name << ": " << check.err;
  }
  for (const std::string name : {"fish", "elvish", "powershell"}) {
    const RunResult script = ovix(home, {"completions", name});
    EXPECT_EQ(script.exit_code, 0) << name;
    EXPECT_NE(script.out.find("ovix"), std::string::npos) << name;
  }
  // Shell names are case-sensitive, but the hint still offers the lowercase match.
  const RunResult bad = ovix(home, {"--json", "completions", "Bash"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "error: invalid value 'Bash' for '<SHELL>' [possible values: bash, elvish, fish, "
            "powershell, zsh]\nhint: bash\n");
}

}  // namespace
}  // namespace ovix::test
