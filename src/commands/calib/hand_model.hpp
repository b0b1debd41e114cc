#pragma once

// `calib hand-model`: runs the SDK's `calibrate` action on one glove for the current SDK user
// and reports it in the run's output mode.

#include <asio/awaitable.hpp>

#include "commands/cli_model.hpp"
#include "commands/run_context.hpp"

namespace ovix::cli {

/// The command (non-interactive flavour): the current user (the Default user is refused), the
/// glove of the run's selectors, the action racing Ctrl+C, the time limit and its feedback
/// queue, then one result, error or cancelled document. Returns the exit code.
asio::awaitable<CommandResult> run_hand_model_command(RunContext& context, const IkArgs& args);

}  // namespace ovix::cli
