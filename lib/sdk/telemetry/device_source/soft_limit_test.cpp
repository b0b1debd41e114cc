/*
 * Exercises the batches through their public functions: filling one up, the order of a summary,
 * the stamp rules, and device codes for which no summary can be made. The registry outlives each
 * test, so a batch left by one test would be seen by another that used the same serial number.
 */
#include "sdk/telemetry/device_source/soft_limit.hpp"

#include <gtest/gtest.h>

#include "sdk/telemetry/testing/fresh_serial.hpp"

namespace ovix::sdk {
namespace {

// The registry is process-wide: each test uses serial numbers of its own.

SoftLimitRecord hit(std::uint8_t node, float iq = 1.0f, std::uint32_t minute = 10) {
  // Speed is the negated current, so a test can tell that both columns were reordered together.
  return {iq, -iq, minute, node};
}

TEST(SoftLimit, FullBatchOf128) {
  start_soft_limit_batch("SL-full", 5, 1);
  for (int i = 0; i < 127; ++i) {
    // The first 127 hits return nothing. Their minutes run from 100 down to 51, so the minimum of
    // 10 expected below can come only from the last hit.
    ASSERT_FALSE(push_soft_limit_hit("SL-full", 5, hit(3, 1.0f, 100 - i % 50)));
  }
  auto summary = push_soft_limit_hit("SL-full", 5, hit(3));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 128u);
  EXPECT_EQ(summary->error_codes.size(), 128u);
  EXPECT_EQ(summary->error_codes.front(), "01-03-0017");
  EXPECT_EQ(summary->trigger, "softlimit");
  EXPECT_EQ(summary->active_min, 10u);
  // The batch stays registered and empty.
  EXPECT_FALSE(flush_soft_limit_batch("SL-full", 5));
  // One hit after the full batch is accepted without a new start, and the flush then finds it.
  EXPECT_FALSE(push_soft_limit_hit("SL-full", 5, hit(3)));
  EXPECT_TRUE(flush_soft_limit_batch("SL-full", 5));
}

TEST(SoftLimit, StableOrderByNode) {
  start_soft_limit_batch("SL-order", 1, 1);
  push_soft_limit_hit("SL-order", 1, hit(7, 1.0f, 9));
  push_soft_limit_hit("SL-order", 1, hit(2, 2.0f, 8));
  push_soft_limit_hit("SL-order", 1, hit(7, 3.0f, 7));
  push_soft_limit_hit("SL-order", 1, hit(2, 4.0f, 6));
  auto summary = flush_soft_limit_batch("SL-order", 1);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->error_codes,
            (std::vector<std::string>{"01-02-0017", "01-02-0017", "01-07-0017", "01-07-0017"}));
  // Node 2 comes first with its hits in push order (2, 4), then node 7 (1, 3).
  EXPECT_EQ(summary->iq_a, (std::vector<float>{2, 4, 1, 3}));
  EXPECT_EQ(summary->speed_rad_s, (std::vector<float>{-2, -4, -1, -3}));
  EXPECT_EQ(summary->active_min, 6u);
}

TEST(SoftLimit, StampsAndRelease) {
  const std::string sn = testing::fresh_serial("SL-stamp-");
  start_soft_limit_batch(sn, 10, 1);
  EXPECT_FALSE(push_soft_limit_hit(sn, 9, hit(1)));  // another stamp: ignored
  push_soft_limit_hit(sn, 10, hit(1));
  start_soft_limit_batch(sn, 10, 1);  // equal stamp: unchanged
  start_soft_limit_batch(sn, 3, 1);   // older: unchanged
  push_soft_limit_hit(sn, 10, hit(1));
  push_soft_limit_hit(sn, 10, hit(1));
  EXPECT_FALSE(flush_soft_limit_batch(sn, 9));

  auto released = take_soft_limit_batch(sn);
  ASSERT_TRUE(released);
  // Three pushes used stamp 10. The one with stamp 9 was not counted, and the two repeated starts
  // did not clear the batch.
  EXPECT_EQ(released->count, 3u);
  EXPECT_FALSE(push_soft_limit_hit(sn, 10, hit(1)));
  EXPECT_FALSE(take_soft_limit_batch(sn));

  // A newer stamp replaces the batch and drops what it held.
  start_soft_limit_batch(sn, 10, 1);
  push_soft_limit_hit(sn, 10, hit(1));
  start_soft_limit_batch(sn, 11, 1);
  EXPECT_FALSE(flush_soft_limit_batch(sn, 11));
}

TEST(SoftLimit, CatalogWithoutEntryDropsBatches) {
  // The glove's catalog has no "SoftLimitHit" entry; device code 5 has no catalog.
  for (std::uint8_t code : {std::uint8_t{17}, std::uint8_t{5}}) {
    std::string sn = "SL-dev-" + std::to_string(code);
    start_soft_limit_batch(sn, 1, code);
    EXPECT_FALSE(push_soft_limit_hit(sn, 1, hit(1)));
    EXPECT_FALSE(flush_soft_limit_batch(sn, 1)) << int(code);
    // The entry is still registered here, but the flush has already emptied it, so there is
    // nothing to summarise.
    EXPECT_FALSE(take_soft_limit_batch(sn));
  }
}

}  // namespace
}  // namespace ovix::sdk
