#include "commands/upgrade/firmware_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/interrupt.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "client/stop_deadline.hpp"
#include "core/compact/compact.hpp"
#include "output/operation_log.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::cli {

void write_text_if_present(base::json::Writer& writer, std::string_view key,
                           const std::optional<std::string>& value) {
  if (!value) return;
  writer.key(key);
  writer.string(*value);
}

std::string text_or_dash(const std::optional<std::string>& value) {
  return value ? *value : std::string("-");
}

std::string seconds_or_dash(const std::optional<std::uint64_t>& seconds) {
  return seconds ? fmt::format("{}s", *seconds) : std::string("-");
}

std::string version_cell(const std::optional<std::string>& version,
                         const std::optional<std::string>& commit) {
  if (!version) return "-";
  if (commit && !commit->empty()) return fmt::format("{} ({})", *version, *commit);
  return *version;
}

std::optional<std::uint8_t> progress_byte(const sdk::FeedbackEvent& event, std::string_view key) {
  const auto* value = event.find(key);
  if (!value) return std::nullopt;
  if (auto byte = core::compact_decode<std::uint8_t>(value->bytes)) return *byte;
  if (auto wide = core::compact_decode<std::uint32_t>(value->bytes)) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(*wide, 255));
  }
  return std::nullopt;
}

bool ActionState::done() const { return state.load() == static_cast<int>(sdk::UpgradeState::Done); }

bool ActionState::image_taken() const {
  const int now = state.load();
  if (now == static_cast<int>(sdk::UpgradeState::Transferring))
    return percent.load() >= sdk::phase_start_percent(sdk::UpgradePhase::WaitingDevice);
  return now >= static_cast<int>(sdk::UpgradeState::WaitingForReboot);
}

sdk::ProgressCallback noting_state(sdk::ProgressCallback inner,
                                   std::shared_ptr<ActionState> state) {
  return [inner = std::move(inner), state = std::move(state)](const sdk::FeedbackEvent& e) {
    const auto reported = progress_byte(e, "state");
    const auto percent = progress_byte(e, "percent");
    if (reported) state->percent.store(percent ? *percent : -1);
    if (reported) state->state.store(*reported);
    if (inner) inner(e);
  };
}

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

/// Completes at `deadline` (false) or at the process's stop (true); at a stop that finds the
/// action done, only once the stop's cleanup bound has passed.
asio::awaitable<bool> stop_or_deadline(std::chrono::steady_clock::time_point deadline,
                                       std::shared_ptr<const ActionState> state) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto listen = ctrl_c_listener();
  auto race = std::move(listen) || timer.async_wait(kNoThrow);
  auto woke = co_await std::move(race);
  if (woke.index() == 1) co_return false;
  if (!std::get<0>(woke)) {
    (void)co_await timer.async_wait(kNoThrow);
    co_return false;
  }
  if (state->done()) {
    timer.expires_at(
        client::bounded_by_stop(std::chrono::steady_clock::now() + client::kStopCleanupLimit));
    (void)co_await timer.async_wait(kNoThrow);
  }
  co_return true;
}

}  // namespace

asio::awaitable<FirmwareActionEnd> firmware_action_until_stopped(
    asio::awaitable<FirmwareActionResult> action, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<const ActionState> state) {
  using namespace asio::experimental::awaitable_operators;
  auto stop = stop_or_deadline(deadline, std::move(state));
  auto race = std::move(action) || std::move(stop);
  auto ended = co_await std::move(race);
  FirmwareActionEnd end;
  if (ended.index() == 0) {
    end.result = std::move(std::get<0>(ended));
    end.stopped = interrupted();
  } else {
    end.stopped = std::get<1>(ended);
  }
  co_return end;
}

CommandResult ended_by_stop(RunContext& context) {
  context.outcome->record_error_code(CliErrorCode::Interrupted);
  request_leave_quickly();
  ProgressBar::clear_all();
  return CommandResult(130u);
}

void release_restarted_device(const DeviceSelection& selection, DeviceSession& session) {
  close_device_session(session);
  (void)selection.sdk().disconnect(session.name);
}

}  // namespace ovix::cli
