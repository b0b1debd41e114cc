#pragma once

// The `doctor` branch.

#include <optional>

#include "commands/cli_model.hpp"
#include "commands/run_context.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli::doctor {

/// What the branch decides before any device is touched: `--list` prints the item list (exit
/// code 0); an item the table does not know fails with `object_not_found`. None for the runs
/// that need devices (the default checkup, a named item).
std::optional<CommandResult> run_doctor_listing(const DoctorArgs& args, OutputMode mode);

}  // namespace ovix::cli::doctor
