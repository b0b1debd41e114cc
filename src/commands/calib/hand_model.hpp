#pragma once

// `calib hand-model`: runs the SDK's `calibrate` action on one glove for an SDK user and
// reports it in the run's output mode: with prompts on a terminal (the user menu, the glove's
// choice, the overwrite question, the live guide, the menu after a calibration), otherwise
// for the current user and the glove of the run's selectors.

#include <asio/awaitable.hpp>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli {

/// The command: the user (the Default user is refused), the glove's session, the action
/// racing Ctrl+C, the time limit and its feedback, then the result, error or cancellation in
/// the run's form. Returns the exit code.
asio::awaitable<CommandResult> run_hand_model_command(RunContext& context, const IkArgs& args);

}  // namespace ovix::cli
