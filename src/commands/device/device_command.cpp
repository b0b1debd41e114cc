#include "commands/device/device_command.hpp"

#include "cli/target.hpp"
#include "commands/device/list.hpp"
#include "commands/dispatch.hpp"

namespace ovix::cli {

asio::awaitable<CommandResult> run_device_command(const DeviceArgs& args, RunContext& context) {
  const DeviceSelection selection = selection_of(context);
  CommandResult result = fail(not_built_error("device"));
  if (const auto* list = std::get_if<DeviceListArgs>(&args.action)) {
    result = run_device_list(selection, list->no_probe, *context.outcome);
  } else if (std::holds_alternative<RebootArgs>(args.action)) {
    result = fail(CommandFailure(not_built_error("device reboot")));
  } else if (std::holds_alternative<SetIpArgs>(args.action)) {
    result = fail(CommandFailure(not_built_error("device set-ip")));
  }
  co_return result;
}

}  // namespace ovix::cli
