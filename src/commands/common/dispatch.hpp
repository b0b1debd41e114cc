#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli {

/// Runs the parsed command's branch. `path` is the matched command path ("device list").
asio::awaitable<CommandResult> dispatch(const RootCommand& command, const std::string& path,
                                        RunContext& context);

/// The failure of a command whose body this build does not contain: "'ovix <path>' is not
/// built in this version" (`sdk_error`, exit code 1).
CliError not_built_error(const std::string& path);

}  // namespace ovix::cli
