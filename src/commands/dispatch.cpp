#include "commands/dispatch.hpp"

#include <type_traits>

#include "base/crash.hpp"
#include "commands/device/device_command.hpp"

namespace ovix::cli {

CliError not_built_error(const std::string& path) {
  return CliError::make(CliErrorCode::SdkError, "'ovix " + path + "' is not built in this version");
}

asio::awaitable<CommandResult> dispatch(const RootCommand& command, const std::string& path,
                                        RunContext& context) {
  (void)context;
  // Every branch of the command table; the bodies come with their own commands.
  if (std::holds_alternative<CompletionsArgs>(command)) {
    base::crash("internal error: entered unreachable code: already handled earlier");
  }
  if (const auto* device = std::get_if<DeviceArgs>(&command)) {
    CommandResult result = co_await run_device_command(*device, context);
    co_return result;
  }
  // Named, not a temporary in the co_return: GCC 12 destroys such a converted temporary twice.
  CommandResult result = fail(not_built_error(path));
  co_return result;
}

}  // namespace ovix::cli
