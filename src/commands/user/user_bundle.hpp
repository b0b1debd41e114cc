#pragma once

// `ovix user export` and `ovix user import`: the current user's calibration data into a
// bundle, and a bundle into a new user (never over an existing one, never switching the
// current user).

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "commands/user/user_failure.hpp"
#include "sdk/error.hpp"

namespace ovix::cli::user {

unsigned run_user_export(RunContext& context, const UserExportArgs& args, bool interactive);
unsigned run_user_import(RunContext& context, const UserImportArgs& args, bool interactive);

/// The failure of a bundle check: a missing path `object_not_found`, invalid data and the
/// staged-content faults `invalid_input_file` (the SDK message alone), the rest the SDK's.
UserFailure classify_import_failure(const sdk::SdkError& error);

}  // namespace ovix::cli::user
