#pragma once

#include <string>
#include <vector>

namespace ovix::cli {

/// Installs the crash report in front of the process's crash handling: an invariant broken
/// anywhere (`ovix::base::crash`) or an exception that escapes every handler prints the crash
/// line, then the `internal_error` report "the CLI crashed; this is a bug" (hint "ovix logs
/// export") in the output mode that `raw_args` name, flushes the SDK log and ends the process
/// with exit code 70. `raw_args` are kept for the crash, since the parse may not exist yet.
void install_crash_report(std::vector<std::string> raw_args);

}  // namespace ovix::cli
