#pragma once

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli::update {

/// `ovix update`: with `--skills` the companion skills of the running version only; else the
/// latest release looked up (and remembered in the state file), and unless `--check` the
/// program replaced by a newer release and its skills brought to that release.
CommandResult run_update_command(RunContext& context, const UpdateArgs& args);

}  // namespace ovix::cli::update
