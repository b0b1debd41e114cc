#pragma once

#include "commands/cli_model.hpp"
#include "commands/run_context.hpp"

namespace ovix::cli::logs {

/// `ovix logs`: path, list, export or dump.
CommandResult run_logs_command(RunContext& context, const LogsArgs& args);

}  // namespace ovix::cli::logs
