/*
 * Turns the argument parser's errors into the program's own error with a code, message and hint,
 * and prints the result. `report_usage_error` leads the way: display texts go to standard output
 * with exit code 0, and for the rest `usage_error_of` builds the error, first from the parse error
 * alone and then, where a command lacks its action, with the list of actions. Parts of this are
 * read back from the parser's rendered text, so its "error:", "tip:" and "Usage:" markers must
 * stay as expected here. In human mode the parser's text is what gets printed, and the built error
 * supplies only the exit code.
 */
#include "app/usage_error.hpp"

#include <fmt/format.h>

#include "app/compat.hpp"
#include "args/help.hpp"
#include "args/styled_text.hpp"
#include "base/crash.hpp"
#include "base/text/split.hpp"
#include "base/text/trim.hpp"
#include "output/render_error.hpp"
#include "output/stream.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {
namespace {

using args::ErrorKind;

/// The words of the first line holding "Usage:", program name included.
std::optional<std::vector<std::string>> usage_line_words(const std::string& text,
                                                         std::size_t skip) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    if (const std::size_t at = line.find("Usage:"); at != std::string::npos) {
      // 6 is the length of "Usage:", so only the rest of the line is split into words.
      return usage_words(line.substr(at + 6), skip);
    }
    start = nl + 1;
  }
  return std::nullopt;
}

// One action stands alone, and {"a", "b", "c"} gives "a, b or c". The list must not be empty; the
// caller checks that.
std::string action_list(const std::vector<std::string>& actions) {
  if (actions.size() == 1) return actions.front();
  std::vector<std::string> head(actions.begin(), actions.end() - 1);
  return base::join(head, ", ") + " or " + actions.back();
}

}  // namespace

// Keeps the message part of the parser's text, trimmed line by line. "error: bad value", then "
// tip: try x", then a blank line and the usage gives just {"bad value"}.
std::vector<std::string> parse_error_message_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line(base::trim_ascii_whitespace(std::string_view(text).substr(start, nl - start)));
    start = nl + 1;
    // The first blank line ends the message, which keeps the usage block after it out.
    if (line.empty()) break;
    if (line.starts_with("error:"))
      line = base::trim_ascii_whitespace(std::string_view(line).substr(6));
    if (line.starts_with("tip:")) continue;
    out.push_back(std::move(line));
    if (nl == text.size()) break;
  }
  return out;
}

// Collects the command words up to the first placeholder or option: " ovix user add <NAME>" with
// `skip` 1 gives {"user", "add"}.
std::vector<std::string> usage_words(const std::string& remainder, std::size_t skip) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < remainder.size()) {
    while (i < remainder.size() && std::isspace(static_cast<unsigned char>(remainder[i]))) ++i;
    if (i >= remainder.size()) break;
    std::size_t j = i;
    while (j < remainder.size() && !std::isspace(static_cast<unsigned char>(remainder[j]))) ++j;
    const std::string word = remainder.substr(i, j - i);
    i = j;
    if (word[0] == '<' || word[0] == '[' || word[0] == '-') break;
    // Skipped words are counted only after the placeholder test, so an option or placeholder ends
    // the list even while words are still being skipped.
    if (seen++ < skip) continue;
    words.push_back(word);
  }
  return words;
}

CliError cli_error_from_parse_error(const args::ParseError& error,
                                    const std::optional<std::string>& path_text) {
  // Unstyled, and with the user's words exactly as typed: the JSON writer escapes them, and
  // the human renderer shows them visibly.
  const std::string text = error.text.str();
  std::string path = "ovix";
  if (const auto words = usage_line_words(text, 0); words && !words->empty())
    path = base::join(*words, " ");
  // The usage line wins when it names more than the bare program; `path_text` only fills in for a
  // missing or bare one.
  if (path_text && path == "ovix" && path_text->starts_with("ovix")) path = *path_text;

  const std::string parser_text = base::join(parse_error_message_lines(text), " ");
  CliErrorCode code = CliErrorCode::InvalidValue;
  std::string message = parser_text;
  // The message stays the parser's own text, except for the two kinds whose text is replaced by a
  // sentence with the command path.
  switch (error.kind) {
    case ErrorKind::UnknownArgument:
      // "--foo" or an empty argument gives an unknown option, while a stray word such as "foo" is
      // treated as an invalid value.
      code = error.invalid_arg.empty() || error.invalid_arg.starts_with("-")
                 ? CliErrorCode::UnknownOption
                 : CliErrorCode::InvalidValue;
      break;
    case ErrorKind::InvalidSubcommand:
      code = CliErrorCode::UnknownCommand;
      break;
    case ErrorKind::ArgumentConflict:
      code = CliErrorCode::ConflictingOptions;
      break;
    case ErrorKind::MissingRequiredArgument:
      code = CliErrorCode::MissingArgument;
      break;
    case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
      code = CliErrorCode::MissingArgument;
      message = fmt::format("'{}' needs more arguments", path);
      break;
    case ErrorKind::MissingSubcommand:
      code = CliErrorCode::MissingAction;
      message = fmt::format("'{}' needs a command", path);
      break;
    case ErrorKind::Io:
    case ErrorKind::Format:
      code = CliErrorCode::InternalError;
      break;
    default:
      code = CliErrorCode::InvalidValue;
      break;
  }

  std::string hint;
  // The first suggestion present decides the hint, in the order subcommand, option, value; without
  // any it points to the help. For the path "ovix device" and the suggestion "list" the hint is
  // "ovix device list", ready to be typed.
  if (!error.suggested_subcommands.empty()) {
    hint = path + " " + error.suggested_subcommands.front();
  } else if (error.suggested_arg) {
    // The "tip:" lines were dropped from the message, so the similar option is put back into it
    // here.
    message = fmt::format("{}; similar: '{}'", message, *error.suggested_arg);
    hint = *error.suggested_arg;
  } else if (error.suggested_value) {
    // A value suggested for an option is shown together with it, as in "--type ovix_glove"; for a
    // positional argument the value stands alone.
    hint = error.invalid_arg.starts_with("-") ? error.invalid_arg + " " + *error.suggested_value
                                              : *error.suggested_value;
  } else {
    hint = path + " --help";
  }
  return CliError::make(code, std::move(message)).with_hint(std::move(hint));
}

void print_parser_text(const args::StyledText& text, bool to_stdout) {
  const Stream stream = to_stdout ? Stream::Stdout : Stream::Stderr;
  // Texts may carry styling of their own (the agents' block): those pieces are always
  // styled, so they stay even when the stream takes no colour.
  write_to(stream, text.render(colour_enabled(stream)));
}

void print_parser_error(const args::StyledText& text) {
  // An error can quote the user's words, so rendering gets `visible_text` here, unlike
  // `print_parser_text`.
  write_to(Stream::Stderr, text.render(colour_enabled(Stream::Stderr), visible_text));
}

CliError usage_error_of(const args::ParseError& error, const args::Command& root,
                        const std::vector<std::string>& raw_args) {
  // Aliases are rewritten first, so that the path is looked up with the command names that `root`
  // knows.
  const Rewritten rewritten = apply_command_aliases(raw_args);
  const std::string path = command_path_of_args(root, rewritten.argv);
  const std::string path_text = path.empty() ? "ovix" : "ovix " + path;
  CliError cli_error = cli_error_from_parse_error(error, path_text);

  if (error.kind == ErrorKind::MissingSubcommand ||
      error.kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand) {
    const std::string text = args::strip_ansi(error.text.str());
    // Skipping one word drops the program name, because the walk below already starts at `root`.
    if (const auto words = usage_line_words(text, 1)) {
      const args::Command* cmd = &root;
      for (const std::string& w : *words) {
        // Once a word is not found, the pointer stays null to the end of the loop and the error
        // built above is kept.
        cmd = cmd != nullptr ? cmd->find_subcommand(w) : nullptr;
      }
      if (cmd != nullptr) {
        const std::vector<std::string> actions = cmd->visible_subcommand_names();
        // Without a visible action there is nothing to list, so the first error stands here too.
        if (!actions.empty()) {
          std::string command = "ovix";
          for (const std::string& w : *words) command += " " + w;
          cli_error =
              CliError::make(CliErrorCode::MissingAction,
                             fmt::format("'{}' needs an action: {}", command, action_list(actions)))
                  .with_hint(command + " --help");
        }
      }
    }
  }

  return cli_error;
}

unsigned report_usage_error(const args::ParseError& error, const args::Command& root,
                            const std::vector<std::string>& raw_args) {
  if (error.is_display()) {
    print_parser_text(error.text, true);
    return 0;
  }
  // Parsing failed, so the output mode has to come from the raw arguments.
  const OutputMode mode = output_mode_from_raw_args(raw_args);
  const CliError cli_error = usage_error_of(error, root, raw_args);
  const bool shows_help = error.kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
  if (mode == OutputMode::Human && shows_help) {
    print_parser_text(error.text, false);  // our own help text, always-styled pieces included
  } else if (mode == OutputMode::Human) {
    print_parser_error(error.text);
  } else {
    render_error(mode, cli_error);
  }
  // The code comes from the same error in each mode, so scripts get the same exit status with or
  // without JSON.
  return exit_code_of_error(cli_error);
}

args::ParseError missing_user_name_error(const args::Command& root, const std::string& action) {
  const args::Command* user = root.find_subcommand("user");
  const args::Command* sub = user != nullptr ? user->find_subcommand(action) : nullptr;
  // The action comes from the program itself and not from the user, so a missing one is an
  // internal mistake and no usage error.
  if (sub == nullptr) base::crash("derived CLI must contain the requested user subcommand");
  // A copy, so that the name becomes required for this message only and the command tree stays
  // unchanged.
  args::Command required = *sub;
  if (args::Arg* name = required.find_arg("name")) name->required = true;
  // The chain holds the address of the copy, so the usage line is built from the changed argument;
  // `required` must live until the error is made.
  const args::CommandChain chain{&root, user, &required};
  args::StyledText message;
  message.plain("the following required arguments were not provided:\n  ")
      .push(args::Style::Valid, "<NAME>");
  return args::make_error(ErrorKind::MissingRequiredArgument, message, {}, args::usage_line(chain));
}

}  // namespace ovix::cli
