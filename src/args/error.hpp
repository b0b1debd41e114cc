#pragma once

#include <optional>
#include <string>
#include <vector>

#include "args/styled_text.hpp"

namespace ovix::cli::args {

/// The parser's classification of a command line it did not accept (or of a display it was
/// asked for instead of a run).
enum class ErrorKind : unsigned char {
  InvalidValue,
  UnknownArgument,
  InvalidSubcommand,
  NoEquals,
  ValueValidation,
  TooManyValues,
  TooFewValues,
  WrongNumberOfValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
  Io,
  Format,
};

/// A command line the parser did not accept, with its rendered text ("error: ...", the tips,
/// the "Usage:" line and the closing "For more information" line) and what it suggested.
struct ParseError {
  ErrorKind kind = ErrorKind::InvalidValue;
  /// The whole rendering, ending with a newline. For the help displays it is the help text.
  StyledText text;
  /// The argument the error is about, as written ("--foo", "lsit"); empty when none.
  std::string invalid_arg;
  /// Subcommands similar to a mistyped word, best first.
  std::vector<std::string> suggested_subcommands;
  /// An option similar to a mistyped one ("--force").
  std::optional<std::string> suggested_arg;
  /// A possible value similar to a refused one.
  std::optional<std::string> suggested_value;

  /// Help displays go to standard output and end with 0; everything else goes to standard error
  /// and ends with 2.
  bool is_display() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion;
  }
  int exit_code() const { return is_display() ? 0 : 2; }
};

/// Builds an error of `kind` whose first paragraph is "error: " + `message`, followed by the
/// tips, the usage paragraph (when `usage` is not empty) and "For more information, try
/// '--help'.".
ParseError make_error(ErrorKind kind, const StyledText& message,
                      const std::vector<StyledText>& tips, const StyledText& usage);

/// Builds an error of `kind` from a plain message (the main task's own global option rules).
ParseError make_error(ErrorKind kind, const std::string& message, const StyledText& usage);

}  // namespace ovix::cli::args
