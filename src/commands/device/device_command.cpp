/*
 * Picks the operation from the variant in `args.action` and passes it the selection and the
 * outcome record from the run context. The list runs straight through, while reboot and set-ip are
 * awaited, since they may wait for a device to come back.
 */
#include "commands/device/device_command.hpp"

#include "cli/target.hpp"
#include "commands/common/dispatch.hpp"
#include "commands/device/device_op.hpp"
#include "commands/device/list.hpp"

namespace ovix::cli {

asio::awaitable<CommandResult> run_device_command(const DeviceArgs& args, RunContext& context) {
  const DeviceSelection selection = selection_of(context);
  // Stays the result only when no branch below matches the action.
  CommandResult result = fail(not_built_error("device"));
  if (const auto* list = std::get_if<DeviceListArgs>(&args.action)) {
    result = run_device_list(selection, list->no_probe, *context.outcome);
  } else if (const auto* reboot = std::get_if<RebootArgs>(&args.action)) {
    result =
        co_await run_device_reboot(selection, *reboot, *context.outcome, device_op_environment());
  } else if (const auto* set_ip = std::get_if<SetIpArgs>(&args.action)) {
    result =
        co_await run_device_set_ip(selection, *set_ip, *context.outcome, device_op_environment());
  }
  co_return result;
}

}  // namespace ovix::cli
