#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ovix::cli {

/// A failure of the main task's own output (the version report, the root help), reported by the
/// process entry as "error:" with exit code 1.
struct TaskFailure {
  std::string message;
};

/// Runs one command line to its end, in order: compatibility rewrite, parse and the global
/// option rules, output mode, --version, root help, completions, root selector checks, file
/// logging, the operation log's "started" line, dispatch, the one rendering of a failure, the
/// "finished" line. Yields the exit code. `raw_args` are the process arguments, program first.
asio::awaitable<Result<unsigned, TaskFailure>> run_cli(std::vector<std::string> raw_args);

}  // namespace ovix::cli
