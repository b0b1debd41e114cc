/*
 * Feeds encoded tactile point clouds into a test subscription and checks what each drain of the
 * cloud slot hands back: nothing, an update, an invalid frame or the end of the stream. The
 * fixture supplies the subscription, the sending helper and the sender. One state lives through
 * all the steps, and each step counts on the one before having emptied the queue, so their order
 * matters.
 */
#include "commands/viz/glove/glove_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/compact/compact.hpp"
#include "sdk/subscription_hub/fed_subscription_test_support.hpp"

namespace ovix::cli::viz {
namespace {

constexpr std::size_t kCloudSlot = 4;

// A valid tactile point cloud whose every point has `pressure`.
std::vector<std::uint8_t> cloud_bytes(float pressure) {
  core::PointCloud c;
  // A point is four consecutive 4-byte floats, which gives the stride of 16 and puts the pressure
  // at offset 12.
  c.point_stride = 16;
  c.header.frame_id = "tactile_frame";
  c.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
  c.data.assign(526 * 16, 0);
  for (std::size_t i = 0; i < c.data.size(); i += 16) {
    const float v[4] = {0.1f, 0.2f, 0.3f, pressure};
    std::memcpy(c.data.data() + i, v, sizeof v);
  }
  return core::compact_to_bytes(c);
}

float first_pressure(const GloveItem& item) {
  return std::get<TactilePointsUpdate>(*item.update).points.at(0).pressure;
}

using GloveCloudDrain = sdk::testing::FedSubscriptionTest;

TEST_F(GloveCloudDrain, EachTickTakesTheNewestCloudIntoTheStorageOfTheOneBefore) {
  GloveStreamState state;
  state.device_name = "ZG1E0001";
  state.subs.tactile_point_cloud = make<core::PointCloud>("tactile_point_cloud", 0);

  EXPECT_FALSE(drain_glove_topic(state, kCloudSlot)) << "nothing was queued";

  send(cloud_bytes(0.25f));
  send(cloud_bytes(0.5f));
  // Two clouds are queued and one drain takes both: 0.25 is passed over and 0.5 comes back.
  auto item = drain_glove_topic(state, kCloudSlot);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->kind, GloveItem::Kind::Update) << item->text;
  EXPECT_EQ(first_pressure(*item), 0.5f);
  ASSERT_TRUE(state.cloud_received);
  ASSERT_EQ(state.cloud_received->data.size(), 526u * 16) << "the state keeps the drained cloud";
  // Every cloud here has the same size, so decoding the next one needs no larger buffer and the
  // address must stay the same.
  const auto* storage = state.cloud_received->data.data();

  EXPECT_FALSE(drain_glove_topic(state, kCloudSlot));
  send(cloud_bytes(0.75f));
  item = drain_glove_topic(state, kCloudSlot);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->kind, GloveItem::Kind::Update) << item->text;
  EXPECT_EQ(first_pressure(*item), 0.75f);
  EXPECT_EQ(state.cloud_received->data.data(), storage) << "a cloud decodes into the one before";

  // An undecodable message is an invalid frame; the next cloud is an update again.
  send({0xFF});
  item = drain_glove_topic(state, kCloudSlot);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, GloveItem::Kind::Invalid);
  EXPECT_NE(item->text.find("tactile point cloud stream failed for ZG1E0001"), std::string::npos)
      << item->text;
  send(cloud_bytes(1.0f));
  item = drain_glove_topic(state, kCloudSlot);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->kind, GloveItem::Kind::Update) << item->text;
  EXPECT_EQ(first_pressure(*item), 1.0f);

  // Dropping the sender closes the stream, which has to be told apart from a message that fails to
  // decode.
  tx.reset();
  item = drain_glove_topic(state, kCloudSlot);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, GloveItem::Kind::Ended);
}

}  // namespace
}  // namespace ovix::cli::viz
