#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "args/command.hpp"
#include "args/error.hpp"
#include "args/matches.hpp"
#include "base/result.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/retry_command.hpp"
#include "commands/common/run_behaviour.hpp"
#include "commands/common/run_context.hpp"

namespace ovix::cli {

/// How a command's body shares the runtime with Ctrl+C and with the other tasks of the run.
enum class Runs : unsigned char {
  /// The main task answers the command before any body runs (`completions`); reaching the
  /// dispatch with it is a bug.
  BeforeDispatch,
  /// On a strand of its own (`base::run_on_own_strand`): the body races its own waits and
  /// answers Ctrl+C at them.
  OwnStrand,
  /// Raced against Ctrl+C (`run_until_ctrl_c`, which holds its own strand): Ctrl+C ends the
  /// body as interrupted once its session is released.
  UntilCtrlC,
  /// On the runtime's executor itself: the body watches for Ctrl+C on its own, and its
  /// printing may block a worker on a stalled reader while that wait must still end the run
  /// from the other worker.
  OnRuntime,
  /// A synchronous body on a thread of its own while a stop signal is listened for
  /// (`run_blocking_until_stopped`); it stops at its next step once one came, unless it has
  /// begun its change, which it finishes and reports.
  Blocking,
};

/// One top-level command, and the one place a command is listed: its word, its arguments and
/// help, the parse of its matches, the rules for its devices and selectors, the suggested retry
/// line, how its body runs, the body, and what the main task does differently for it. The
/// command line definition, the parse, the device rules, the retry line, the dispatch and the
/// run behaviour all read this one row.
struct CommandRow {
  std::string_view name;  ///< the top-level word ("device")
  /// The alternative of `RootCommand` that `parse` gives.
  std::size_t alternative;
  args::Command (*definition)();
  Result<RootCommand, args::ParseError> (*parse)(const args::Matches& matches);
  /// The records of the command's paths ("ovix device list", "ovix device reboot"), tried in
  /// order; a path none covers has no record (the group "ovix device" itself).
  std::span<const DeviceRule> device_rules;
  RetryRule retry;
  Runs runs;
  /// The body of every policy but `Blocking` and `BeforeDispatch`.
  asio::awaitable<CommandResult> (*run)(RunContext& context, const RootCommand& command) = nullptr;
  /// The body of `Blocking`.
  CommandResult (*run_blocking)(RunContext& context, const RootCommand& command) = nullptr;
  RunBehaviour behaviour{};
};

/// Every top-level command, in the order of `ovix --help` (also the order of `RootCommand`).
std::span<const CommandRow> command_table();

/// The row of the top-level word of `path` ("device" of "device list"); null when none has it.
const CommandRow* command_row_of(std::string_view path);

/// The row of the parsed command.
const CommandRow& command_row_for(const RootCommand& command);

}  // namespace ovix::cli
