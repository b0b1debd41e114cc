#pragma once

// The "proceed? [y/N]" confirmation of the commands that change a device or its firmware:
// the question on standard error, answered by one line of input (no raw mode, so a pipe or a
// script answers it as a person does). One home for its texts and the failures it ends in.

#include <unistd.h>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "output/cli_error.hpp"

namespace ovix::cli {

/// Writes "proceed? [y/N] " on standard error and reads one line from `input_fd`: "y" or "yes"
/// (trimmed, any case) is true, anything else, end of input included, false. The process's
/// stop while it waits is `interrupted`; a failed read is `sdk_error` "confirmation failed:
/// <reason>".
Result<bool, CliError> ask_to_proceed(int input_fd = STDIN_FILENO);

/// `ask_to_proceed`, where any answer but yes ends the command: `operation_cancelled`
/// "aborted".
Result<void, CliError> proceed_or_abort(int input_fd = STDIN_FILENO);

/// Writes `lines`, each on a line of its own, and a blank line on standard error, then
/// `proceed_or_abort`.
Result<void, CliError> confirm_lines(const std::vector<std::string>& lines,
                                     int input_fd = STDIN_FILENO);

}  // namespace ovix::cli
