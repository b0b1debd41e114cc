#pragma once

#include <string_view>

#include "commands/common/cli_model.hpp"

namespace ovix::cli {

/// What the main task does differently for one command (a column of the command table); the
/// usual run takes the defaults (all false).
struct RunBehaviour {
  /// A parse error is shown in the human form whatever the output mode asks (the command's
  /// product is a script, not a report).
  bool human_parse_errors = false;
  /// The run writes no operation-log lines (a stream would fill the log).
  bool skips_operation_log = false;
  /// A failure's error document goes to standard error (standard output carries the
  /// command's own stream).
  bool errors_on_stderr = false;
  /// Whether the run, with these arguments, connects to no device and takes no selector;
  /// null when it always follows its command record.
  bool (*connects_to_nothing)(const RootCommand& command) = nullptr;
};

/// The behaviour of the top-level command of the command path `path` ("sub", "device list");
/// the defaults for a path of no command.
const RunBehaviour& run_behaviour_of(std::string_view path);

}  // namespace ovix::cli
