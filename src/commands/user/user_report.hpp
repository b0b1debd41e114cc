#pragma once

// How `ovix user` reports: one view (a note and the closing line on a terminal, else the view
// on standard output in the run's mode) or one failure.

#include <string_view>

#include "cli/prompt.hpp"
#include "commands/common/run_context.hpp"
#include "commands/user/user_failure.hpp"
#include "commands/user/user_prompts.hpp"
#include "output/report.hpp"

namespace ovix::cli::user {

/// Renders `failure` once and gives its exit code: the error object in JSON modes; in human
/// mode nothing for a quiet failure, the cancel line for a kind 8 failure when `interactive`
/// and `cancel_style`, else the error. The code is recorded in the run's outcome.
unsigned report_user_failure(RunContext& context, const UserFailure& failure, bool interactive,
                             bool cancel_style);

/// Shows `view`: on a terminal its human text (outside texts in it already made visible, its
/// styles kept) in a note titled `title`, then "✔ <completion>";
/// else the view on standard output. 0, or the exit code of a failed serialization.
template <class View>
unsigned report_user_view(RunContext& context, const View& view, bool interactive,
                          std::string_view title, std::string_view completion) {
  if (interactive) {
    note_styled(title, human_text(view));
    show_success_outro(completion);
    return 0;
  }
  if (auto shown = render_report(context.mode, view); !shown) {
    return report_user_failure(
        context, UserFailure::make(UserFailureKind::Io, shown.error().message), interactive, false);
  }
  return 0;
}

}  // namespace ovix::cli::user
