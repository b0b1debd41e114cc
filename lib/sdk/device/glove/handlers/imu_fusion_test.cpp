/*
 * Runs the fusion handler behind a fake glove hub and checks what it publishes, logs and counts.
 * One test takes the spawn from the device catalog and follows two samples through decoding and
 * filtering, with undecodable bytes between them. The other pauses the workers to overflow two
 * small inputs and checks how the loss is reported.
 */
#include "sdk/device/glove/handlers/imu_fusion.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "sdk/device/device_catalog.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using client::testing::LogCapture;
using testing::FakeGloveHub;

core::ImuData raw(std::uint32_t seq, std::uint64_t t_us, core::Vector3F64 a,
                  core::Vector3F64 g = {}) {
  core::ImuData imu;
  imu.header = {seq, t_us, "imu_palm"};
  imu.orientation = {9, 9, 9, 9};  // what the device sends there is replaced
  imu.orientation_covariance = {-1, 2, 3, 4, 5, 6, 7, 8, 9};
  imu.angular_velocity = g;
  imu.angular_velocity_covariance[4] = 0.25;
  imu.linear_acceleration = a;
  imu.linear_acceleration_covariance[8] = 0.5;
  return imu;
}

TEST(ImuFusionHandler, RepublishesEachSampleWithTheFiltersOrientation) {
  VirtualCatalogRegistry catalog;
  install_device_catalog(catalog);
  auto spawn = catalog.handler(core::kDeviceClassGlove, "imu_data/index");
  ASSERT_TRUE(spawn);
  FakeGloveHub hub("GLOVE-IMU-1");
  auto topic = hub.start(spawn);
  ASSERT_TRUE(topic);

  // Gravity wholly on +y means a roll of 90 degrees. The half angle is 45 degrees, so x and w are
  // both sqrt(0.5).
  ASSERT_TRUE(topic->send(raw(1, 1'000, {0, 9.81, 0})));
  auto first = topic->next<core::ImuData>();
  ASSERT_TRUE(first);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(first->orientation.x, h, 1e-12);  // roll +90 degrees, the tilt estimate
  EXPECT_NEAR(first->orientation.w, h, 1e-12);
  // The -1 sent in front comes back as 0, and 2 to 9 are untouched.
  EXPECT_EQ(first->orientation_covariance, (std::array<double, 9>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(first->header.seq, 1u);
  EXPECT_EQ(first->header.frame_id, "imu_palm");
  EXPECT_EQ(first->angular_velocity_covariance[4], 0.25);
  EXPECT_EQ(first->linear_acceleration.y, 9.81);

  LogCapture logs;
  // Neither bad message yields an output, so the next one received must be seq 2.
  ASSERT_TRUE(topic->send_bytes({0x01}));  // not an ImuData
  ASSERT_TRUE(topic->send_bytes({0x02}));  // warned once per 10 s
  // The stamps are 11,000 and 1,000 us, so 10 ms passed; at 1 rad/s about z that is a turn of 0.01
  // rad.
  ASSERT_TRUE(topic->send(raw(2, 11'000, {0, 9.81, 0}, {0, 0, 1.0})));
  auto second = topic->next<core::ImuData>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.seq, 2u);
  const Eigen::Quaterniond q1(first->orientation.w, first->orientation.x, first->orientation.y,
                              first->orientation.z);
  const Eigen::Quaterniond q2(second->orientation.w, second->orientation.x, second->orientation.y,
                              second->orientation.z);
  EXPECT_NEAR(q1.angularDistance(q2), 0.01, 5e-4);  // 10 ms at 1 rad/s, then fused
  EXPECT_EQ(logs.count("imu_data handler: failed to deserialize ImuData: Hit the end of buffer, "
                       "expected more data"),
            1u)
      << logs.all();

  // Dropping the input ends the topic's source, which the handler loop logs on its own thread,
  // hence the wait.
  topic->input.reset();
  EXPECT_TRUE(test::wait_until([&] { return logs.has("imu_data handler: source closed"); }));
}

TEST(ImuFusionHandler, LagOfEveryImuTopicCountsUnderImuData) {
  FakeGloveHub hub("GLOVE-IMU-LAG");
  LogCapture logs;
  std::vector<testing::RunningTopic> topics;
  for (const char* imu : {"imu_data/palm", "imu_data/pinky"}) {
    auto topic = hub.start(imu_fusion_handler(imu), {}, 2);
    ASSERT_TRUE(topic);
    topics.push_back(std::move(*topic));
  }
  // With the workers running, they could drain the inputs between sends and the loss would vary
  // from run to run.
  auto resume = hub.pause();
  for (auto& topic : topics) {
    // EXPECT, not ASSERT: the workers must be resumed whatever happens.
    for (std::uint32_t i = 0; i < 10; ++i)
      EXPECT_TRUE(topic.send(raw(i, 1000 + i * 1000ull, {0, 0, 9.81})));
  }
  resume();
  for (auto& topic : topics) {
    auto kept = topic.next<core::ImuData>();
    ASSERT_TRUE(kept);
    // Ten samples, seq 0 to 9, went into an input of two, so 0 to 7 were lost and 8 comes first.
    EXPECT_EQ(kept->header.seq, 8u);  // the oldest of the two kept
  }
  // Two topics lost 8 each. The sum stands under the name given in the handler's texts, so the
  // full topic name has no count.
  EXPECT_EQ(hub.lagged("imu_data"), 16u);
  EXPECT_EQ(hub.lagged("imu_data/palm"), 0u);
  EXPECT_EQ(logs.count("imu_data handler: lagged 8 messages"), 2u) << logs.all();
}

}  // namespace
}  // namespace ovix::sdk::glove
