#pragma once

// Synchronous work that a command waits for unless Ctrl+C comes first: the work runs on a
// thread of its own while the calling thread listens for Ctrl+C on a runtime of its own, so
// the wait works on any thread, a runtime worker included, and needs no listener of the
// command.

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "base/result.hpp"
#include "cli/progress.hpp"
#include "cli/target.hpp"
#include "output/cli_error.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli {

namespace unless_interrupted_detail {

/// What the wait for a job saw first. The work's result is kept beside the job's own answer: a
/// stop heard as the work ends cancels the first receive, which may take that answer with it.
template <class T>
struct JobWait {
  std::shared_ptr<std::optional<T>> kept = std::make_shared<std::optional<T>>();
  std::optional<sdk::JobResult<T>> finished;  ///< the job's result, when it came first
  bool ctrl_c = false;
};

template <class T>
asio::awaitable<void> await_job_or_ctrl_c(base::channel::OneshotReceiver<sdk::JobResult<bool>>& job,
                                          JobWait<T>& out, bool finishes_change) {
  using namespace asio::experimental::awaitable_operators;
  auto take = [&out](base::channel::RecvResult<sdk::JobResult<bool>> received) {
    if (received && !*received) {
      out.finished.emplace(fail(std::move(received->error())));
    } else if (*out.kept) {
      out.finished.emplace(std::move(**out.kept));
    } else {
      out.finished.emplace(fail(std::string("the task ended without a result")));
    }
  };
  auto received = job.async_recv(asio::use_awaitable);
  auto listener = ctrl_c_listener();
  // On the io_context of `run_unless_interrupted`, run by its calling thread alone.
  auto first = co_await (std::move(received) || std::move(listener));
  if (first.index() == 0) {
    // The test build lands a stop here: one that cut the step's wait short and made it end
    // first, before the wait heard the stop itself.
    if (const auto& seam = test_seams().step_end) seam();
    // A stop heard by now is the step's end even though the step ended first: a stopping
    // process gives up the waits of its connects, probes and searches, which then end as
    // "timed out" or "nothing found" before the listener wakes. Unless the step has begun the
    // command's change, its result is dropped: the stop is never reported as a device fault.
    if (interrupted() && (!finishes_change || hold_off_change())) {
      out.ctrl_c = true;
      co_return;
    }
    take(std::move(std::get<0>(first)));
    co_return;
  }
  // A step that has begun the command's change is waited for to its end: it finishes it.
  if (std::get<1>(first) && (!finishes_change || hold_off_change())) {
    out.ctrl_c = true;
    co_return;
  }
  // Ctrl+C cannot be heard, or the change has begun: the job is simply waited for.
  auto again = co_await job.async_recv(asio::use_awaitable);
  take(std::move(again));
}

}  // namespace unless_interrupted_detail

/// Runs `work` on a thread of its own while the calling thread waits for it or for Ctrl+C:
/// none when Ctrl+C came first (the work then runs on by itself, its result dropped, and every
/// progress drawing still shown is cleared for good), had come already (the work is not
/// started), or came before the work's end was taken (its result dropped: whatever the work
/// reports, a wait it gave up at the stop included, the stop ended it); otherwise the work's
/// result, or the text of the exception that ended it. `work` must own what it uses.
/// With `finishes_change`, the work may begin the command's change (`begin_change`): once it
/// has (or had before), a stop no longer ends the wait, and the work runs and is waited for.
template <class T>
std::optional<sdk::JobResult<T>> run_unless_interrupted(std::function<T()> work,
                                                        bool finishes_change = false) {
  using namespace unless_interrupted_detail;
  if (interrupted() && !(finishes_change && change_begun())) return std::nullopt;
  JobWait<T> waited;
  auto job = sdk::start_blocking_job<bool>([kept = waited.kept, work = std::move(work)] {
    *kept = work();
    return true;
  });
  {
    asio::io_context context(1);
    asio::co_spawn(context, await_job_or_ctrl_c<T>(job, waited, finishes_change),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    context.run();
  }
  if (waited.ctrl_c) {
    // The work may still show its progress: its line is cleared as a finished one is.
    ProgressBar::clear_all();
    return std::nullopt;
  }
  return std::move(waited.finished);
}

/// A command's step run as `run_unless_interrupted` runs it, its other ends as the command's
/// errors: Ctrl+C first (or before), `interrupted_connect_error`; a step that threw, an
/// internal error "{step} task panicked: {what it threw}". Otherwise the step's own result.
template <class T>
Result<T, CliError> run_step_unless_interrupted(std::string_view step, std::function<T()> work,
                                                bool finishes_change = false) {
  auto done = run_unless_interrupted(std::move(work), finishes_change);
  if (!done) return fail(interrupted_connect_error());
  if (!*done) {
    return fail(CliError::make(CliErrorCode::InternalError,
                               std::string(step) + " task panicked: " + done->error()));
  }
  return std::move(**done);
}

}  // namespace ovix::cli
