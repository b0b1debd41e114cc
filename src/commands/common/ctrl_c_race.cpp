#include "commands/common/ctrl_c_race.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "app/interrupt.hpp"
#include "base/strand.hpp"
#include "cli/progress.hpp"

namespace ovix::cli {

namespace {

asio::awaitable<CommandResult> race_ctrl_c(asio::awaitable<CommandResult> body, RunContext& context,
                                           std::function<void()> on_registered) {
  using namespace asio::experimental::awaitable_operators;
  auto listener = ctrl_c_listener(std::move(on_registered));
  auto won = co_await (std::move(body) || std::move(listener));
  if (won.index() == 0) {
    CommandResult finished = std::move(std::get<0>(won));
    co_return finished;
  }
  const Result<void, std::error_code>& listened = std::get<1>(won);
  if (!listened) {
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

asio::awaitable<CommandResult> run_until_ctrl_c(asio::awaitable<CommandResult> body,
                                                RunContext& context,
                                                std::function<void()> on_registered) {
  auto raced =
      base::run_on_own_strand(race_ctrl_c(std::move(body), context, std::move(on_registered)));
  CommandResult result = co_await std::move(raced);
  co_return result;
}

}  // namespace ovix::cli
