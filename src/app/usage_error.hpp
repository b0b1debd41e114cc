#pragma once

#include <optional>
#include <string>
#include <vector>

#include "args/command.hpp"
#include "args/error.hpp"
#include "output/cli_error.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli {

/// The message lines of a rendered parser text: its first paragraph, each line trimmed, a
/// leading "error:" removed and "tip:" lines left out.
std::vector<std::string> parse_error_message_lines(const std::string& text);

/// The words of a usage remainder (the text after "Usage:") after skipping `skip` words, up to
/// the first word that begins with "<", "[" or "-".
std::vector<std::string> usage_words(const std::string& remainder, std::size_t skip);

/// The parser error as the command line's error: code by kind, the parser's first paragraph as
/// message, and a hint from the suggestions (or "<path> --help"). `path_text` ("ovix get") names
/// the command the user typed when the parser's usage line names only the program.
CliError cli_error_from_parse_error(const args::ParseError& error,
                                    const std::optional<std::string>& path_text);

/// The command-line error of a command line that did not parse (not a help display): the
/// parser's error by its kind, `missing_action` for a command with actions that is missing one.
CliError usage_error_of(const args::ParseError& error, const args::Command& root,
                        const std::vector<std::string>& raw_args);

/// Reports a command line that did not parse: a help display goes to standard output (exit 0);
/// otherwise the error object in the JSON modes (mode taken from `raw_args`), the parser's own
/// text on standard error in human mode. A command with actions that is missing one becomes
/// `missing_action`. Returns the exit code.
unsigned report_usage_error(const args::ParseError& error, const args::Command& root,
                            const std::vector<std::string>& raw_args);

/// The usage error of `user switch` / `user delete` without a name where no prompt can be shown.
args::ParseError missing_user_name_error(const args::Command& root, const std::string& action);

/// Writes a parser rendering to `to_stdout` ? standard output : standard error, styled when that
/// stream takes colour.
void print_parser_text(const args::StyledText& text, bool to_stdout);

/// Writes a parser error to standard error: as `print_parser_text`, but the arguments it
/// quotes are shown visibly (control characters as "\x1b" and the like, never sent raw).
void print_parser_error(const args::StyledText& text);

}  // namespace ovix::cli
