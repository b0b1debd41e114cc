/*
 * Checks the argument parser from word list to result: `run` parses against one shared command
 * tree, and the tests compare the returned matches, the error fields or the complete error text.
 * `fixture` declares that tree, so a changed argument there can also change the usage lines
 * expected further down. Two tests need no tree and call `looks_like_negative_number` and the
 * similarity functions directly.
 */
#include "args/parser.hpp"

#include <gtest/gtest.h>

#include "args/help.hpp"
#include "args/suggest.hpp"

namespace ovix::cli::args {
namespace {

/// A small tree with every kind of argument the parser knows.
Command fixture() {
  Command root("tool", "A test tool");
  // No repeat rule is set here, and a second `--json` is an error; compare `no_probe` below, whose
  // `Override` lets the flag be given twice.
  root.arg(Arg::flag("json", "json", "JSON output").make_global().under("Global Options"));
  root.arg(Arg::option("sn", "sn", "SN", "Serial number")
               .make_global()
               .under("Global Options")
               .repeats(Arg::Repeat::Append));
  // `Override` keeps the last value given, and `negative_numbers` lets `--timeout -5` take `-5` as
  // its value. `days` below lacks the latter, so `--days -1` is reported as a missing value.
  root.arg(Arg::option("timeout", "timeout", "SECS", "Time-out")
               .make_global()
               .under("Global Options")
               .repeats(Arg::Repeat::Override)
               .negative_numbers());
  Command dev("dev", "Devices");
  // The two settings cover different input: `dev` alone returns its help, while `dev --json` gets
  // past that and fails for want of a subcommand.
  dev.subcommand_required = true;
  dev.arg_required_else_help = true;
  Command list("list", "List them");
  list.arg(Arg::flag("no_probe", "no-probe", "No probe").repeats(Arg::Repeat::Override));
  dev.subcommand(std::move(list));
  dev.subcommand(Command("reboot", "Reboot one"));
  root.subcommand(std::move(dev));
  Command set("set", "Write");
  // The order of these two declarations decides which word fills which argument: in `set p v`, `p`
  // is the path and `v` the value.
  set.arg(Arg::positional("path", "PATH", "Path").make_required());
  set.arg(Arg::positional("value", "VALUE", "Value").make_required());
  set.arg(Arg::flag("force", "force", "Force").short_flag('f'));
  set.arg(Arg::flag("yes", "yes", "Yes").short_flag('y'));
  root.subcommand(std::move(set));
  Command logs("logs", "Logs");
  // Splitting at commas and appending work together: `--source sdk,cli --source stderr` yields
  // three values, not two.
  logs.arg(Arg::option("source", "source", "SOURCE", "Sources")
               .repeats(Arg::Repeat::Append)
               .comma_values());
  // The validator returns the reason for a refusal, or `nullopt` to accept. The reason is printed
  // after "invalid value '0' for '--days <DAYS>': ", so it has to read well there.
  logs.arg(Arg::option("days", "days", "DAYS", "Days")
               .validate([](const std::string& v) -> std::optional<std::string> {
                 if (v == "0") return std::string("0 is not in 1..=9");
                 return std::nullopt;
               }));
  logs.arg(Arg::option("shell", "shell", "SHELL", "Shell").values({"bash", "zsh"}));
  // The conflict is declared on this side only and names the other argument by its id, which is
  // added just after it.
  logs.arg(Arg::flag("lan", "lan", "LAN").conflicts({"bind"}));
  logs.arg(Arg::option("bind", "bind", "IP", "Bind"));
  root.subcommand(std::move(logs));
  Command del("del", "Delete");
  del.arg(Arg::positional("name", "NAME", "Name"));
  // `name` is optional by itself and becomes mandatory once `--yes` is given. The usage line still
  // shows it as `[NAME]`.
  del.arg(Arg::flag("yes", "yes", "Yes").requires_arg("name"));
  root.subcommand(std::move(del));
  // This comes last because `parse` expects a finalized tree, and by now every subcommand has been
  // moved into `root`.
  finalize_tree(root);
  return root;
}

// The tree is built on the first call and then reused as a constant, so no test can alter it for
// another. `parse` expects the program name first, hence the inserted "tool"; `words` is a copy,
// so the caller's list stays as it was.
Result<Matches, ParseError> run(std::vector<std::string> words) {
  static const Command root = fixture();
  words.insert(words.begin(), "tool");
  return parse(root, words);
}

// A successful parse gives "parsed" instead of reading an error that isn't there, so an unexpected
// success shows up as a plain text mismatch.
std::string error_text(std::vector<std::string> words) {
  auto r = run(std::move(words));
  if (r) return "parsed";
  return r.error().text.str();
}

TEST(Parser, GlobalOptionsReachTheDefiningLevelFromAnyDepth) {
  auto before = run({"--sn", "A", "dev", "list"});
  auto after = run({"dev", "list", "--sn", "A", "--json"});
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->values("sn"), std::vector<std::string>{"A"});
  EXPECT_EQ(after->values("sn"), std::vector<std::string>{"A"});
  EXPECT_TRUE(after->flag("json"));
  EXPECT_EQ(after->path(), (std::vector<std::string>{"dev", "list"}));
  // `sn` is defined on the root, so its value is kept there. The two `subcommand()` steps lead to
  // the matches of `list`, which must not claim the option even though it was typed after that
  // word.
  EXPECT_FALSE(after->subcommand()->subcommand()->given("sn"));
}

TEST(Parser, RepeatRulesPerArgument) {
  // Mixes the two spellings, a separate word and `--sn=B`, to show that both feed the same list in
  // order.
  auto sns = run({"--sn", "A", "--sn=B", "set", "p", "v"});
  ASSERT_TRUE(sns);
  EXPECT_EQ(sns->values("sn"), (std::vector<std::string>{"A", "B"}));
  auto timeout = run({"--timeout", "1", "--timeout", "2", "set", "p", "v"});
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->value("timeout"), "2");
  EXPECT_TRUE(run({"dev", "list", "--no-probe", "--no-probe"}));
  // The repeat comes before `set`, and the usage line is that of `tool`, not of `tool set`.
  EXPECT_EQ(error_text({"--json", "--json", "set", "p", "v"}),
            "error: the argument '--json' cannot be used multiple times\n\n"
            "Usage: tool [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n");
}

TEST(Parser, CommaValuesAndAppendKeepTheOrderGiven) {
  auto r = run({"logs", "--source", "sdk,cli", "--source", "stderr"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subcommand()->values("source"), (std::vector<std::string>{"sdk", "cli", "stderr"}));
}

TEST(Parser, NegativeNumberIsAValueOnlyWhereAllowed) {
  auto r = run({"--timeout", "-5", "set", "p", "v"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value("timeout"), "-5");
  // `value` does not allow negative numbers, so `-5` is taken for an unknown argument. After `--`,
  // as in the next call, the same word is accepted as the value.
  EXPECT_EQ(error_text({"set", "p", "-5"}),
            "error: unexpected argument '-5' found\n\n"
            "  tip: to pass '-5' as a value, use '-- -5'\n\n"
            "Usage: tool set [OPTIONS] <PATH> <VALUE>\n\nFor more information, try '--help'.\n");
  auto separated = run({"set", "p", "--", "-5"});
  ASSERT_TRUE(separated);
  EXPECT_EQ(separated->subcommand()->value("value"), "-5");
  // Unlike the error above, a missing option value is reported without a usage line.
  EXPECT_EQ(error_text({"logs", "--days", "-1"}),
            "error: a value is required for '--days <DAYS>' but none was supplied\n\n"
            "For more information, try '--help'.\n");
}

TEST(Parser, ShortFlagsCluster) {
  auto r = run({"set", "-fy", "p", "v"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->subcommand()->flag("force"));
  EXPECT_TRUE(r->subcommand()->flag("yes"));
}

TEST(Parser, MistypedSubcommandSuggestsTheNearestOne) {
  auto r = run({"dev", "lsit"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidSubcommand);
  // `jaro_similarity` gives "lsit" and "list" about 0.917: all four letters match and one pair is
  // swapped, so (1 + 1 + 3/4) / 3.
  EXPECT_EQ(r.error().suggested_subcommands, std::vector<std::string>{"list"});
  EXPECT_EQ(r.error().text.str(),
            "error: unrecognized subcommand 'lsit'\n\n"
            "  tip: a similar subcommand exists: 'list'\n\n"
            "Usage: tool dev [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
  // "zzz" shares no letter with `dev`, `set`, `logs` or `del`, so there is nothing to suggest.
  auto far = run({"zzz"});
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().suggested_subcommands.empty());
}

TEST(Parser, MistypedOptionSuggestsTheNearestOne) {
  auto r = run({"set", "--forec", "p", "v"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnknownArgument);
  // Both fields hold the option with its dashes, as a user would type it.
  EXPECT_EQ(r.error().invalid_arg, "--forec");
  EXPECT_EQ(r.error().suggested_arg, "--force");
  EXPECT_EQ(r.error().text.str(),
            "error: unexpected argument '--forec' found\n\n"
            "  tip: a similar argument exists: '--force'\n\n"
            "Usage: tool set [OPTIONS] <PATH> <VALUE>\n\nFor more information, try '--help'.\n");
}

// Each row is compared with the entire rendered text, so a change in wording, blank lines or usage
// layout has to be repeated here.
TEST(Parser, StructuralErrors) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
    std::string text;
  };
  // The rows for the refused values of `--days` and `--shell` end without a usage line; the others
  // carry the usage of the command concerned. `--json=1` fails because a flag takes no value,
  // "Bash" because possible values are compared with case, and the byte 0xFF because it can't
  // occur in UTF-8.
  const Case cases[] = {
      {{"set", "p"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:\n  <VALUE>\n\n"
       "Usage: tool set [OPTIONS] <PATH> <VALUE>\n\nFor more information, try '--help'.\n"},
      {{"dev", "--json"},
       ErrorKind::MissingSubcommand,
       "error: 'tool dev' requires a subcommand but one was not provided\n"
       "  [subcommands: list, reboot]\n\n"
       "Usage: tool dev [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"logs", "--lan", "--bind", "::1"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--lan' cannot be used with '--bind <IP>'\n\n"
       "Usage: tool logs [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"logs", "--days", "0"},
       ErrorKind::ValueValidation,
       "error: invalid value '0' for '--days <DAYS>': 0 is not in 1..=9\n\n"
       "For more information, try '--help'.\n"},
      {{"logs", "--shell", "Bash"},
       ErrorKind::InvalidValue,
       "error: invalid value 'Bash' for '--shell <SHELL>'\n  [possible values: bash, zsh]\n\n"
       "  tip: a similar value exists: 'bash'\n\nFor more information, try '--help'.\n"},
      {{"--json=1", "set", "p", "v"},
       ErrorKind::TooManyValues,
       "error: unexpected value '1' for '--json' found; no more were expected\n\n"
       "Usage: tool [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"set", "p", "v", "w"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument 'w' found\n\n"
       "Usage: tool set [OPTIONS] <PATH> <VALUE>\n\nFor more information, try '--help'.\n"},
      {{"del", "--yes"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:\n  <NAME>\n\n"
       "Usage: tool del [OPTIONS] [NAME]\n\nFor more information, try '--help'.\n"},
      {{"set", "p", "\xff"},
       ErrorKind::InvalidUtf8,
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: tool set [OPTIONS] <PATH> <VALUE>\n\nFor more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    auto r = run(c.words);
    // The row's text is printed on failure, since the line number alone would not tell which row
    // broke.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text.str(), c.text);
    EXPECT_EQ(r.error().exit_code(), 2);
  }
  auto value = run({"logs", "--shell", "Bash"});
  // "Bash" and "bash" share three of four letters in order, which scores (3/4 + 3/4 + 1) / 3,
  // about 0.833.
  EXPECT_EQ(value.error().suggested_value, "bash");
  EXPECT_EQ(value.error().invalid_arg, "--shell");
}

TEST(Parser, ARequiredArgumentIsNeededOnlyWithTheArgumentThatRequiresIt) {
  EXPECT_TRUE(run({"del"}));
  EXPECT_TRUE(run({"del", "bob", "--yes"}));
  EXPECT_FALSE(run({"del", "--yes"}));
}

TEST(Parser, BareCommandWithActionsShowsItsHelpButNotWhenSomethingFollows) {
  auto bare = run({"dev"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_NE(bare.error().text.str().find("Usage: tool dev [OPTIONS] <COMMAND>"), std::string::npos);
  // Help shown because something was missing exits with 2, whereas help that was asked for exits
  // with 0.
  EXPECT_EQ(bare.error().exit_code(), 2);
  // An option placed before `dev` doesn't count as something following it, so the help still
  // appears; the same option after `dev` turns the result into `MissingSubcommand`.
  auto before = run({"--json", "dev"});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  auto with_option = run({"dev", "--json"});
  ASSERT_FALSE(with_option);
  EXPECT_EQ(with_option.error().kind, ErrorKind::MissingSubcommand);
}

TEST(Parser, HelpIsADisplayOfTheDeepestCommandSoFar) {
  auto r = run({"dev", "list", "--help"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_display());
  EXPECT_EQ(r.error().exit_code(), 0);
  EXPECT_NE(r.error().text.str().find("Usage: tool dev list [OPTIONS]"), std::string::npos);
  // `set` lacks both of its required positionals here, yet the result is help: the request takes
  // precedence over the check for missing arguments.
  auto short_help = run({"set", "-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().kind, ErrorKind::DisplayHelp);
}

TEST(Parser, NegativeNumberLooks) {
  EXPECT_TRUE(looks_like_negative_number("-5"));
  EXPECT_TRUE(looks_like_negative_number("-1e3"));
  EXPECT_FALSE(looks_like_negative_number("-x"));
  EXPECT_FALSE(looks_like_negative_number("5"));
}

TEST(Suggest, JaroSimilarityOfKnownPairs) {
  // All six letters match, and T and H are swapped, which counts as one transposition: (1 + 1 +
  // 5/6) / 3 = 0.944444.
  EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-5);
  // D, I, O and N match in order, while the X lies outside the window: (4/5 + 4/8 + 1) / 3 =
  // 0.766667.
  EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-5);
  EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", ""), 0.0);
  // "device" scores about 0.944. "doctor" (0.556) and "viz" (0.5) stay below the 0.7 limit and
  // drop out.
  EXPECT_EQ(did_you_mean("devcie", {"device", "doctor", "viz"}),
            std::vector<std::string>{"device"});
  EXPECT_TRUE(did_you_mean("qqq", {"device", "doctor"}).empty());
}

}  // namespace
}  // namespace ovix::cli::args
