/*
 * Checks how a parser failure turns into the command line's own error, from the raw text lines up
 * to the finished code, message and hint. The table of cases sends real words through `parse_cli`,
 * so it covers the command definitions as well as the conversion: renaming an option there can
 * break a row here. The text helpers are tested on literal strings, and the missing user name
 * error is built from the command tree and then goes through the same conversion.
 */
#include "app/usage_error.hpp"

#include <gtest/gtest.h>

#include "commands/common/cli_definition.hpp"
#include "commands/common/cli_model.hpp"

namespace ovix::cli {
namespace {

// Callers leave out the program name, which is added here as the first word. Words that parse make
// it throw, so a case that no longer fails shows up as a failed test instead of reading an error
// that does not exist.
args::ParseError parse_error(std::vector<std::string> words) {
  words.insert(words.begin(), "ovix");
  auto r = parse_cli(words);
  if (r) throw std::runtime_error("parsed");
  return r.error();
}

TEST(UsageError, MessageLinesAreTheFirstParagraphWithoutTips) {
  EXPECT_EQ(parse_error_message_lines("error: boom\n\n  tip: x\n"),
            std::vector<std::string>{"boom"});
  // A tip between two message lines is dropped without ending the paragraph; the blank line ends
  // it, so "d" is left out.
  EXPECT_EQ(parse_error_message_lines("error: a\n  tip: b\n  c\n\nd"),
            (std::vector<std::string>{"a", "c"}));
  // When nothing follows "error:" on its line, that line stays in the result as an empty string.
  EXPECT_EQ(parse_error_message_lines("error:\n  message\n\n  tip: t"),
            (std::vector<std::string>{"", "message"}));
}

TEST(UsageError, UsageWords) {
  EXPECT_EQ(usage_words(" ovix device list [OPTIONS]", 0),
            (std::vector<std::string>{"ovix", "device", "list"}));
  EXPECT_EQ(usage_words(" ovix device list [OPTIONS]", 1),
            (std::vector<std::string>{"device", "list"}));
  EXPECT_EQ(usage_words(" ovix <PATH>", 0), std::vector<std::string>{"ovix"});
  // The option ends the list for good: "get" is a plain word but comes too late to count.
  EXPECT_EQ(usage_words(" ovix --sn X get", 0), std::vector<std::string>{"ovix"});
  EXPECT_TRUE(usage_words(" ovix", 3).empty());
}

TEST(UsageError, ParserErrorsBecomeCommandLineErrors) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> path;
    CliErrorCode code;
    std::string message;
    std::string hint;
  };
  // A near miss gets the corrected command as its hint ('devcie' gives "ovix device"), and a word
  // with nothing similar gets the help command. The completions row can do without a path because
  // its hint is the suggested value.
  const Case cases[] = {
      {{"devcie"},
       "ovix",
       CliErrorCode::UnknownCommand,
       "unrecognized subcommand 'devcie'",
       "ovix device"},
      {{"device", "lsit"},
       "ovix device",
       CliErrorCode::UnknownCommand,
       "unrecognized subcommand 'lsit'",
       "ovix device list"},
      {{"qqqq"},
       "ovix",
       CliErrorCode::UnknownCommand,
       "unrecognized subcommand 'qqqq'",
       "ovix --help"},
      {{"--jsno"},
       "ovix",
       CliErrorCode::UnknownOption,
       "unexpected argument '--jsno' found; similar: '--json'",
       "--json"},
      {{"get", "--zzz", "p"},
       "ovix get",
       CliErrorCode::UnknownOption,
       "unexpected argument '--zzz' found",
       "ovix get --help"},
      {{"resources", "extra"},
       "ovix resources",
       CliErrorCode::InvalidValue,
       "unexpected argument 'extra' found",
       "ovix resources --help"},
      {{"get"},
       "ovix get",
       CliErrorCode::MissingArgument,
       "'ovix get' needs more arguments",
       "ovix get --help"},
      {{"set", "p"},
       "ovix set",
       CliErrorCode::MissingArgument,
       "the following required arguments were not provided: <VALUE>",
       "ovix set --help"},
      {{"device", "--json"},
       "ovix device",
       CliErrorCode::MissingAction,
       "'ovix device' needs a command",
       "ovix device --help"},
      {{"doctor", "x", "--list"},
       "ovix doctor",
       CliErrorCode::ConflictingOptions,
       "the argument '--list' cannot be used with '[ITEM]'",
       "ovix doctor --help"},
      {{"completions", "Bash"},
       std::nullopt,
       CliErrorCode::InvalidValue,
       "invalid value 'Bash' for '<SHELL>' [possible values: bash, elvish, fish, powershell, zsh]",
       "bash"},
      {{"sub", "t", "--count", "x"},
       "ovix sub",
       CliErrorCode::InvalidValue,
       "invalid value 'x' for '--count <COUNT>': invalid digit found in string",
       "ovix sub --help"},
  };
  for (const Case& c : cases) {
    const CliError e = cli_error_from_parse_error(parse_error(c.words), c.path);
    EXPECT_EQ(e.reason, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.hint, c.hint);
    EXPECT_FALSE(e.docs);
  }
}

TEST(UsageError, MissingUserNameNamesTheAction) {
  const args::Command root = cli_command();
  const args::ParseError e = missing_user_name_error(root, "switch");
  EXPECT_EQ(e.kind, args::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(e.text.str(),
            "error: the following required arguments were not provided:\n  <NAME>\n\n"
            "Usage: ovix user switch [OPTIONS] <NAME>\n\nFor more information, try '--help'.\n");
  // The parser puts <NAME> on a line of its own; the converted message joins the lines into one.
  const CliError c = cli_error_from_parse_error(e, "ovix user switch");
  EXPECT_EQ(c.message, "the following required arguments were not provided: <NAME>");
  EXPECT_EQ(c.hint, "ovix user switch --help");
}

}  // namespace
}  // namespace ovix::cli
