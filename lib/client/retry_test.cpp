#include "client/retry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RetryDelay, Table) {
  const RetryPolicy exp{RetryKind::Exponential, 5000, 1000, 3};
  const RetryPolicy fixed{RetryKind::Fixed, 0, 875, 3};
  const RetryPolicy huge{RetryKind::Exponential, 7000, std::uint64_t{1} << 60, 3};
  struct Row {
    RetryPolicy policy;
    std::uint32_t attempt;
    std::chrono::milliseconds expected;
  };
  const std::vector<Row> rows = {
      {exp, 0, 1000ms}, {exp, 1, 2000ms}, {exp, 2, 4000ms},  {exp, 3, 5000ms},
      {exp, 40, 5000ms}, {fixed, 0, 875ms}, {fixed, 7, 875ms}, {fixed, 4000000000u, 875ms},
      {huge, 10, 7000ms},  // base × 2^10 overflows 64 bits
      {RetryPolicy{RetryKind::Exponential, std::numeric_limits<std::uint64_t>::max(), 1, 0}, 40,
       1024ms},  // the exponent stops at 10
  };
  for (const auto& row : rows) {
    EXPECT_EQ(retry_delay(row.policy, row.attempt), row.expected) << row.attempt;
  }
}

core::Header header_of(std::uint32_t session, std::uint32_t seq) {
  core::Header h;
  h.msg_type = core::MsgType::GET;
  h.session_id = session;
  h.seq = seq;
  return h;
}

TEST(RetryTracker, RetransmitsByThePolicyThenExpires) {
  RetryTracker tracker({RetryKind::Fixed, 0, 875, 2});
  const auto t0 = Clock::time_point{} + 1h;
  const std::vector<std::uint8_t> payload = {1, 0, 5};
  tracker.register_request({7, 1}, header_of(7, 1), payload, t0);

  EXPECT_TRUE(tracker.take_due(t0 + 874ms).empty());
  auto first = tracker.take_due(t0 + 875ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, RetryAction::Kind::Retransmit);
  EXPECT_EQ(first[0].key, (RetryKey{7, 1}));
  EXPECT_EQ(first[0].count, 1u);
  EXPECT_EQ(first[0].header.flags, core::kFlagRetransmit);
  EXPECT_EQ(first[0].header.seq, 1u);
  EXPECT_EQ(first[0].payload, payload);

  EXPECT_TRUE(tracker.take_due(t0 + 1749ms).empty());
  auto second = tracker.take_due(t0 + 1750ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].count, 2u);

  auto last = tracker.take_due(t0 + 2625ms);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, RetryAction::Kind::Expire);
  EXPECT_EQ(last[0].elapsed, 2625ms);
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(RetryTracker, ZeroRetriesExpiresAtTheFirstDueCheck) {
  RetryTracker tracker({RetryKind::Fixed, 0, 100, 0});
  const auto t0 = Clock::time_point{} + 1h;
  tracker.register_request({1, 9}, header_of(1, 9), {}, t0);
  auto due = tracker.take_due(t0 + 100ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, RetryAction::Kind::Expire);
}

TEST(RetryTracker, RegisteringAKeyAgainStartsItsCountAfresh) {
  RetryTracker tracker({RetryKind::Fixed, 0, 100, 5});
  const auto t0 = Clock::time_point{} + 1h;
  tracker.register_request({1, 2}, header_of(1, 2), {}, t0);
  ASSERT_EQ(tracker.take_due(t0 + 100ms).at(0).count, 1u);
  tracker.register_request({1, 2}, header_of(1, 2), {}, t0 + 150ms);
  EXPECT_TRUE(tracker.take_due(t0 + 200ms).empty());
  EXPECT_EQ(tracker.take_due(t0 + 250ms).at(0).count, 1u);
  EXPECT_EQ(tracker.size(), 1u);
}

TEST(RetryTracker, RemoveReturnsTheEntryOnce) {
  RetryTracker tracker({RetryKind::Fixed, 0, 100, 1});
  tracker.register_request({0, 3}, header_of(0, 3), std::vector<std::uint8_t>{9});
  auto entry = tracker.remove({0, 3});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->payload, std::vector<std::uint8_t>{9});
  EXPECT_FALSE(tracker.remove({0, 3}));
}

TEST(RetryTracker, HugeDelaysDoNotOverflowTheClock) {
  RetryTracker tracker({RetryKind::Fixed, 0, std::numeric_limits<std::uint64_t>::max(), 1});
  tracker.register_request({0, 1}, header_of(0, 1), {});
  EXPECT_TRUE(tracker.take_due(Clock::now() + 24h * 365 * 100).empty());
}

TEST(FormatElapsed, Table) {
  struct Row {
    std::chrono::nanoseconds value;
    const char* text;
  };
  const std::vector<Row> rows = {
      {8s, "8s"},
      {1500ms, "1.5s"},
      {std::chrono::nanoseconds(3'500'000'001), "3.500000001s"},
      {400ms, "400ms"},
      {std::chrono::nanoseconds(400'123'456), "400.123456ms"},
      {12us, "12\u00b5s"},
      {std::chrono::nanoseconds(1'250), "1.25\u00b5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_elapsed(row.value), row.text);
}

}  // namespace
}  // namespace ovix::client
