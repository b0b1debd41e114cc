/*
 * Puts the failure's code in the run's outcome before deciding how to show it, so a quiet failure
 * is recorded too and still gives its exit code.
 */
#include "commands/user/user_report.hpp"

#include "output/render_error.hpp"

namespace ovix::cli::user {

unsigned report_user_failure(RunContext& context, const UserFailure& failure, bool interactive,
                             bool cancel_style) {
  const CliError error = failure.cli_error();
  if (context.outcome) context.outcome->record_error(error);
  // Tested before `quiet`, so a JSON mode gets its error object even when the prompt was left.
  if (context.mode != OutputMode::Human) {
    render_error(context.mode, error);
  } else if (failure.quiet) {
    // Nothing shown: the user left the prompt.
  } else if (interactive && cancel_style && failure.kind == UserFailureKind::Cancelled) {
    outro_cancel(failure.message);
  } else {
    render_error(context.mode, error);
  }
  return exit_code_of_error(error);
}

}  // namespace ovix::cli::user
