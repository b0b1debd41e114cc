#pragma once

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli::user {

/// `ovix user`: one subcommand against the SDK's user registry, reported as one view or one
/// failure in the run's output mode; the exit code. Never touches a device.
unsigned run_user_command(RunContext& context, const UserArgs& args);

}  // namespace ovix::cli::user
