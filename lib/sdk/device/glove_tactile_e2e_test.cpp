// The glove's tactile matrix, the top-level "tactile" stream its pipelines read, against the
// simulated glove on loopback, through the SDK manager and the device handle.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "core/schema/types.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTaxels = 24 * 31;

TEST(GloveTactile, TheGloveStreamsItsTactileMatrixAtTheTopLevel) {
  testing::ConnectedSim glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;

  // Listed as the device's own topic with the frame's schema id, beside the node's stream.
  const auto listed = d.resource_list();
  const auto entry = std::find_if(listed.begin(), listed.end(),
                                  [](const DeviceResourceEntry& e) { return e.path == "tactile"; });
  ASSERT_NE(entry, listed.end());
  EXPECT_EQ(entry->schema_id, core::TactileFrame::kSchemaId);
  EXPECT_EQ(entry->schema_id, 0x0100);
  EXPECT_TRUE(entry->real);
  EXPECT_TRUE(entry->can_sub);
  EXPECT_FALSE(entry->can_get || entry->can_set || entry->can_pub);
  EXPECT_FALSE(d.prefers_virtual_topic("tactile"));

  auto frames = d.subscribe<core::TactileFrame>("tactile");
  ASSERT_TRUE(frames) << frames.error().message();
  std::vector<core::TactileFrame> got;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       got.size() < 3 && std::chrono::steady_clock::now() < end;) {
    auto frame = frames->try_recv();
    if (frame) {
      got.push_back(std::move(*frame));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_EQ(got.size(), 3u) << "fewer than 3 tactile frames within 5 s";
  for (std::size_t i = 0; i < got.size(); ++i) {
    const core::TactileFrame& f = got[i];
    // The 24 x 31 contract the tactile pipelines check.
    ASSERT_EQ(f.data.size(), kTaxels) << i;
    EXPECT_EQ(f.header.frame_id, "tactile");
    EXPECT_NE(f.header.timestamp_us, 0u);
    if (i > 0) {
      EXPECT_GT(f.header.seq, got[i - 1].header.seq);
      EXPECT_GE(f.header.timestamp_us, got[i - 1].header.timestamp_us);
    }
    // A resting load on every taxel and one contact well above it.
    const auto [low, high] = std::minmax_element(f.data.begin(), f.data.end());
    EXPECT_TRUE(
        std::all_of(f.data.begin(), f.data.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_GT(*low, 0.0f);
    EXPECT_GT(*high, 10.0f * *low);
  }
}

}  // namespace
}  // namespace ovix::sdk
