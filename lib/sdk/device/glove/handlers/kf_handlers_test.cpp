// The shared finger filters and the Kalman IMU handlers.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/compact/compact.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/kf_imu.hpp"
#include "sdk/device/glove/handlers/kf_shared.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk::glove {
namespace {

using algorithms::dh_mount_of;
using algorithms::Mat3;
using namespace std::chrono_literals;

// Answers every suffix with the identity, so a filter created from it logs no mount warning.
MountReader identity_reader() {
  return [](std::string_view) -> std::optional<std::array<double, 9>> {
    return std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  };
}
// Behaves like a store without mounts, which takes `get_or_create` through its three warning
// branches.
MountReader empty_reader() {
  return [](std::string_view) -> std::optional<std::array<double, 9>> { return std::nullopt; };
}

// Gravity on z and a slow turn about x; the seq is what tells the outputs apart.
core::ImuData still_sample(std::uint32_t seq) {
  core::ImuData d;
  d.header.seq = seq;
  d.linear_acceleration = {0, 0, 9.80665};
  d.angular_velocity = {0.01, 0, 0};
  return d;
}

TEST(KfRegistry, StoredDhMountRowsPerSide) {
  Mat3 right_rows, left_rows;
  // Eigen's comma initializer fills row by row. The left matrix is the right one with its first
  // and third rows negated.
  right_rows << 0, 0, 1, 0, -1, 0, 1, 0, 0;
  left_rows << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  EXPECT_EQ(dh_mount_of(Mat3::Identity(), true), right_rows);
  EXPECT_EQ(dh_mount_of(Mat3::Identity(), false), left_rows);
  // Through the registry: the filter's mount is the converted stored value once it has a chain.
  for (bool right : {true, false}) {
    const std::string serial = right ? "KF-SIDE-R" : "KF-SIDE-L";
    auto shared = KfRegistry::global().get_or_create(serial, right, "index", identity_reader());
    // `install_chain` expects its caller to hold this lock.
    std::lock_guard lock(shared->mutex);
    install_chain(shared->kf, "index", builtin_hand_urdf(right ? HandSide::Right : HandSide::Left));
    ASSERT_TRUE(shared->kf.mount());
    EXPECT_EQ(*shared->kf.mount(), right ? right_rows : left_rows);
    // Erases the registry's handle alone. `shared` was declared before `lock` and so is destroyed
    // after it, which keeps the mutex alive until it is unlocked.
    KfRegistry::global().remove_device(serial);
  }
}

TEST(KfRegistry, FiltersStayUntilTheDeviceIsRemovedAndMissingMountsAreWarned) {
  test::LogCapture logs;
  auto a = KfRegistry::global().get_or_create("KF-REUSE", false, "ring", empty_reader());
  EXPECT_TRUE(
      logs.has("imu_mount: no imu_mount.ring.r_rx_imu — ring fusion disabled (QP only); run "
               "calibrate_imu_mount"));
  EXPECT_TRUE(
      logs.has("imu_mount: no imu_mount.ring.r_dh_imu — ring mount uses hand-model tip×rx_coil × "
               "r_rx_imu; run calibrate_imu_mount"));
  EXPECT_TRUE(
      logs.has("imu_mount: no imu_mount.palm.b_palm_planted — no palm compensation (ring)"));
  // The entry exists, so this reader is never called and the filter keeps the configuration it was
  // created with.
  auto again = KfRegistry::global().get_or_create("KF-REUSE", false, "ring", identity_reader());
  EXPECT_EQ(a, again);
  auto other = KfRegistry::global().get_or_create("KF-REUSE-2", false, "ring", identity_reader());
  KfRegistry::global().remove_device("KF-REUSE");
  auto fresh = KfRegistry::global().get_or_create("KF-REUSE", false, "ring", identity_reader());
  // `a` still holds the removed filter, so the new one cannot have been given the same address by
  // chance.
  EXPECT_NE(a, fresh);
  // Removal matches the prefix "KF-REUSE|", which the key "KF-REUSE-2|ring" does not start with.
  EXPECT_EQ(other, KfRegistry::global().get_or_create("KF-REUSE-2", false, "ring", empty_reader()))
      << "a serial that merely starts alike keeps its filters";
  KfRegistry::global().remove_device("KF-REUSE");
  KfRegistry::global().remove_device("KF-REUSE-2");
}

TEST(KfRegistry, AChainErrorLeavesTheFilterAndNamesTheMissingJoint) {
  test::LogCapture logs;
  algorithms::JointKf kf(0.002, false);
  std::string urdf = builtin_hand_urdf(HandSide::Left);
  // Both strings are 25 characters long, so one letter of the joint's name changes and the rest of
  // the document stays in place.
  urdf.replace(urdf.find("name=\"ring_rx_coil_fixed\""), 25, "name=\"ring_rx_coilXfixed\"");
  install_chain(kf, "ring", urdf);
  EXPECT_FALSE(kf.has_chain());
  EXPECT_TRUE(logs.has(
      "joint_kf: ring chain unavailable (ring: missing ring_rx_coil_fixed) — fusion disabled"))
      << logs.all();
  // The same filter takes a good chain after the failed attempt. No mount rotation was set on it,
  // hence usable=false in the log.
  install_chain(kf, "ring", builtin_hand_urdf(HandSide::Left));
  EXPECT_TRUE(kf.has_chain());
  EXPECT_TRUE(
      logs.has("joint_kf: ring chain from hand model URDF (mount = r_dh_imu | tip×rx_coil × "
               "r_rx_imu, usable=false)"));
}

TEST(RateAccumulator, EightSamplesGiveFiveSteps) {
  RateAccumulator acc;
  std::vector<double> after;
  int steps = 0;
  for (int i = 0; i < 8; ++i) {
    steps += acc.admit() ? 1 : 0;
    after.push_back(acc.value);
  }
  EXPECT_EQ(steps, 5);
  // The first sample gives 0.625 and no step; the second gives 1.25, a step, and leaves 0.25. The
  // values are multiples of 1/8, which a double holds exactly, so comparing for equality works.
  EXPECT_EQ(after, (std::vector<double>{0.625, 0.25, 0.875, 0.5, 0.125, 0.75, 0.375, 0.0}));
}

TEST(KfImuHandlers, FingerStepsFiveOfEightAndDropsUndecodableMessagesThePalmForwardsThem) {
  sdk::testing::TestHome home;
  testing::FakeGloveHub hub("KF-HANDLERS-1");
  auto finger = hub.start(kf_imu_finger_handler("index"), testing::hand_side_params("left"));
  ASSERT_TRUE(finger) << finger.error().message();
  // Dropped before the rate accumulator is asked, so the eight good samples start from 0 and give
  // exactly five steps.
  ASSERT_TRUE(finger->send_bytes({0xff}));  // not an ImuData: dropped, not counted
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(finger->send(still_sample(i)));
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto out = finger->next<core::ImuData>();
    ASSERT_TRUE(out) << i;
    EXPECT_EQ(out->header.seq, i) << "the first output is the first decodable message";
  }
  // The running topic created this entry at its first message, so the call returns the filter
  // being fed. The eighth output has already arrived and each step comes before its output, so the
  // count is final.
  auto kf = KfRegistry::global().get_or_create(hub.serial(), false, "index", empty_reader());
  {
    std::lock_guard lock(kf->mutex);
    EXPECT_EQ(kf->kf.sample_count(), 5u);
  }

  auto palm = hub.start(kf_imu_palm_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(palm) << palm.error().message();
  // The palm's first message brings the accumulator to 0.625, below 1, so it is forwarded without
  // even being decoded.
  ASSERT_TRUE(palm->send_bytes({0xff}));
  auto forwarded = palm->output.recv_for(5s);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(**forwarded, std::vector<std::uint8_t>{0xff});
  KfRegistry::global().remove_device(hub.serial());
}

}  // namespace
}  // namespace ovix::sdk::glove
