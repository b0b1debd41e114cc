#pragma once

// The parameter and topic commands: `get`, `set`, `resources` and `sub`.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/run_context.hpp"
#include "commands/param/param_reports.hpp"

namespace ovix::sdk {
class OvixDevice;
}

namespace ovix::cli {

/// `get PATH`: the value of one parameter of the run's single target, as a `GetReport`.
asio::awaitable<CommandResult> run_get_command(RunContext& context, const GetArgs& args);
/// `set PATH VALUE`: writes one parameter; prints nothing on success but, after a write of
/// "ip_address" or "data_port", the reboot notice on standard error.
asio::awaitable<CommandResult> run_set_command(RunContext& context, const SetArgs& args);
/// `resources`: the target's parameters and topics.
asio::awaitable<CommandResult> run_resources_command(RunContext& context);
/// `sub TOPIC [--count N]`: every message of one topic until the count, Ctrl+C (exit code 130,
/// `interrupted` recorded), a silent device or a failing stream.
asio::awaitable<CommandResult> run_sub_command(RunContext& context, const SubArgs& args);

/// The read of `get` on an open session: the path checks, the access check, then the typed
/// read of a virtual parameter or the raw read of a device resource decoded by its schema id.
Result<GetReport, CommandFailure> get_param_value(const sdk::OvixDevice& device,
                                                  std::string_view path);

/// The write of `set` on an open session. `selector_hint` names the target in the
/// verification command of an uncertain write ("--sn {serial}" when none).
Result<void, CommandFailure> set_parameter(const sdk::OvixDevice& device, std::string_view path,
                                           std::string_view value_text,
                                           std::optional<std::string> selector_hint);

}  // namespace ovix::cli
