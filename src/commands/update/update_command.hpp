#pragma once

#include <chrono>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "commands/update/self_update.hpp"

namespace ovix::cli::update {

/// The limits `ovix update` runs with.
struct UpdateLimits {
  /// The downloaded program's answer to --version.
  std::chrono::milliseconds version_check{kVersionCheckLimit};
};

/// What `ovix update` runs with when the command line starts it: the defaults, unless the test
/// build of the program (tests/e2e) set others before the run.
void set_update_limits(UpdateLimits limits);
const UpdateLimits& update_limits();

/// `ovix update`: with `--skills` the companion skills of the running version only; else the
/// latest release looked up (and remembered in the state file), and unless `--check` the
/// program replaced by a newer release and its skills brought to that release.
CommandResult run_update_command(RunContext& context, const UpdateArgs& args);

}  // namespace ovix::cli::update
