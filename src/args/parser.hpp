#pragma once

#include <string>
#include <vector>

#include "args/command.hpp"
#include "args/error.hpp"
#include "args/help.hpp"
#include "args/matches.hpp"
#include "base/result.hpp"

namespace ovix::cli::args {

/// Matches `argv` (the program name first) against the finished command tree `root`
/// (`finalize_tree` applied). A help request, and a command with `arg_required_else_help` given
/// nothing after its word, come back as the display kinds of `ParseError`, their help laid out
/// for `help_width` columns.
Result<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& argv,
                                  std::size_t help_width = kHelpWidth);

/// Whether `text` reads as a negative decimal number ("-5", "-0.5", "-1e3").
bool looks_like_negative_number(std::string_view text) noexcept;

}  // namespace ovix::cli::args
