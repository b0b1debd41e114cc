#pragma once
// A child of the update (the new program's version check, the skills installer): started from
// an absolute path with a given environment in a process group of its own, standard input
// from /dev/null, its output captured, polled until it exits or a deadline passes; at the
// deadline, or when something it started still holds its output open, the whole group is
// killed. A wait never exceeds the deadlines given.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ovix::cli::update {

using ChildClock = std::chrono::steady_clock;

struct ChildSpec {
  std::string program;  ///< absolute path
  std::vector<std::string> args;
  std::vector<std::string> env;  ///< "NAME=value", the whole environment
  bool capture_stdout = false;   ///< else standard output goes to /dev/null
  /// Most bytes kept of each captured stream: the first of standard output, the last of
  /// standard error.
  std::size_t stdout_cap = 1u << 20;
  std::size_t stderr_cap = 65536;
};

struct ChildOutcome {
  /// The wait status when the child exited before the deadline.
  std::optional<int> status;
  std::string out;
  std::string err;  ///< the tail of standard error
  /// Whether standard error reached its end (no descendant kept it open).
  bool err_closed = false;
  /// What went wrong while killing and reaping; empty when nothing did.
  std::vector<std::string> cleanup_errors;
  /// The command was stopped (`interrupted()`) while the child ran: it was ended as at the
  /// deadline, at once.
  bool stopped = false;
};

/// Runs `spec` until `deadline`. After the child exits, its standard error is read for at most
/// `grace` more; still open then, the group is killed and it is read for one more `grace`.
/// At the deadline, or once the command is stopped, the group is killed and reaped within
/// `grace`. Fails only when the child cannot be started (the error's text).
Result<ChildOutcome, std::string> run_child(
    const ChildSpec& spec, ChildClock::time_point deadline,
    std::chrono::milliseconds grace = std::chrono::seconds(3));

/// This process's environment without `drop` (variable names), then `add` ("NAME=value").
std::vector<std::string> environment_without(const std::vector<std::string>& drop,
                                             const std::vector<std::string>& add = {});

/// A wait status as a person reads it: "exit status: 1", "signal: 9".
std::string describe_wait_status(int status);

}  // namespace ovix::cli::update
