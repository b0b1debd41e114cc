#include "commands/upgrade/firmware_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/interrupt.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "client/stop_deadline.hpp"
#include "core/compact/compact.hpp"
#include "output/operation_log.hpp"
#include "output/stream.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/upgrade/rollback_checks.hpp"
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

bool ActionState::change_taken() const {
  const int now = state.load();
  if (change == FirmwareChange::Rollback) {
    if (now == static_cast<int>(sdk::UpgradeState::Writing))
      return percent.load() >= sdk::rollback_stage::kModulesTold;
    return now >= static_cast<int>(sdk::UpgradeState::WaitingForReboot);
  }
  if (now == static_cast<int>(sdk::UpgradeState::Transferring))
    return percent.load() >= sdk::phase_start_percent(sdk::UpgradePhase::WaitingDevice);
  // From "Writing" on the device installs the image it took.
  return now >= static_cast<int>(sdk::UpgradeState::Writing);
}

void ActionState::hold_once_taken() {
  if (!change_taken()) return;
  const std::lock_guard lock(mutex_);
  if (let_go_ || hold_) return;
  // The rollback's report comes before its change: once the stop has begun the procedure makes
  // none, and there is nothing to hold. The hold itself keeps `stop_begun()` false, so the
  // procedure and this decision always agree.
  if (change == FirmwareChange::Rollback && client::stop_begun()) {
    let_go_ = true;
    return;
  }
  hold_.emplace();
  was_held_ = true;
}

bool ActionState::held() const {
  const std::lock_guard lock(mutex_);
  return was_held_;
}

void ActionState::let_go() {
  const std::lock_guard lock(mutex_);
  let_go_ = true;
  hold_.reset();
}

std::string finishing_rollback_notice(const ActionState& state) {
  using namespace sdk::rollback_stage;
  if (state.state.load() != static_cast<int>(sdk::UpgradeState::Writing) ||
      state.percent.load() >= kMasterNext)
    return std::string(kFinishingRollback);
  return fmt::format(
      "\nWaiting for the hand to finish its rollback: its modules are given up to {} s more, "
      "what they run is read back, and the master is told to switch only if every one of them "
      "switched; press Ctrl+C again to stop waiting\n",
      kModulesAfterStopMs / 1000);
}

sdk::ProgressCallback noting_state(sdk::ProgressCallback inner,
                                   std::shared_ptr<ActionState> state) {
  return [inner = std::move(inner), state = std::move(state)](const sdk::FeedbackEvent& e) {
    const auto reported = progress_byte(e, "state");
    const auto percent = progress_byte(e, "percent");
    if (reported) state->percent.store(percent ? *percent : -1);
    if (reported) state->state.store(*reported);
    state->hold_once_taken();
    if (inner) inner(e);
  };
}

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

/// Completes at `timer`'s deadline (false) or at a further stop (true): any stop signal after
/// the first, even one that came before. `notice` is written once that wait is in place (or
/// when it is heard at once). A listener that cannot register leaves the deadline alone.
asio::awaitable<bool> further_stop_or_deadline(asio::steady_timer& timer, std::string_view notice) {
  using namespace asio::experimental::awaitable_operators;
  bool written = false;
  auto further = further_stop_listener(0, [&] {
    written = true;
    write_to(Stream::Stderr, notice);
  });
  // On the caller's strand (the `upgrade` command's own), as the races that await this one.
  auto race = std::move(further) || timer.async_wait(kNoThrow);
  auto woke = co_await std::move(race);
  if (!written) write_to(Stream::Stderr, notice);
  if (woke.index() == 1) co_return false;
  const bool heard = std::get<0>(woke).has_value();
  if (!heard) (void)co_await timer.async_wait(kNoThrow);
  co_return heard;
}

/// Completes at `deadline` (false) or at the process's stop (true); at a stop that finds the
/// action done, only once the stop's cleanup bound has passed; at one that finds its change
/// taken, at a further stop (true) or the deadline (false). The hold is let go at the end.
asio::awaitable<bool> stop_or_deadline(std::chrono::steady_clock::time_point deadline,
                                       std::shared_ptr<ActionState> state,
                                       std::string_view notice) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto listen = ctrl_c_listener();
  // On the caller's strand (the `upgrade` command's own), as the action's race.
  auto race = std::move(listen) || timer.async_wait(kNoThrow);
  auto woke = co_await std::move(race);
  const bool heard = woke.index() == 0 && std::get<0>(woke).has_value();
  if (woke.index() == 0 && !heard) (void)co_await timer.async_wait(kNoThrow);
  bool stopped = heard;
  if (heard && state->done()) {
    timer.expires_at(
        client::bounded_by_stop(std::chrono::steady_clock::now() + client::kStopCleanupLimit));
    (void)co_await timer.async_wait(kNoThrow);
  } else if (heard && state->held()) {
    const std::string text = state->change == FirmwareChange::Rollback
                                 ? finishing_rollback_notice(*state)
                                 : std::string(notice);
    stopped = co_await further_stop_or_deadline(timer, text);
  }
  state->let_go();
  co_return stopped;
}

}  // namespace

asio::awaitable<FirmwareActionEnd> firmware_action_until_stopped(
    asio::awaitable<FirmwareActionResult> action, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<ActionState> state, std::string_view notice) {
  using namespace asio::experimental::awaitable_operators;
  auto stop = stop_or_deadline(deadline, state, notice);
  // On the caller's strand (the `upgrade` command's own), where the action's own races run too.
  auto race = std::move(action) || std::move(stop);
  auto ended = co_await std::move(race);
  state->let_go();
  FirmwareActionEnd end;
  if (ended.index() == 0) {
    end.result = std::move(std::get<0>(ended));
    // Run to its end under the hold: its result is its own, whatever stop came meanwhile.
    end.stopped = interrupted() && !state->held();
  } else {
    end.stopped = std::get<1>(ended);
  }
  co_return end;
}

void release_restarted_device(const DeviceSelection& selection, DeviceSession& session) {
  close_device_session(session);
  (void)selection.sdk().disconnect(session.name);
}

}  // namespace ovix::cli
