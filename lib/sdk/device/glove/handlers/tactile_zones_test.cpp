/*
 * Tests the cache by itself and then the handler that fills it. The first test uses a local cache
 * and checks which frame a time picks, how old frames fall out and what removal leaves behind. The
 * second sends good, wrongly shaped and undecodable messages through a fake hub and watches the
 * output, the shared cache and the log.
 */
#include "sdk/device/glove/handlers/tactile_zones.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using client::testing::LogCapture;
using testing::FakeGloveHub;

// The sizes run palm, thumb, index, middle, ring, pinky; the defaults are the accepted layout, and
// other sizes make a frame the handler refuses.
core::TactileZones zones(std::uint64_t t_us,
                         std::array<std::size_t, 6> sizes = {308, 50, 45, 60, 54, 55}) {
  core::TactileZones z;
  z.header.timestamp_us = t_us;
  z.palm.assign(sizes[0], 1.0f);
  z.thumb.assign(sizes[1], 2.0f);
  z.index.assign(sizes[2], 3.0f);
  z.middle.assign(sizes[3], 4.0f);
  z.ring.assign(sizes[4], 5.0f);
  z.pinky.assign(sizes[5], 6.0f);
  return z;
}

TEST(ZonesCache, LookupByTime) {
  ZonesCache cache;
  EXPECT_EQ(cache.lookup("SN-Z1", 5), nullptr);
  for (std::uint64_t t : {990'000, 1'000'000, 1'010'000}) {
    cache.push("SN-Z1", std::make_shared<const core::TactileZones>(zones(t)));
  }
  struct Case {
    std::uint64_t ts;
    std::uint64_t picked;
  };
  // A time between two frames gets the earlier one, and a time after all of them gets the last.
  const Case cases[] = {{1'000'000, 1'000'000},
                        {1'005'000, 1'000'000},
                        {5, 1'010'000},  // older than all
                        {0, 1'010'000},
                        {2'000'000, 1'010'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    auto got = cache.lookup("SN-Z1", c.ts);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.timestamp_us, c.picked);
  }
  // 70 pushes into a depth of 64 leave the frames stamped 7 to 70.
  for (std::uint64_t t = 1; t <= 70; ++t)
    cache.push("SN-Z2", std::make_shared<const core::TactileZones>(zones(t)));
  EXPECT_EQ(cache.lookup("SN-Z2", 6)->header.timestamp_us, 70u);  // 1..6 fell out: the newest
  EXPECT_EQ(cache.lookup("SN-Z2", 7)->header.timestamp_us, 7u);
  cache.remove("SN-Z2");
  EXPECT_EQ(cache.lookup("SN-Z2", 0), nullptr);
}

TEST(TactileZonesCacheHandler, RepublishesGoodFramesAndDropsTheQueueOnABadOne) {
  FakeGloveHub hub("GLOVE-ZONES-1");
  auto topic = hub.start(tactile_zones_cache_handler());
  ASSERT_TRUE(topic);
  ASSERT_TRUE(topic->send(zones(100)));
  auto out = topic->next<core::TactileZones>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header.timestamp_us, 100u);
  EXPECT_EQ(out->thumb.size(), 50u);
  // Needs no wait: the handler caches a frame before it publishes it, and the output has already
  // arrived.
  ASSERT_TRUE(zones_cache().lookup(hub.serial(), 0));

  LogCapture logs;
  ASSERT_TRUE(topic->send(zones(200, {308, 60, 54, 60, 54, 55})));  // legacy layout
  // A second frame of the same bad shape, to show that the mismatch is logged once and not per
  // frame.
  ASSERT_TRUE(topic->send(zones(300, {308, 60, 54, 60, 54, 55})));
  ASSERT_TRUE(topic->send_bytes({0x01}));
  // One wait covers all three messages, as none of them may produce output.
  EXPECT_EQ(topic->next<core::TactileZones>(200ms), std::nullopt);
  EXPECT_EQ(zones_cache().lookup(hub.serial(), 0), nullptr);
  std::size_t legacy = 0;
  for (const auto& m : logs.messages())
    legacy += m.starts_with("tactile_len_mismatch: legacy 768 TactileZones");
  EXPECT_EQ(legacy, 1u) << logs.all();
  EXPECT_TRUE(
      logs.has("tactile_zones_cache: failed to deserialize TactileZones: Hit the end of buffer, "
               "expected more data"))
      << logs.all();
  // A good frame after the refusals is republished and starts a new queue, so a bad one does not
  // block the device for good.
  ASSERT_TRUE(topic->send(zones(400)));
  auto back = topic->next<core::TactileZones>();
  ASSERT_TRUE(back);
  EXPECT_EQ(zones_cache().lookup(hub.serial(), 0)->header.timestamp_us, 400u);
}

}  // namespace
}  // namespace ovix::sdk::glove
