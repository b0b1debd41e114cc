#pragma once

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli::logs {

/// `ovix logs`: path, list, export or dump.
CommandResult run_logs_command(RunContext& context, const LogsArgs& args);

}  // namespace ovix::cli::logs
