#include "client/device/heartbeat.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/request_frames.hpp"
#include "client/stop_deadline.hpp"

// The heartbeat and time-sync tasks, and so each of their races, run on a strand of their own
// (`spawn_joinable`).

namespace ovix::client {
namespace {

/// Waits `d`; false when `stop` fired first.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::nanoseconds d,
                                           const base::channel::CancellationToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                     stop.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && !stop.is_cancelled();
}

}  // namespace

asio::awaitable<void> heartbeat_task(MessageManager messages, std::shared_ptr<ConnectionCore> core,
                                     std::uint32_t session_id, std::uint16_t interval_ms,
                                     base::channel::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(interval_ms);
  std::uint32_t failures = 0;
  std::optional<DisconnectReason> end;
  while (!core->heartbeat_stop.load() && !stop.is_cancelled()) {
    if (core->reset_failures.exchange(false)) {
      OVIX_LOG_INFO(log_targets::kDevice, "Heartbeat failures reset by set_session_timeout_count");
      failures = 0;
    }
    const auto cycle_start = Clock::now();
    bool success = false;
    auto frame = build_heartbeat_frame(session_id, 0, unix_time_us());
    if (!frame) {
      OVIX_LOG_ERROR(log_targets::kDevice, "Failed to build heartbeat: {}",
                     ProtocolError::frame_decode(frame.error()).debug());
      continue;
    }
    asio::steady_timer limit(co_await asio::this_coro::executor, interval);
    auto outcome = co_await (messages.request(*frame) ||
                             limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                             stop.async_wait(asio::use_awaitable));
    if (outcome.index() == 2 || stop.is_cancelled()) break;
    const std::uint32_t limit_now = core->missed_heartbeat_limit.load();
    if (outcome.index() == 1) {
      ++failures;
      OVIX_LOG_WARN(log_targets::kDevice, "Heartbeat timeout ({}/{})", failures, limit_now);
    } else {
      auto& reply = std::get<0>(outcome);
      if (!reply) {
        ++failures;
        OVIX_LOG_WARN(log_targets::kDevice, "Heartbeat failed ({}/{}): error={}", failures,
                      limit_now, reply.error().debug());
      } else if (auto prefix = core::read_reply_prefix(reply->payload()); !prefix) {
        OVIX_LOG_WARN(log_targets::kDevice, "Failed to parse heartbeat response: {}",
                      core::debug_name(prefix.error()));
        ++failures;
      } else if (prefix->status != 0) {
        const core::StatusCode code = core::status_from_u16(prefix->status);
        OVIX_LOG_WARN(log_targets::kDevice, "Heartbeat rejected: status={} (0x{:04X})", code,
                      prefix->status);
        if (core::says_session_gone(code)) {
          OVIX_LOG_ERROR(log_targets::kDevice,
                         "Session invalid ({}), disconnecting device immediately", code);
          end = DisconnectReason::SessionInvalid;
          break;
        }
        ++failures;
      } else {
        failures = 0;
        success = true;
      }
    }
    if (core->reset_failures.exchange(false)) {
      OVIX_LOG_INFO(log_targets::kDevice,
                    "Heartbeat failures reset by set_session_timeout_count (before threshold "
                    "check)");
      failures = 0;
    }
    if (failures >= core->missed_heartbeat_limit.load()) {
      OVIX_LOG_ERROR(log_targets::kDevice,
                     "Heartbeat timeout: {} consecutive failures, disconnecting device", failures);
      end = DisconnectReason::HeartbeatTimeout;
      break;
    }
    if (success) {
      if (!co_await sleep_unless_stopped(interval, stop)) break;
    } else if (Clock::now() - cycle_start < std::chrono::milliseconds(10)) {
      // A send that fails at once must not turn the task into a busy loop.
      if (!co_await sleep_unless_stopped(std::chrono::milliseconds(10), stop)) break;
    }
  }
  if (end) {
    if (*end == DisconnectReason::HeartbeatTimeout) {
      // The device may still hold the session: what went missing may have been its answers, not
      // these heartbeats. It is told the session is over, so that the next program is not
      // refused until the device's own time-out; with no wait for an answer over a link that is
      // failing, but in copies, as a link that lost the answers may lose one of these too.
      co_await send_disconnect_copies(messages, session_id);
    }
    core->end_session(*end);
    (void)co_await messages.async_shutdown();
  }
  OVIX_LOG_DEBUG(log_targets::kDevice, "Heartbeat task stopped");
}

asio::awaitable<void> auto_time_sync_task(MessageManager messages,
                                          std::shared_ptr<ConnectionCore> core,
                                          std::chrono::milliseconds interval,
                                          base::channel::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const bool waited = co_await sleep_unless_stopped(interval, stop);
    if (!waited || core->auto_sync_stop.load()) {
      OVIX_LOG_DEBUG(log_targets::kDevice, "Auto time sync task stopped");
      co_return;
    }
    co_await core->time_sync_lock.lock();
    AsyncLockGuard guard(core->time_sync_lock);
    const std::uint32_t session_id = core->read().session_id;
    if (session_id == 0) {
      OVIX_LOG_DEBUG(log_targets::kDevice, "auto sync skipped: session closed");
      continue;
    }
    auto r = co_await (time_sync_exchange(messages, session_id, core->clock_offset_us) ||
                       stop.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      OVIX_LOG_DEBUG(log_targets::kDevice, "Auto time sync task stopped");
      co_return;
    }
    auto& result = std::get<0>(r);
    if (result) {
      OVIX_LOG_DEBUG(log_targets::kDevice, "auto time sync: offset={}us rtt={}us", result->offset,
                     result->rtt);
    } else if (stop_begun()) {
      // A stopping process sets no clock (the exchange ends before its TIME_SET): no failure of
      // the link, and no later tick would set one either.
      OVIX_LOG_DEBUG(log_targets::kDevice,
                     "Auto time sync task stopped: the process is stopping, no clock set");
      co_return;
    } else {
      OVIX_LOG_WARN(log_targets::kDevice, "auto time sync failed (will retry on next tick): {}",
                    result.error());
    }
  }
}

}  // namespace ovix::client
