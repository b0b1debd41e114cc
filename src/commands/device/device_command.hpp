#pragma once

#include <asio/awaitable.hpp>

#include "commands/cli_model.hpp"
#include "commands/run_context.hpp"

namespace ovix::cli {

/// `device list`, `device reboot` and `device set-ip`.
asio::awaitable<CommandResult> run_device_command(const DeviceArgs& args, RunContext& context);

}  // namespace ovix::cli
