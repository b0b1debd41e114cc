#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "commands/common/run_context.hpp"

namespace ovix::cli {

/// Runs before a command's dispatch with the run's context; a result ends the run with it, none
/// lets the command run. The program that users build sets none; the test build of the program
/// (tests/e2e) sets one to reach the crash handler and the Ctrl+C path.
using CommandHook = asio::awaitable<std::optional<CommandResult>> (*)(RunContext& context);

/// Sets the hook that every later `run_cli` consults. Call before the run starts.
void set_command_hook(CommandHook hook) noexcept;

}  // namespace ovix::cli
