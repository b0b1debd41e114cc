#pragma once

#include <vector>

#include "args/command.hpp"
#include "args/styled_text.hpp"

namespace ovix::cli::args {

/// The chain of commands from the root to the one a text is about.
using CommandChain = std::vector<const Command*>;

/// The usage of the last command of `chain`, as it follows "Usage: " ("ovix get [OPTIONS]
/// <PATH>").
StyledText usage_line(const CommandChain& chain);

/// The help of the last command of `chain`: description, "Usage:" line, the sections of
/// subcommands, arguments and options (with their headings), and the after-help text. `long`
/// is --help (long help texts, one option per paragraph when the command has any), otherwise -h.
/// Laid out for `width` columns (help texts wrap at blanks to fit; a column of help keeps at
/// least 20). Ends with a newline.
StyledText render_help(const CommandChain& chain, bool long_form, std::size_t width);

/// Help output is laid out for at most this many columns.
inline constexpr std::size_t kHelpWidth = 100;

/// The columns help is laid out for on a terminal `terminal_columns` wide (0: no terminal or
/// an unknown width): the terminal's width, at most `kHelpWidth`.
std::size_t help_width(unsigned terminal_columns);

}  // namespace ovix::cli::args
