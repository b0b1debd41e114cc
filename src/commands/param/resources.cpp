/*
 * Lists the resources of the selected device: the report is built from its serial number and
 * listing inside a device session, and that report, or the failure in its place, is then printed
 * as the command's result.
 */
#include "commands/param/param_commands.hpp"
#include "commands/param/param_device.hpp"
#include "commands/param/param_session.hpp"
#include "output/report.hpp"

namespace ovix::cli {

asio::awaitable<CommandResult> run_resources_command(RunContext& context) {
  const DeviceSelection selection = selection_of(context);
  auto work = [](DeviceSession& session) {
    return Result<ResourceListReport, CommandFailure>(
        build_resource_list(session.device.serial_number(), listed_resources(session.device)));
  };
  auto waiting = in_device_session(selection, std::move(work));
  auto report = co_await std::move(waiting);
  CommandResult result = print_command_report(context, report);
  co_return result;
}

}  // namespace ovix::cli
