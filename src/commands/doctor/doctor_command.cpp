#include "commands/doctor/doctor_command.hpp"

#include "commands/doctor/items.hpp"
#include "output/cli_error.hpp"
#include "output/report.hpp"

namespace ovix::cli::doctor {

std::optional<CommandResult> run_doctor_listing(const DoctorArgs& args, OutputMode mode) {
  if (args.list) {
    if (auto printed = render_report(mode, doctor_item_list()); !printed) {
      return CommandResult(fail(CommandFailure(printed.error().message)));
    }
    return CommandResult(0u);
  }
  if (args.item && *args.item != "default" && !find_doctor_item(*args.item)) {
    return CommandResult(fail(CliError::make(
        CliErrorCode::ObjectNotFound,
        "unknown item '" + *args.item + "'; run `ovix doctor --list` to see available items")));
  }
  return std::nullopt;
}

}  // namespace ovix::cli::doctor
