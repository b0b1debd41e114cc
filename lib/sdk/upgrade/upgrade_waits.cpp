/*
 * Waits on the device during a firmware upgrade. The erase phase asks the device to prepare and
 * follows its pushed reports until it is ready; the processing wait polls the status until a
 * restart, a completion or a failure can be concluded. Both keep their findings in the shared
 * `UpgradeContext`. When the link drops during the erase, the phase hands its deadline to a
 * reconnect step, which needs `find_device_again` to fill `context.device` before it can subscribe
 * again. The processing wait returns true when a reboot wait must follow and false when not, with
 * the reason in `install_end`.
 */
#include "sdk/upgrade/upgrade_waits.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/blocking_bodies.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/upgrade/upgrade_base.hpp"

// Every race here runs on the upgrade action's strand (see `ExecuteBuilder::run`).

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = UpgradeClock;
using client::StreamBytes;

// Makes a timer wait return its error code as a value instead of throwing, so a wait that is
// cancelled ends like an ordinary completion.
constexpr auto kTimerToken = asio::experimental::as_tuple(asio::use_awaitable);
// The percent at which the erase starts. Erase progress adds at most 3 to it for 100%, which stays
// below the 9 reported for a ready device.
constexpr std::uint8_t kPrepareBase = 5;

std::optional<DeviceStatusReport> decode_status(const std::vector<std::uint8_t>& bytes) {
  // The typed state goes back to its plain byte, the form in which the status functions take a
  // report.
  auto status = core::compact_decode<core::UpgradeStatusResponse>(bytes);
  if (!status) return std::nullopt;
  return DeviceStatusReport{static_cast<std::uint8_t>(status->state), status->progress,
                            status->error_code};
}

std::string_view state_name(std::uint8_t state) {
  // The bound comes before the cast, so a byte above 7, the last state, is logged as "Unknown" and
  // does not reach the enum lookup.
  return state <= 7 ? core::enum_name(static_cast<core::UpgradeStateInner>(state))
                    : std::string_view("Unknown");
}

bool is(const DeviceStatusReport& report, DeviceUpgradeState state) {
  return report.state == static_cast<std::uint8_t>(state);
}

/// The next push of `stream` within `wait`: a decoded report, or none (no push, a lost or
/// failed receive, or a payload that does not decode).
asio::awaitable<std::optional<DeviceStatusReport>> next_push(client::RawStream& stream,
                                                             Clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto next = co_await (stream.receiver().async_recv() || timer.async_wait(kTimerToken));
  // The index follows the order of the operands: 0 is the receive, anything else means that the
  // timer ended first.
  if (next.index() != 0) co_return std::nullopt;
  auto& received = std::get<0>(next);
  // Two layers before the bytes: the receive may have brought nothing, and what it brought may
  // hold no payload. Callers treat both like a quiet interval and simply wait again.
  if (!received || !*received) co_return std::nullopt;
  co_return decode_status(**received);
}

/// The GET of `upgrade_status` within 2 s: the payload's report (none inside when it does not
/// decode), or none when the poll went unanswered.
asio::awaitable<std::optional<std::optional<DeviceStatusReport>>> poll_status(
    const OvixDevice& device) {
  // The closure holds its own copy of the handle, so the GET does not depend on the caller's
  // reference if it is still running when the 2 s are over.
  auto job = start_blocking_job<Result<std::vector<std::uint8_t>, SdkError>>(
      [device] { return device.get_raw("upgrade_status"); });
  asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
  auto next = co_await (job.async_recv() || timer.async_wait(kTimerToken));
  if (next.index() != 0) co_return std::nullopt;
  auto& received = std::get<0>(next);
  if (!received || !*received || !**received) co_return std::nullopt;
  // The outer optional is set even when the payload does not decode. The caller relies on this: an
  // unreadable answer still proves that the device is reachable and resets the count of failed
  // polls.
  co_return std::optional<std::optional<DeviceStatusReport>>(decode_status(***received));
}

/// A device-protocol SET within the procedure: `upgrade_control` Prepare with the image size,
/// through the handle's logged SET.
asio::awaitable<Result<void, SdkError>> send_prepare(const OvixDevice& device,
                                                     std::uint32_t total_size) {
  core::UpgradeControlRequest request;
  request.action = core::UpgradeAction::Prepare;
  request.total_size = total_size;
  // Named first: temporaries inside a co_await operand are not safe with this compiler.
  std::function<Result<void, SdkError>()> body = [device,
                                                  request]() noexcept -> Result<void, SdkError> {
    // The body is noexcept, so an exception leaving it would end the program; a `std::exception`
    // is turned into an `Internal` error here.
    try {
      return device.set<core::UpgradeControlRequest>("upgrade_control", request);
    } catch (const std::exception& e) {
      return fail(SdkError::internal(e.what()));
    }
  };
  auto sent = co_await run_blocking<Result<void, SdkError>>(std::move(body));
  co_return sent;
}

// For the erase phase before any reconnect: the same error text goes to the log and, with a
// prefix, into the returned error.
Result<void, SdkError> erase_failed(const DeviceStatusReport& report) {
  const std::string text = upgrade_error_text(report.error_code);
  OVIX_LOG_ERROR(kUpgradeBaseTarget, "Device erase failed: {}", text);
  return fail(SdkError::internal("Device preparation failed: " + text));
}

// The shared successful end of the erase for a Ready report, before or after a reconnect; `log`
// only sets the log line.
Result<void, SdkError> erase_ready(const UpgradeContext& context, std::string_view log) {
  OVIX_LOG_INFO(kUpgradeBaseTarget, "{}", log);
  report_progress(context, UpgradeState::Preparing, 9, "Device ready");
  return {};
}

/// The erase phase lost the link (the device restarts while it erases): finds the device again
/// and waits for Ready or Idle on a new subscription, all before `deadline`.
asio::awaitable<Result<void, SdkError>> reconnect_during_erase(UpgradeContext& context,
                                                               Clock::time_point deadline) {
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Reconnecting to device {} after erase disconnect",
                context.device_name);
  if (!context.device) co_return fail(SdkError::disconnected());
  // The handle leaves the context before the old connection is released. A failure from here until
  // the search has found the device again therefore returns with `context.device` empty.
  OvixDevice old = std::move(*context.device);
  context.device.reset();
  {
    auto job = start_blocking_job<Result<void, SdkError>>([old] { return old.disconnect(); });
    // The release counts against the erase deadline as well. With the deadline already past, the
    // difference would be negative and is raised to zero.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::max<Clock::duration>(deadline - Clock::now(), 0ms));
    auto done = co_await (job.async_recv() || timer.async_wait(kTimerToken));
    if (done.index() == 1) co_return fail(SdkError::operation_timeout());
    auto& released = std::get<0>(done);
    // A release that fails is only logged, because the search for the device can go on without it.
    // Only running out of time ends the reconnect here.
    if (!released) {
      OVIX_LOG_WARN(kUpgradeBaseTarget, "Old connection cleanup task failed during erase: {}",
                    "no result");
    } else if (!*released) {
      OVIX_LOG_WARN(kUpgradeBaseTarget, "Old connection cleanup task failed during erase: {}",
                    released->error());
    } else if (!**released) {
      OVIX_LOG_WARN(kUpgradeBaseTarget, "Old connection cleanup failed during erase: {}",
                    (*released)->error().message());
    }
  }
  // Half a second passes before the first attempt; if the deadline falls within that pause, the
  // reconnect ends there.
  if (auto left = co_await sleep_within_deadline(deadline, 500ms); !left)
    co_return fail(std::move(left.error()));
  // Attempts 500 ms apart, each ended by the deadline (a connection it makes later is released).
  auto search = find_device_again(context, deadline, 500);
  if (!co_await std::move(search)) co_return fail(SdkError::operation_timeout());
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Reconnected to device {} after erase", context.device_name);
  report_progress(context, UpgradeState::Preparing, 7, "Waiting for device ready...");
  // The subscription belongs to a connection, so the new handle needs one of its own.
  auto stream = context.device->subscribe_raw("upgrade_status");
  if (!stream) co_return fail(std::move(stream.error()));
  OVIX_LOG_INFO(kUpgradeBaseTarget,
                "Re-subscribed to upgrade/status, waiting for immediate status push");
  while (Clock::now() < deadline) {
    // Slices of at most 500 ms, the last one shortened to the time left. A slice without a
    // readable push just leads back to the deadline check.
    const auto wait = std::min<Clock::duration>(500ms, deadline - Clock::now());
    const auto report = co_await next_push(*stream, wait);
    if (!report) continue;
    OVIX_LOG_INFO(kUpgradeBaseTarget, "Status update via subscription: {}, progress: {}",
                  state_name(report->state), report->progress);
    // After a lost link, Idle counts as success: the device has restarted and is no longer
    // erasing. The flag lets later steps tell this end from a reported Ready, and the 9% "Device
    // ready" step is not sent.
    if (is(*report, DeviceUpgradeState::Idle)) {
      OVIX_LOG_WARN(kUpgradeBaseTarget, "Device reset to Idle, treating as ready");
      context.erase_link_lost_idle = true;
      co_return Result<void, SdkError>{};
    }
    if (is(*report, DeviceUpgradeState::Ready)) co_return erase_ready(context, "Device ready");
    if (is(*report, DeviceUpgradeState::Failed)) {
      co_return fail(SdkError::internal("Device preparation failed: " +
                                        upgrade_error_text(report->error_code)));
    }
    if (is(*report, DeviceUpgradeState::Erasing)) {
      // The span above 7 is narrower than before the reconnect: 50% × 0.02 gives 1, so 8, and 100%
      // adds at most 2, so the percent does not pass the 9 of a ready device.
      const std::uint8_t p = scaled_device_progress(report->progress, 0.02F);
      report_progress(context, UpgradeState::Preparing, capped_percent(7, p),
                      fmt::format("Still preparing {}%", report->progress));
    }
  }
  co_return fail(SdkError::operation_timeout());
}

}  // namespace

// Sleeps for `pause` or until the deadline, whichever is sooner, and returns the time left. The
// deadline is checked before and after the sleep: a pause of 500 ms with 200 ms left sleeps about
// 200 ms and then gives `OperationTimeout`.
asio::awaitable<Result<UpgradeClock::duration, SdkError>> sleep_within_deadline(
    UpgradeClock::time_point deadline, std::chrono::milliseconds pause) {
  const auto now = Clock::now();
  if (now >= deadline) co_return fail(SdkError::operation_timeout());
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::min<Clock::duration>(pause, deadline - now));
  co_await timer.async_wait(kTimerToken);
  const auto after = Clock::now();
  if (after >= deadline) co_return fail(SdkError::operation_timeout());
  co_return deadline - after;
}

asio::awaitable<Result<void, SdkError>> run_erase_phase(UpgradeContext& context,
                                                        std::uint32_t total_size) {
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Starting erase phase, total_size={}", total_size);
  report_progress(context, UpgradeState::Preparing, 3, "Initializing device...");
  if (!context.device) co_return fail(SdkError::disconnected());
  // Subscribed before Prepare is sent, so that a report the device pushes right after the command
  // finds a listener.
  auto stream = context.device->subscribe_raw("upgrade_status");
  if (!stream) co_return fail(std::move(stream.error()));
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Subscribed to upgrade/status for erase phase");

  // Taken before the command goes out, so sending it and the confirmation window both use up the
  // erase timeout. With 15000 ms, 1 s for sending and the full 2 s window leave 12 s for the loop
  // below.
  const auto phase_start = Clock::now();
  if (auto sent = co_await send_prepare(*context.device, total_size); !sent)
    co_return fail(std::move(sent.error()));
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Sent prepare command, waiting for Erasing state...");
  report_progress(context, UpgradeState::Preparing, 4, "Device preparing...");

  // The Erasing confirmation. A Ready or Failed push in this window ends the phase at once
  // (a fast erase must not run the phase into its deadline).
  bool confirmed = false;
  const auto window_end = Clock::now() + 2s;
  while (!confirmed && Clock::now() < window_end) {
    // Short slices capped by the rest of the window, so the wait does not run past its 2 s.
    const auto report =
        co_await next_push(*stream, std::min<Clock::duration>(100ms, window_end - Clock::now()));
    if (!report) continue;
    if (is(*report, DeviceUpgradeState::Erasing)) {
      report_progress(context, UpgradeState::Preparing, kPrepareBase, "Device preparing...");
      confirmed = true;
    } else if (is(*report, DeviceUpgradeState::Ready)) {
      co_return erase_ready(context, "Device ready (erase complete)");
    } else if (is(*report, DeviceUpgradeState::Failed)) {
      co_return erase_failed(*report);
    }
  }
  // A missing confirmation is no error; the main loop goes on listening for the result.
  if (!confirmed)
    OVIX_LOG_WARN(kUpgradeBaseTarget,
                  "Did not receive Erasing confirmation, assuming erase started");

  auto deadline = erase_reconnect_deadline(context.erase_reconnect_timeout_ms, phase_start);
  if (!deadline) co_return fail(std::move(deadline.error()));
  auto events = SdkManager::global().subscribe_device_events();
  while (Clock::now() < *deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::min<Clock::duration>(100ms, *deadline - Clock::now()));
    // The index again follows the operands: 0 a status push, 1 a device event, 2 the timer. The
    // timer case has no branch; it only brings the loop back to the deadline check at least every
    // 100 ms.
    auto next = co_await (stream->receiver().async_recv() || events.async_recv() ||
                          timer.async_wait(kTimerToken));
    if (next.index() == 0) {
      auto& received = std::get<0>(next);
      if (!received || !*received) continue;
      const auto report = decode_status(**received);
      if (!report) continue;
      OVIX_LOG_INFO(kUpgradeBaseTarget, "Erase phase status: {}, progress: {}",
                    state_name(report->state), report->progress);
      // Erasing moves the percent: 50% × 0.03 = 1.5 is truncated to 1 and gives 6. Ready and
      // Failed end the phase. Other states, Idle included, are logged and the wait goes on.
      if (is(*report, DeviceUpgradeState::Erasing)) {
        const std::uint8_t p = scaled_device_progress(report->progress, 0.03F);
        report_progress(context, UpgradeState::Preparing, capped_percent(kPrepareBase, p),
                        fmt::format("Device preparing {}%", report->progress));
      } else if (is(*report, DeviceUpgradeState::Failed)) {
        co_return erase_failed(*report);
      } else if (is(*report, DeviceUpgradeState::Ready)) {
        co_return erase_ready(context, "Device ready (erase complete)");
      }
    } else if (next.index() == 1) {
      auto& event = std::get<1>(next);
      // The events are not limited to this device, so the alias must match; a disconnect of
      // another device must not start a reconnect here.
      if (!event || event->kind != client::DeviceEvent::Kind::Disconnected ||
          event->alias != context.device_name) {
        continue;
      }
      OVIX_LOG_INFO(kUpgradeBaseTarget, "Device disconnected during erase: {}",
                    client::debug_name(static_cast<client::DisconnectReason>(event->detail)));
      report_progress(context, UpgradeState::Preparing, 6, "Reconnecting...");
      stream = fail(SdkError::disconnected());  // the old subscription goes with its connection
      // The reconnect gets the deadline of this phase, not a new one, so losing the link does not
      // extend the total time.
      co_return co_await reconnect_during_erase(context, *deadline);
    }
  }
  OVIX_LOG_ERROR(kUpgradeBaseTarget, "Erase phase timeout after {}ms",
                 context.erase_reconnect_timeout_ms);
  co_return fail(SdkError::operation_timeout());
}

asio::awaitable<Result<bool, SdkError>> wait_device_processing(UpgradeContext& context,
                                                               bool image_unconfirmed) {
  OVIX_LOG_INFO(kUpgradeBaseTarget,
                "Waiting for device processing (GET poll mode, max_failures={})",
                context.max_poll_failures);
  const auto limit = std::chrono::milliseconds(context.processing_timeout_ms);
  const auto started = Clock::now();
  // The time of the last Receiving or Upgrading report. It restarts the silence limit and also
  // shows that the device had begun to work, which decides what a later Idle means.
  std::optional<Clock::time_point> last_activity;
  // Counts unanswered polls in a row and goes back to 0 with an answer. `failed` below is
  // different: once set it stays set, since the silence check asks whether any poll failed at all.
  std::uint32_t failures = 0;
  bool answered = false;
  bool failed = false;
  const std::uint8_t base = phase_start_percent(UpgradePhase::WaitingDevice);

  // Captures by reference, so each call sees the current activity time and flags.
  const auto silence = [&]() {
    return check_device_silence(context.progress, last_activity, started, answered, failed, limit);
  };
  // Every end but the device's own report (Rebooting, Completed) is a restart inferred.
  const auto inferred = [&context](InstallEnd end) {
    context.install_end = end;
    return true;
  };
  for (;;) {
    // Checked both before and after the pause: the previous poll may have used up the limit, and
    // so may the pause itself. In either case no further GET is started.
    auto verdict = silence();
    if (!verdict) co_return fail(std::move(verdict.error()));
    if (*verdict == SilenceVerdict::AwaitReboot) co_return inferred(InstallEnd::Silent);
    co_await pause_ms(context.processing_poll_interval_ms);
    verdict = silence();
    if (!verdict) co_return fail(std::move(verdict.error()));
    if (*verdict == SilenceVerdict::AwaitReboot) co_return inferred(InstallEnd::Silent);
    // Without a handle there is nothing to poll, and the link counts as lost.
    if (!context.device) co_return inferred(InstallEnd::LinkLost);

    const auto polled = co_await poll_status(*context.device);
    if (!polled) {
      ++failures;
      failed = true;
      OVIX_LOG_INFO(kUpgradeBaseTarget, "GET poll failed ({}/{})", failures,
                    context.max_poll_failures);
      // With a maximum of 3, two failures, one answer and two more failures keep polling; only
      // three in a row are taken for a reboot.
      if (failures >= context.max_poll_failures) {
        OVIX_LOG_INFO(kUpgradeBaseTarget,
                      "Device unreachable after {} consecutive failures, assuming reboot",
                      failures);
        report_progress(context, UpgradeState::WaitingForReboot, 80,
                        "Device disconnected, waiting for reboot...");
        co_return inferred(InstallEnd::LinkLost);
      }
      continue;
    }
    failures = 0;
    answered = true;
    // It was an answer, so the failure count is already reset, but it neither shows progress nor
    // restarts the silence limit.
    if (!*polled) continue;  // a payload that does not decode
    const DeviceStatusReport& report = **polled;
    OVIX_LOG_INFO(kUpgradeBaseTarget, "Device status: {}, progress: {}", state_name(report.state),
                  report.progress);
    // Applies when the last chunk was not acknowledged. Receiving below 100% then shows that the
    // image is incomplete, and waiting longer would not help. At 100% the image has arrived after
    // all and the wait goes on. The check must precede the update of `last_activity`, which would
    // treat the report as normal progress.
    if (image_unconfirmed && is(report, DeviceUpgradeState::Receiving) && report.progress < 100) {
      co_return fail(SdkError::internal(fmt::format(
          "The device did not receive the whole image: the last chunk went unanswered and the "
          "device still reports Receiving {}%",
          report.progress)));
    }
    if (is(report, DeviceUpgradeState::Receiving) || is(report, DeviceUpgradeState::Upgrading)) {
      // Idle means a finished restart only after activity was seen. Before that the device may
      // just not have started, so Idle falls through and polling continues until the silence limit
      // decides.
      last_activity = Clock::now();
    } else if (last_activity && is(report, DeviceUpgradeState::Idle)) {
      OVIX_LOG_INFO(kUpgradeBaseTarget,
                    "Device reports Idle after processing, assuming it already rebooted");
      report_progress(context, UpgradeState::WaitingForReboot, 80,
                      "Device restarted, reconnecting...");
      co_return inferred(InstallEnd::Restarted);
    }
    // The last argument is false, so a Completed report ends the wait without sending the 100%
    // step from here.
    auto handled = handle_upgrade_status(context.progress, report, base, false);
    // The code is kept for a failure and for a final verdict, but not while polling goes on, so an
    // intermediate report does not overwrite it.
    if (!handled || *handled != StatusVerdict::KeepPolling)
      context.last_error_code = report.error_code;
    if (!handled) co_return fail(std::move(handled.error()));
    // Reached only without an error: a failed upgrade returns above and leaves `install_end` as it
    // was.
    if (*handled != StatusVerdict::KeepPolling) context.install_end = InstallEnd::Reported;
    if (*handled == StatusVerdict::Reboot) co_return true;
    // Completed is the one end that returns false: all targets already matched, so no restart is
    // to be awaited.
    if (*handled == StatusVerdict::DoneWithoutReboot) co_return false;
  }
}

}  // namespace ovix::sdk
