#pragma once

#include <chrono>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "commands/update/self_update.hpp"

namespace ovix::cli::update {

/// How long `ovix update` waits for the downloaded program's answer to --version:
/// `kVersionCheckLimit`, unless the test build of the program set another
/// (`TestSeams::version_check`).
std::chrono::milliseconds version_check_limit();

/// `ovix update`: with `--skills` the companion skills of the running version only; else the
/// latest release looked up (and remembered in the state file), and unless `--check` the
/// program replaced by a newer release and its skills brought to that release.
CommandResult run_update_command(RunContext& context, const UpdateArgs& args);

}  // namespace ovix::cli::update
