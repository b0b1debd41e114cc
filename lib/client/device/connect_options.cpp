/*
 * Checks the time-sync interval and turns the connection options into message-layer settings. The
 * builder method and `validate` share one check, so a field set directly meets the same limits;
 * only the builder warns about long intervals.
 */
#include "client/device/connect_options.hpp"

#include "base/log/log.hpp"
#include "client/log_targets.hpp"

namespace ovix::client {

namespace {
Result<void, ClientError> check_interval(std::optional<std::chrono::milliseconds> interval) {
  if (!interval) return {};
  // Zero is tested first because it would also fail the next check, whose message does not say how
  // to disable the sync. Negative values fall through to that check.
  if (interval->count() == 0) {
    return fail(
        ClientError::invalid_config("auto_time_sync_interval cannot be zero; use None to disable"));
  }
  if (*interval < std::chrono::milliseconds(100)) {
    return fail(ClientError::invalid_config("auto_time_sync_interval must be >= 100ms"));
  }
  return {};
}
}  // namespace

Result<void, ClientError> ConnectOptions::validate() const {
  return check_interval(auto_time_sync_interval);
}

Result<ConnectOptions, ClientError> ConnectOptions::with_auto_time_sync_interval(
    std::optional<std::chrono::milliseconds> interval) const {
  ConnectOptions out = *this;
  if (auto ok = check_interval(interval); !ok) return fail(ok.error());
  if (interval) {
    if (*interval > std::chrono::hours(1)) {
      OVIX_LOG_WARN(log_targets::kDevice,
                    "auto_time_sync_interval = {}s, > 1h. Device clock may drift noticeably "
                    "between syncs.",
                    std::chrono::duration_cast<std::chrono::seconds>(*interval).count());
    }
  }
  out.auto_time_sync_interval = interval;
  return out;
}

MessageConfig ConnectOptions::message_config() const {
  MessageConfig c;
  c.retry.kind = RetryKind::Fixed;
  // The total time is split evenly over the first send and its retransmissions: 3500 ms with 3
  // retries gives 3500 / 4 = 875 ms. Widening before the addition keeps the largest 32-bit retry
  // count from wrapping to a zero divisor.
  c.retry.base_delay_ms = request_timeout_ms / (static_cast<std::uint64_t>(max_retries) + 1);
  c.retry.max_delay_ms = 0;
  c.retry.max_retries = max_retries;
  c.request_timeout_ms = request_timeout_ms;
  c.channel_capacity = 32;
  c.retry_check_interval_ms = 50;
  c.retry_enabled = true;
  return c;
}

}  // namespace ovix::client
