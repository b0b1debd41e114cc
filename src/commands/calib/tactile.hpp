#pragma once

// `calib tactile`: the SDK's tactile calibration on one glove, its banner and progress lines on
// standard error, the key prompts unless --non-interactive, the two-stage Ctrl+C, and the
// `CalibrationReport` in the run's output mode.

#include <asio/awaitable.hpp>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli {

/// The banner printed before the calibration starts (one line each, on standard error).
std::string tactile_command_banner(const std::string& sn, const CalibrateArgs& args);

/// Run after the session is closed: the user's cancellation prints "tactile calibration
/// cancelled" on standard error, records `interrupted` and gives exit code 130; any other
/// failure passes on; success gives 0.
CommandResult finish_tactile_command(Result<void, CommandFailure> result, RunContext& context);

/// The command. Returns the exit code, or the failure the main task renders.
asio::awaitable<CommandResult> run_tactile_command(RunContext& context, const CalibrateArgs& args);

}  // namespace ovix::cli
