#pragma once

#include <asio/awaitable.hpp>

#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli {

/// `device list`, `device reboot` and `device set-ip`.
asio::awaitable<CommandResult> run_device_command(const DeviceArgs& args, RunContext& context);

}  // namespace ovix::cli
