#include "commands/common/ctrl_c_race.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "base/strand.hpp"
#include "cli/progress.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli {

namespace {

/// The stop, for a body that may change something: completes at the stop when no change had
/// begun (none begins from then on); once one has, waits until it is dropped, so that the body
/// finishes its change and reports it.
asio::awaitable<Result<void, std::error_code>> stop_unless_change_begun(
    std::function<void()> on_registered) {
  auto heard = co_await ctrl_c_listener(std::move(on_registered));
  if (!heard) co_return heard;
  if (const auto& at = test_seams().stop_heard) co_await at();
  // A body that ended since the stop was heard has decided the race: nothing more is done here.
  const asio::cancellation_state race = co_await asio::this_coro::cancellation_state;
  if (race.cancelled() != asio::cancellation_type::none || hold_off_change()) co_return heard;
  co_await wait_until_dropped();
  co_return heard;
}

asio::awaitable<CommandResult> race_ctrl_c(asio::awaitable<CommandResult> body, RunContext& context,
                                           std::function<void()> on_registered) {
  using namespace asio::experimental::awaitable_operators;
  auto listener = stop_unless_change_begun(std::move(on_registered));
  auto won = co_await (std::move(body) || std::move(listener));
  if (won.index() == 0) {
    // A body that failed once the stop had come (a wait it cut short) failed by the stop,
    // unless it had begun its change: its result then says what became of it.
    CommandResult finished = std::move(std::get<0>(won));
    if (finished || !interrupted() || change_begun()) co_return finished;
  } else if (const Result<void, std::error_code>& listened = std::get<1>(won); !listened) {
    CommandFailure failure = CommandFailure(listened.error().message());
    CommandResult refused = fail(std::move(failure).context("failed to listen for Ctrl+C"));
    co_return refused;
  }
  // Work the body left on a thread of its own may still show its progress: its line is
  // cleared as a finished one is.
  co_return ended_by_stop(context);
}

}  // namespace

CommandResult ended_by_stop(RunContext& context) {
  context.outcome->record_error_code(CliErrorCode::Interrupted);
  request_leave_quickly();
  ProgressBar::clear_all();
  return CommandResult(130u);
}

namespace {

asio::awaitable<CommandResult> race_blocking_work(std::function<CommandResult()> work,
                                                  RunContext& context,
                                                  std::function<void()> on_registered) {
  using namespace asio::experimental::awaitable_operators;
  // The work begins once its listener waits (or has heard a stop that came before): the work
  // never runs unwatched. (A listener that cannot register lets the work begin too.) A stop
  // that came before still lets it begin: it hears the stop at its first step, and before its
  // change (`begin_change`), which then does not begin.
  auto may_begin = std::make_shared<std::atomic<bool>>(false);
  const auto begin = [may_begin] {
    may_begin->store(true);
    may_begin->notify_all();
  };
  // The work's result is kept beside the job's own answer: a stop heard as the work ends cancels
  // the first receive, which may take that answer with it; the second then finds the job ended
  // and the result here.
  auto kept = std::make_shared<std::optional<CommandResult>>();
  auto job = sdk::start_blocking_job<bool>([may_begin, kept, work = std::move(work)] {
    may_begin->wait(false);
    *kept = work();
    if (const auto& ended = test_seams().blocking_work_end) ended();
    return true;
  });
  const auto result_of =
      [kept](base::channel::RecvResult<sdk::JobResult<bool>> received) -> CommandResult {
    if (received && !*received) {
      return fail(CommandFailure("the command's task failed: " + received->error()));
    }
    if (!*kept) {
      return fail(CommandFailure(std::string("the command's task ended without a result")));
    }
    return std::move(**kept);
  };
  auto finished = job.async_recv(asio::use_awaitable);
  auto listener = ctrl_c_listener([begin, on_registered = std::move(on_registered)] {
    begin();
    if (on_registered) on_registered();
  });
  auto won = co_await (std::move(finished) || std::move(listener));
  begin();
  CommandResult done;
  if (won.index() == 0) {
    done = result_of(std::move(std::get<0>(won)));
  } else {
    // The work borrows the caller's state: it is waited for to its end either way.
    const bool listened = static_cast<bool>(std::get<1>(won));
    const std::error_code refusal = listened ? std::error_code() : std::get<1>(won).error();
    done = result_of(co_await job.async_recv(asio::use_awaitable));
    if (!listened) {
      CommandResult refused =
          fail(CommandFailure(refusal.message()).context("failed to listen for Ctrl+C"));
      co_return refused;
    }
  }
  // A work that began its change has finished it (or undone it) and reported what it did: that
  // is the run's result whatever stop came meanwhile. Any other end after a stop (a step it cut
  // short, a change it did not begin) is the stop's.
  if (!interrupted() || change_begun()) co_return done;
  context.outcome->record_error_code(CliErrorCode::Interrupted);
  ProgressBar::clear_all();
  co_return CommandResult(130u);
}

}  // namespace

asio::awaitable<CommandResult> run_blocking_until_stopped(std::function<CommandResult()> work,
                                                          RunContext& context,
                                                          std::function<void()> on_registered) {
  // The job's answer and the listener's descriptor wait cancel each other: on one strand, so
  // that the loser's cancellation slot is never touched from a second thread while it runs.
  auto raced = base::run_on_own_strand(
      race_blocking_work(std::move(work), context, std::move(on_registered)));
  CommandResult result = co_await std::move(raced);
  co_return result;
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
