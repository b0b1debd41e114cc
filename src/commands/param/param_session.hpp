#pragma once

// The frame of `get`, `set` and `resources` around their work on the device: the session of
// the run's single target under the device name "cli", the work, the release of the session on
// every path, and the failure turned into its command-line error (with the doctor hint of a
// request time-out).

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/run_context.hpp"
#include "output/report.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli {

/// Runs `work(session)` in the session of the selection's target, on a thread of its own (the
/// device calls are synchronous), and waits for it without holding a runtime worker. When the
/// wait is cancelled (Ctrl+C), the command stops waiting at once: the session is released
/// before the wait ends, and the device call still under way finishes on its own deadline with
/// its answer dropped. After a Ctrl+C that came while the session was being opened, the work
/// is skipped (nothing reaches the device). A work that has begun its change (`begin_change`) is
/// not cut short (`run_until_ctrl_c` waits for it): its result is returned, stopped or not. `work`
/// is moved to that thread, so it must own what it uses (the command may be gone before it
/// returns).
template <class Work>
auto in_device_session(const DeviceSelection& selection, Work work)
    -> asio::awaitable<decltype(work(std::declval<DeviceSession&>()))> {
  using Out = decltype(work(std::declval<DeviceSession&>()));
  auto release = std::make_shared<SessionRelease>(selection.sdk(), "cli");
  auto interrupted_failure = [] {
    return Out(fail(CommandFailure(CliError::make(CliErrorCode::Interrupted, "interrupted"))));
  };
  auto job = sdk::start_blocking_job<Out>(
      [selection, work = std::move(work), release, interrupted_failure]() mutable -> Out {
        auto session = open_session_for_target(selection, "cli");
        if (!session) {
          release->not_opened();
          return Out(fail(CommandFailure(std::move(session.error()))));
        }
        const bool go_on = release->opened(*session) && !interrupted();
        Out result = go_on ? work(*session) : interrupted_failure();
        release->close(*session);
        if (result) return result;
        CliError error = classify_command_failure(result.error()).first;
        return Out(fail(CommandFailure(add_doctor_hint(std::move(error), session->target))));
      });
  // Whatever ends this wait without the job's result (a cancellation, an exception, the frame
  // destroyed) releases the session first.
  struct Abandon {
    std::shared_ptr<SessionRelease> release;
    bool done = false;
    ~Abandon() {
      if (!done) release->abandon();
    }
  } abandon{release};
  auto received = co_await job.async_recv();
  // A work that began its change (a write sent) is reported as it ended, stopped or not.
  if (!received || (interrupted() && !change_begun())) {
    abandon.done = true;
    release->abandon();
    co_return interrupted_failure();
  }
  abandon.done = true;
  if (!*received) co_return Out(fail(CommandFailure(std::move(received->error()))));
  co_return std::move(**received);
}

/// The end of a reading command: its report printed in the run's mode, or nothing after a
/// Ctrl+C (the run then ends as interrupted).
template <class R>
CommandResult print_command_report(const RunContext& context,
                                   const Result<R, CommandFailure>& report) {
  if (!report) return fail(report.error());
  if (interrupted()) return 130u;
  if (auto rendered = render_report(context.mode, *report); !rendered) {
    return fail(CommandFailure(rendered.error().message));
  }
  return 0u;
}

}  // namespace ovix::cli
