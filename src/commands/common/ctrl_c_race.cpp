#include "commands/common/ctrl_c_race.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <memory>

#include "app/interrupt.hpp"
#include "base/strand.hpp"
#include "cli/progress.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli {

namespace {

asio::awaitable<CommandResult> race_ctrl_c(asio::awaitable<CommandResult> body, RunContext& context,
                                           std::function<void()> on_registered) {
  using namespace asio::experimental::awaitable_operators;
  auto listener = ctrl_c_listener(std::move(on_registered));
  auto won = co_await (std::move(body) || std::move(listener));
  if (won.index() == 0) {
    // A body that failed once the stop had come (a wait it cut short) failed by the stop.
    CommandResult finished = std::move(std::get<0>(won));
    if (finished || !interrupted()) co_return finished;
  } else if (const Result<void, std::error_code>& listened = std::get<1>(won); !listened) {
    CommandFailure failure = CommandFailure(listened.error().message());
    CommandResult refused = fail(std::move(failure).context("failed to listen for Ctrl+C"));
    co_return refused;
  }
  context.outcome->record_error_code(CliErrorCode::Interrupted);
  request_leave_quickly();
  // Work the body left on a thread of its own may still show its progress: its line is
  // cleared as a finished one is.
  ProgressBar::clear_all();
  co_return CommandResult(130u);
}

}  // namespace

asio::awaitable<CommandResult> run_blocking_until_stopped(std::function<CommandResult()> work,
                                                          RunContext& context,
                                                          std::function<void()> on_registered) {
  using namespace asio::experimental::awaitable_operators;
  // The work begins once its listener waits (or has heard a stop that came before): the work
  // never runs unwatched. (A listener that cannot register lets the work begin too.)
  auto may_begin = std::make_shared<std::atomic<bool>>(false);
  const auto begin = [may_begin] {
    may_begin->store(true);
    may_begin->notify_all();
  };
  auto job = sdk::start_blocking_job<CommandResult>([may_begin, work = std::move(work)] {
    may_begin->wait(false);
    return work();
  });
  const auto result_of =
      [](base::channel::RecvResult<sdk::JobResult<CommandResult>> received) -> CommandResult {
    if (!received)
      return fail(CommandFailure(std::string("the command's task ended without a result")));
    if (!*received) return fail(CommandFailure("the command's task failed: " + received->error()));
    return std::move(**received);
  };
  auto finished = job.async_recv(asio::use_awaitable);
  auto listener = ctrl_c_listener([begin, on_registered = std::move(on_registered)] {
    begin();
    if (on_registered) on_registered();
  });
  auto won = co_await (std::move(finished) || std::move(listener));
  begin();
  // The work may see the stop and end before its listener is heard: the stop still ends the
  // run, whatever the work returned.
  if (won.index() == 0 && !interrupted()) {
    CommandResult done = result_of(std::move(std::get<0>(won)));
    co_return done;
  }
  if (won.index() == 0) {
    (void)result_of(std::move(std::get<0>(won)));
    context.outcome->record_error_code(CliErrorCode::Interrupted);
    ProgressBar::clear_all();
    co_return CommandResult(130u);
  }
  const bool listened = static_cast<bool>(std::get<1>(won));
  const std::error_code refusal = listened ? std::error_code() : std::get<1>(won).error();
  // The work borrows the caller's state: it is waited for to its end either way.
  CommandResult done = result_of(co_await job.async_recv(asio::use_awaitable));
  if (!listened) {
    CommandResult refused =
        fail(CommandFailure(refusal.message()).context("failed to listen for Ctrl+C"));
    co_return refused;
  }
  context.outcome->record_error_code(CliErrorCode::Interrupted);
  ProgressBar::clear_all();
  co_return CommandResult(130u);
}

asio::awaitable<CommandResult> run_until_ctrl_c(asio::awaitable<CommandResult> body,
                                                RunContext& context,
                                                std::function<void()> on_registered) {
  auto raced =
      base::run_on_own_strand(race_ctrl_c(std::move(body), context, std::move(on_registered)));
  CommandResult result = co_await std::move(raced);
  co_return result;
}

}  // namespace ovix::cli
