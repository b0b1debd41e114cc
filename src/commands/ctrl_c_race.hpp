#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "commands/run_context.hpp"

namespace ovix::cli {

/// Runs a device command's `body` beside a Ctrl+C listener, as the top-level dispatch does:
/// - the body finishes first: its result;
/// - Ctrl+C first: the body is cancelled (its pending waits end and its frame is destroyed),
///   `interrupted` is recorded in the run's outcome, the process is asked to leave quickly (a
///   session clean-up still running on a blocking worker gets one second at shut-down), and
///   the result is exit code 130;
/// - the listener cannot register: the failure "failed to listen for Ctrl+C" with the
///   registration error as its cause, and the command does not run on.
/// `on_registered` runs once Ctrl+C is caught (tests use it).
asio::awaitable<CommandResult> run_until_ctrl_c(asio::awaitable<CommandResult> body,
                                                RunContext& context,
                                                std::function<void()> on_registered = {});

}  // namespace ovix::cli
