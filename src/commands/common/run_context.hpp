#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/device_kind.hpp"
#include "output/cli_error.hpp"
#include "output/operation_log.hpp"
#include "output/output_mode.hpp"

namespace ovix::cli {

/// The selectors of the run after the main task's checks. At most one of the groups `sn`,
/// `address`, and `handedness`/`device_type` is set; with none the command scans.
struct RunTarget {
  std::vector<std::string> sn;  ///< trimmed, distinct, within the command's limit
  std::optional<HandSide> handedness;
  std::optional<DeviceKind> device_type;  ///< a kind the command applies to
  std::optional<std::string> address;     ///< canonical "A.B.C.D:PORT"
  /// The given --timeout, else the command's default; none when the command takes none.
  std::optional<std::chrono::nanoseconds> timeout;
  /// True when `timeout` came from --timeout rather than the command's default.
  bool timeout_given = false;
};

/// What every command branch receives from the main task.
struct RunContext {
  RunTarget target;
  /// The run's record for the operation log: the device worked on, the operation and its
  /// result, the error code reported in the command's own output. Shared with the command's tasks.
  std::shared_ptr<OperationContext> outcome;
  const CommandSpec* spec = nullptr;  ///< null for commands without a record
  OutputMode mode = OutputMode::Human;
  /// The run's raw arguments, program name first (for suggested command lines).
  std::vector<std::string> argv;
};

/// A branch's result: its exit code (0 on success; 130 after an interruption it recorded), or
/// the failure the main task classifies and renders once.
using CommandResult = Result<unsigned, CommandFailure>;

}  // namespace ovix::cli
