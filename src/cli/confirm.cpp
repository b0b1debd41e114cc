/*
 * Turns one line of input into a go-ahead or an error, in three layers: the question itself, the
 * rule that a no is an error, and the lines printed ahead of both.
 */
#include "cli/confirm.hpp"

#include "cli/prompt.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

Result<bool, CliError> ask_to_proceed(int input_fd) {
  auto answer = read_yes_no_line("proceed? [y/N] ", input_fd);
  if (!answer) {
    // A stop at the question ends the command as its stop: it closes what it holds.
    if (answer.error().kind == PromptFailure::Kind::Interrupted) {
      return fail(CliError::make(CliErrorCode::Interrupted, "interrupted"));
    }
    return fail(
        CliError::make(CliErrorCode::SdkError, "confirmation failed: " + answer.error().text));
  }
  return *answer;
}

// A failed question passes its own error through, while a readable no becomes
// `OperationCancelled`, so a caller can tell a refusal from a stop or a failed read.
Result<void, CliError> proceed_or_abort(int input_fd) {
  auto answer = ask_to_proceed(input_fd);
  if (!answer) return fail(std::move(answer.error()));
  if (!*answer) return fail(CliError::make(CliErrorCode::OperationCancelled, "aborted"));
  return {};
}

Result<void, CliError> confirm_lines(const std::vector<std::string>& lines, int input_fd) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  text += "\n";
  write_to(Stream::Stderr, text);
  return proceed_or_abort(input_fd);
}

}  // namespace ovix::cli
