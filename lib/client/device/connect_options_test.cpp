/*
 * Pins the default options, the limits on the time-sync interval and the settings handed to the
 * message layer. The interval table sends each value through both the builder and `validate`,
 * which must agree on what they refuse. A separate test shows that a connect applies the same
 * check to a field set directly.
 */
#include "client/device/connect_options.hpp"

#include <gtest/gtest.h>

#include "client/device/connection.hpp"
#include "client/testing/log_capture.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ConnectOptions, Defaults) {
  const ConnectOptions o;
  EXPECT_EQ(o.auto_time_sync_interval, milliseconds(30'000));
  EXPECT_EQ(o.request_timeout_ms, 3500u);
  EXPECT_EQ(o.max_retries, 3u);
  EXPECT_EQ(o.heartbeat_interval_ms, 1000);
  EXPECT_EQ(o.session_timeout_count, 3);
}

TEST(ConnectOptions, AutoTimeSyncIntervalChecks) {
  // One interval with its expected outcome; a row with a warning is still an accepted one.
  struct Row {
    std::optional<milliseconds> interval;
    std::optional<std::string> error;  // none: accepted
    std::optional<std::string> warning;
  };
  // The rows sit on both sides of each limit: 99 and 100 ms for the lower one, 3,600,000 and
  // 3,601,000 ms for the warning, which exactly one hour does not trigger.
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {milliseconds(0),
       "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable",
       std::nullopt},
      {milliseconds(1), "Invalid configuration: auto_time_sync_interval must be >= 100ms",
       std::nullopt},
      {milliseconds(99), "Invalid configuration: auto_time_sync_interval must be >= 100ms",
       std::nullopt},
      {milliseconds(100), std::nullopt, std::nullopt},
      {milliseconds(3'600'000), std::nullopt, std::nullopt},
      {milliseconds(3'601'000), std::nullopt,
       "auto_time_sync_interval = 3601s, > 1h. Device clock may drift noticeably between syncs."},
      {milliseconds(7'200'000), std::nullopt,
       "auto_time_sync_interval = 7200s, > 1h. Device clock may drift noticeably between syncs."},
  };
  for (const Row& row : rows) {
    // A fresh capture for each row keeps the line count below from including an earlier row's
    // warning.
    testing::LogCapture log;
    ConnectOptions base;
    base.max_retries = 7;  // the other settings are kept
    auto r = base.with_auto_time_sync_interval(row.interval);
    const auto name = row.interval ? std::to_string(row.interval->count()) : std::string("none");
    if (row.error) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidConfig) << name;
      // The "Invalid configuration: " prefix is not part of the text that the check passes in; it
      // comes with the error kind.
      EXPECT_EQ(r.error().message(), *row.error) << name;
    } else {
      ASSERT_TRUE(r) << name;
      EXPECT_EQ(r->auto_time_sync_interval, row.interval) << name;
      EXPECT_EQ(r->max_retries, 7u) << name;
    }
    // The same value set directly is refused the same way by `validate`.
    ConnectOptions direct;
    direct.auto_time_sync_interval = row.interval;
    auto checked = direct.validate();
    EXPECT_EQ(checked.has_value(), !row.error) << name;
    // The expectation above does not end the test when it fails, so `checked` is tested again
    // before its error is read.
    if (row.error && !checked) {
      EXPECT_EQ(checked.error().message(), *row.error) << name;
    }
    // Counted after both calls: the single line for a long interval comes from the builder, so a
    // warning from `validate` as well would make it two.
    EXPECT_EQ(log.lines().size(), row.warning ? 1u : 0u) << name;
    if (row.warning) {
      EXPECT_TRUE(log.has(*row.warning)) << name;
      EXPECT_EQ(log.lines()[0].level, base::log::Level::Warn) << name;
    }
  }
}

// `open` validates the options before it creates a runtime or calls the link opener, so the
// failure is the configuration error and not one from the network.
TEST(ConnectOptions, AConnectRefusesAZeroIntervalSetDirectly) {
  ConnectOptions o;
  o.auto_time_sync_interval = milliseconds(0);
  // Refused before any socket is opened or any frame sent (nothing listens on this port).
  auto c = ProtocolConnection::connect_address("127.0.0.1:9", o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable");
}

TEST(ConnectOptions, MessageLayerSettings) {
  struct Row {
    std::uint64_t timeout;
    std::uint32_t retries;
    std::uint64_t delay;
  };
  // The delay is the timeout divided by retries + 1, rounded down: 3500 / 4 = 875, 1000 / 1 =
  // 1000, 600 / 3 = 200 and 100 / 7 = 14. The row without retries gives the single attempt the
  // whole time.
  const Row rows[] = {{3500, 3, 875}, {1000, 0, 1000}, {600, 2, 200}, {100, 6, 14}};
  for (const Row& row : rows) {
    ConnectOptions o;
    o.request_timeout_ms = row.timeout;
    o.max_retries = row.retries;
    const MessageConfig c = o.message_config();
    EXPECT_EQ(c.retry, (RetryPolicy{RetryKind::Fixed, 0, row.delay, row.retries})) << row.timeout;
    EXPECT_EQ(c.request_timeout_ms, row.timeout);
    EXPECT_EQ(c.channel_capacity, 32u);
    EXPECT_EQ(c.retry_check_interval_ms, 50u);
    EXPECT_TRUE(c.retry_enabled);
  }
}

}  // namespace
}  // namespace ovix::client
