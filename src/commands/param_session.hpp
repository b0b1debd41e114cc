#pragma once

// The frame of `get`, `set` and `resources` around their work on the device: the session of
// the run's single target under the device name "cli", the work, the release of the session on
// every path, and the failure turned into its command-line error (with the doctor hint of a
// request time-out).

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/interrupt.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "commands/command_failure.hpp"
#include "commands/run_context.hpp"
#include "output/report.hpp"

namespace ovix::cli {

/// Gives the runtime back once, so that the Ctrl+C listener started beside a command body is
/// registered before the body blocks a worker in its synchronous device calls.
inline asio::awaitable<void> yield_to_ctrl_c_listener() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

/// Runs `work(session)` in the session of the selection's target. After a Ctrl+C that came
/// while the session was being opened, the work is skipped (nothing reaches the device) and the
/// session is released at once.
template <class Work>
auto in_device_session(const DeviceSelection& selection, Work work)
    -> decltype(work(std::declval<DeviceSession&>())) {
  using Out = decltype(work(std::declval<DeviceSession&>()));
  auto session = open_session_for_target(selection, "cli");
  if (!session) return Out(fail(CommandFailure(std::move(session.error()))));
  Out result = interrupted() ? Out(fail(CommandFailure(CliError::make(CliErrorCode::Interrupted,
                                                                      "interrupted"))))
                             : work(*session);
  close_device_session(*session);
  if (result) return result;
  CliError error = classify_command_failure(result.error()).first;
  return Out(fail(CommandFailure(add_doctor_hint(std::move(error), session->target))));
}

/// The end of a reading command: its report printed in the run's mode, or nothing after a
/// Ctrl+C (the run then ends as interrupted).
template <class R>
CommandResult print_command_report(const RunContext& context, const Result<R, CommandFailure>& report) {
  if (!report) return fail(report.error());
  if (interrupted()) return 130u;
  if (auto rendered = render_report(context.mode, *report); !rendered) {
    return fail(CommandFailure(rendered.error().message));
  }
  return 0u;
}

}  // namespace ovix::cli
