#include "commands/common/dispatch.hpp"

#include <functional>
#include <utility>

#include "app/change_gate.hpp"
#include "base/crash.hpp"
#include "base/strand.hpp"
#include "commands/common/command_table.hpp"
#include "commands/common/ctrl_c_race.hpp"

namespace ovix::cli {

CliError not_built_error(const std::string& path) {
  return CliError::make(CliErrorCode::SdkError, "'ovix " + path + "' is not built in this version");
}

asio::awaitable<CommandResult> dispatch(const RootCommand& command, const std::string& path,
                                        RunContext& context) {
  const CommandRow& row = command_row_for(command);
  reset_change_gate();
  if (row.runs == Runs::BeforeDispatch) {
    base::crash("internal error: entered unreachable code: already handled earlier");
  }
  if (row.runs == Runs::Blocking && row.run_blocking != nullptr) {
    std::function<CommandResult()> work = [&context, &command, body = row.run_blocking] {
      return body(context, command);
    };
    CommandResult result = co_await run_blocking_until_stopped(std::move(work), context);
    co_return result;
  }
  if (row.runs != Runs::Blocking && row.run != nullptr) {
    // The policy wraps the body; each wrapper is named before it is awaited (GCC 12 destroys
    // temporaries of a co_await expression twice).
    asio::awaitable<CommandResult> body = row.run(context, command);
    if (row.runs == Runs::OwnStrand) body = base::run_on_own_strand(std::move(body));
    if (row.runs == Runs::UntilCtrlC) body = run_until_ctrl_c(std::move(body), context);
    CommandResult result = co_await std::move(body);
    co_return result;
  }
  // A row without the body its policy runs. Named, not a temporary in the co_return: GCC 12
  // destroys such a converted temporary twice.
  CommandResult result = fail(not_built_error(path));
  co_return result;
}

}  // namespace ovix::cli
