/*
 * Checks how command lines turn into a ParsedCli, and how bad ones turn into a ParseError. Words
 * go through parse, which puts the program name in front and calls parse_cli; command_as then
 * picks the chosen command's record out of the result. The first test reads filled fields, among
 * them defaults, repeated options and options placed after a subcommand. The second compares the
 * error kind and the first line of the error text, then runs lines at or near the same limits that
 * must be accepted.
 */
#include "commands/common/cli_model.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

Result<ParsedCli, args::ParseError> parse(std::vector<std::string> words) {
  // The list is taken by value, so this insertion changes a private copy and the caller's table
  // rows stay as written.
  words.insert(words.begin(), "ovix");
  return parse_cli(words);
}

// The command must be present and hold a T: an empty optional may not be dereferenced, and
// std::get throws on another alternative. The reference points into p, so the ParsedCli must
// outlive it.
template <class T>
const T& command_as(const ParsedCli& p) {
  return std::get<T>(*p.cli.command);
}

TEST(CliModel, RecordsAreFilledFromTheLine) {
  auto ip = parse({"device", "set-ip", "192.168.1.120:7440", "--no-reboot", "-f"});
  ASSERT_TRUE(ip);
  // The path joins only the names of the chosen subcommands; the address and the flags do not
  // appear in it.
  EXPECT_EQ(ip->path, "device set-ip");
  const auto& set_ip = std::get<SetIpArgs>(command_as<DeviceArgs>(*ip).action);
  EXPECT_EQ(set_ip.target, "192.168.1.120:7440");
  EXPECT_TRUE(set_ip.no_reboot);
  EXPECT_TRUE(set_ip.force);
  EXPECT_FALSE(set_ip.yes);

  // The value stays one raw string, comma included, unlike the values of --source below, which are
  // split.
  auto value = parse({"set", "a.b", "[1,2]"});
  ASSERT_TRUE(value);
  EXPECT_EQ(command_as<SetArgs>(*value).value, "[1,2]");

  // A comma splits one value and a repeated option appends, so sdk,cli gives two entries and
  // stderr a third, in the order typed.
  auto sources = parse({"logs", "list", "--source", "sdk,cli", "--source", "stderr"});
  ASSERT_TRUE(sources);
  EXPECT_EQ(std::get<LogsListArgs>(command_as<LogsArgs>(*sources).action).source,
            (std::vector<std::string>{"sdk", "cli", "stderr"}));

  auto tactile = parse({"calib", "tactile"});
  ASSERT_TRUE(tactile);
  const auto& t = std::get<CalibrateArgs>(command_as<CalibArgs>(*tactile).action);
  // No option was given, so these are the defaults. Sensitivity has none and stays empty, which
  // lets a command tell "not given" from a number.
  EXPECT_EQ(t.seconds, 10.0f);
  EXPECT_EQ(t.epochs, 60u);
  EXPECT_FALSE(t.sensitivity);
  auto hand = parse({"calib", "hand-model"});
  ASSERT_TRUE(hand);
  EXPECT_EQ(std::get<IkArgs>(command_as<CalibArgs>(*hand).action).timeout_s, 900u);
  // The largest timeout accepted; one second more is refused in the table of the next test. It is
  // above 4294967295, so the field needs more than 32 bits.
  auto longest = parse({"calib", "hand-model", "--timeout-s", "9223372036"});
  ASSERT_TRUE(longest);
  EXPECT_EQ(std::get<IkArgs>(command_as<CalibArgs>(*longest).action).timeout_s, 9223372036u);

  // A leading plus sign is accepted, and zero is a valid count although the timeout and day ranges
  // start at 1.
  auto sub = parse({"sub", "t", "--count", "+0"});
  ASSERT_TRUE(sub);
  EXPECT_EQ(command_as<SubArgs>(*sub).count, 0u);

  // --sn may stand on either side of the subcommand, and both places feed one list: A first, then
  // B.
  auto globals = parse({"--sn", "A", "device", "list", "--sn", "B", "--type", "ovix_glove"});
  ASSERT_TRUE(globals);
  EXPECT_EQ(globals->cli.global.sn, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(globals->cli.global.device_type, "ovix_glove");

  auto rollback = parse({"upgrade", "rollback", "--sn", "X", "-y"});
  ASSERT_TRUE(rollback);
  // The -y typed after rollback lands in the record of upgrade itself, not in that of the nested
  // action.
  EXPECT_TRUE(command_as<UpgradeArgs>(*rollback).yes);
  EXPECT_TRUE(command_as<UpgradeArgs>(*rollback).action.has_value());
  EXPECT_EQ(rollback->path, "upgrade rollback");

  auto user = parse({"user", "import", "b.zip", "--as", "ann", "--preview"});
  ASSERT_TRUE(user);
  const auto& imp = std::get<UserImportArgs>(command_as<UserArgs>(*user).action);
  EXPECT_EQ(imp.as_user, "ann");
  EXPECT_TRUE(imp.preview);

  // Repeating a plain flag is no error and leaves it set.
  auto probe = parse({"device", "list", "--no-probe", "--no-probe"});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(std::get<DeviceListArgs>(command_as<DeviceArgs>(*probe).action).no_probe);

  // A line without a command still parses, with an empty command and path. Code that reads the
  // command has to test has_value() first.
  auto none = parse({"--json"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->cli.command.has_value());
  EXPECT_TRUE(none->cli.json);
  EXPECT_EQ(none->path, "");
}

// (Over 100 lines for its table alone: one row per value check or relation of the parser.)
TEST(CliModel, ValueChecksAndRelationsOfTheParser) {
  struct Case {
    std::vector<std::string> words;
    args::ErrorKind kind;
    // Text up to the first newline only; whatever follows it in the error is not compared.
    std::string first_line;
  };
  // A word such as -1 after an option is read as its value, not as a flag, and is then refused by
  // the range. Range checks also cover numbers too big for 64 bits: 18446744073709551616 reports
  // the range, while 1x or a lone - reports an invalid digit. A conflict need not name its
  // arguments in the order typed: --check --skills reports --skills first. The two help cases
  // start with the command's description instead of "error:".
  const Case cases[] = {
      {{"calib", "tactile", "--seconds", "3600.5"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '3600.5' for '--seconds <SECONDS>': value must be finite and in 0 < "
       "seconds <= 3600"},
      {{"calib", "tactile", "--seconds", "abc"},
       args::ErrorKind::ValueValidation,
       "error: invalid value 'abc' for '--seconds <SECONDS>': invalid number: invalid float "
       "literal"},
      {{"calib", "tactile", "--sensitivity", "3.01"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '3.01' for '--sensitivity <SENSITIVITY>': value must be finite and in "
       "0.5..=3.0"},
      {{"calib", "tactile", "--epochs", "10001"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '10001' for '--epochs <EPOCHS>': 10001 is not in 1..=10000"},
      {{"calib", "hand-model", "--timeout-s", "0"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '0' for '--timeout-s <TIMEOUT_S>': 0 is not in 1..=9223372036"},
      // Past what the calibration's clock holds: refused with the largest value accepted.
      {{"calib", "hand-model", "--timeout-s", "9223372037"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '9223372037' for '--timeout-s <TIMEOUT_S>': 9223372037 is not in "
       "1..=9223372036"},
      {{"calib", "hand-model", "--timeout-s", "10000000000"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '10000000000' for '--timeout-s <TIMEOUT_S>': 10000000000 is not in "
       "1..=9223372036"},
      {{"calib", "hand-model", "--timeout-s", "18446744073709551615"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '18446744073709551615' for '--timeout-s <TIMEOUT_S>': "
       "18446744073709551615 is not in "
       "1..=9223372036"},
      {{"calib", "hand-model", "--timeout-s", "18446744073709551616"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '18446744073709551616' for '--timeout-s <TIMEOUT_S>': "
       "18446744073709551616 is not in "
       "1..=9223372036"},
      {{"calib", "hand-model", "--timeout-s", "1x"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '1x' for '--timeout-s <TIMEOUT_S>': invalid digit found in string"},
      {{"calib", "tactile", "--seconds", "-1"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '-1' for '--seconds <SECONDS>': value must be finite and in 0 < "
       "seconds <= 3600"},
      {{"record", "list", "--days", "36501"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '36501' for '--days <DAYS>': 36501 is not in 1..=36500"},
      {{"sub", "t", "--count", "x"},
       args::ErrorKind::ValueValidation,
       "error: invalid value 'x' for '--count <COUNT>': invalid digit found in string"},
      {{"sub", "t", "--count", "-1"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '-1' for '--count <COUNT>': -1 is not in 0..=18446744073709551615"},
      {{"sub", "t", "--count", "-"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '-' for '--count <COUNT>': invalid digit found in string"},
      {{"calib", "tactile", "--epochs", "-5"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '-5' for '--epochs <EPOCHS>': -5 is not in 1..=10000"},
      {{"calib", "hand-model", "--timeout-s", "-3"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '-3' for '--timeout-s <TIMEOUT_S>': -3 is not in 1..=9223372036"},
      {{"logs", "list", "--days", "-2"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '-2' for '--days <DAYS>': -2 is not in 1..=4294967295"},
      {{"logs", "export", "--days", "0"},
       args::ErrorKind::ValueValidation,
       "error: invalid value '0' for '--days <DAYS>': 0 is not in 1..=4294967295"},
      {{"viz", "--bind", "nope"},
       args::ErrorKind::ValueValidation,
       "error: invalid value 'nope' for '--bind <IP>': invalid IP address syntax"},
      {{"doctor", "default", "--list"},
       args::ErrorKind::ArgumentConflict,
       "error: the argument '--list' cannot be used with '[ITEM]'"},
      {{"viz", "--lan", "--bind", "192.168.1.10"},
       args::ErrorKind::ArgumentConflict,
       "error: the argument '--lan' cannot be used with '--bind <IP>'"},
      {{"update", "--check", "--skills"},
       args::ErrorKind::ArgumentConflict,
       "error: the argument '--skills' cannot be used with '--check'"},
      {{"upgrade", "--all", "--list"},
       args::ErrorKind::ArgumentConflict,
       "error: the argument '--all' cannot be used with '--list'"},
      {{"upgrade", "--to", "0.11.0", "--file", "fw.zip"},
       args::ErrorKind::ArgumentConflict,
       "error: the argument '--to <VERSION>' cannot be used with '--file <PATH>'"},
      {{"completions", "Bash"},
       args::ErrorKind::InvalidValue,
       "error: invalid value 'Bash' for '<SHELL>'"},
      {{"resources", "x"},
       args::ErrorKind::UnknownArgument,
       "error: unexpected argument 'x' found"},
      {{"user"},
       args::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
       "Manage SDK users and calibration data bundles"},
      {{"device", "reboot"},
       args::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
       "Reboot a device and wait until it is back"},
      {{"device", "set-ip", "-y"},
       args::ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.words);
    // Stops the test if the line was accepted, because error() below needs a failed result. The
    // streamed text tells which row it was.
    ASSERT_FALSE(r) << c.first_line;
    EXPECT_EQ(r.error().kind, c.kind) << c.first_line;
    const std::string text = r.error().text.str();
    // Without a newline, find gives npos and substr returns the whole text, so one-line errors
    // compare correctly too.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
  }
  // The first element spells out its type so that the braced list has one to deduce; the others
  // convert to it. Limits are inclusive: 0.5 and 3.0, 10000 epochs, 3600 seconds, 36500 days. The
  // 36501 days refused for record list pass for logs list, whose limit is higher. For device
  // reboot, either -y or --sn is enough to avoid the help text.
  for (const std::vector<std::string>& ok :
       {std::vector<std::string>{"calib", "tactile", "--seconds", "1e-3", "--sensitivity", "0.5"},
        {"calib", "tactile", "--epochs", "10000", "--sensitivity", "3.0", "--seconds", "3600"},
        {"record", "list", "--days", "36500"},
        {"logs", "list", "--days", "36501"},
        {"viz", "--bind", "::1"},
        {"doctor", "--list", "-v"},
        {"device", "reboot", "-y"},
        {"device", "reboot", "--sn", "X"}}) {
    // Prints the first two words on failure, so each row needs at least two. EXPECT lets the
    // remaining rows run.
    EXPECT_TRUE(parse(ok)) << ok[0] << " " << ok[1];
  }
}

}  // namespace
}  // namespace ovix::cli
