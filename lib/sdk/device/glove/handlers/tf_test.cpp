/*
 * Tests both transform handlers through a fake hub or a broadcast channel, and the Euler
 * conversions directly. Expected rotations are built with Eigen in double precision, so they do
 * not depend on the quaternion code under test. The timed tests change the store or its cached
 * model between two received messages and then wait for the next tick to show the effect. Log
 * capture tells a single reload or warning from a repeated one, which the published transforms
 * alone could not show.
 */
#include "sdk/device/glove/handlers/tf.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <fstream>
#include <numbers>

#include "client/testing/log_capture.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "sdk/storage/storage_test_home.hpp"

namespace ovix::sdk::glove {
namespace {

using client::testing::LogCapture;
using testing::FakeGloveHub;
constexpr double kPi = std::numbers::pi;

// Multiplies yaw, pitch and roll in that order, the same Z-Y-X convention as quat_from_euler, as a
// reference worked out separately.
Eigen::Quaterniond rpy(double roll, double pitch, double yaw) {
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
         Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
}

// The orientation lists w last. The default time of 5000 µs is the one the per-side test looks for
// in the output.
core::ImuData palm(const Eigen::Quaterniond& q, std::uint64_t t_us = 5000) {
  core::ImuData imu;
  imu.header.timestamp_us = t_us;
  imu.orientation = {q.x(), q.y(), q.z(), q.w()};
  return imu;
}

// Eigen's constructor takes w first. The angular distance is the same for q and -q, so the sign of
// the whole quaternion does not matter.
double angle_to(const core::Quaternion<float>& got, const Eigen::Quaterniond& expected) {
  return Eigen::Quaterniond(got.w, got.x, got.y, got.z).angularDistance(expected);
}

TEST(TfHandler, WaistToWristPerSideAndOffset) {
  struct Case {
    const char* name;
    const char* side;  // nullptr: no hand_side
    Eigen::Quaterniond imu;
    std::optional<std::vector<double>> position;  // stored values
    std::optional<std::vector<double>> rpy_deg;
    std::string child;
    std::array<float, 3> translation;
    Eigen::Quaterniond rotation;
  };
  const Eigen::Quaterniond id = Eigen::Quaterniond::Identity();
  const Eigen::Quaterniond tilted = rpy(0.3, -0.2, 0.5);
  // Expected rotations read offset * body * side turn from left to right, with identity factors
  // left out. The default offset is a yaw of -90° on the left and 90° on the right; the side turn
  // is a roll of 90° on the left and -90° on the right.
  const Case cases[] = {
      {"left at rest, defaults",
       "left",
       id,
       {},
       {},
       "l_wrist",
       {0.1f, 0.15f, 0.05f},
       rpy(0, 0, -kPi / 2) * rpy(kPi / 2, 0, 0)},
      {"left mirrors roll and pitch",
       "left",
       tilted,
       {},
       {},
       "l_wrist",
       {0.1f, 0.15f, 0.05f},
       rpy(0, 0, -kPi / 2) * rpy(-0.3, 0.2, 0.5) * rpy(kPi / 2, 0, 0)},
      {"right keeps them",
       "right",
       tilted,
       {},
       {},
       "r_wrist",
       {0.1f, -0.15f, 0.05f},
       rpy(0, 0, kPi / 2) * tilted * rpy(-kPi / 2, 0, 0)},
      {"two-number position ignored, rpy read alone",
       "left",
       id,
       std::vector<double>{1, 2},
       std::vector<double>{0, 0, 0},
       "l_wrist",
       {0.1f, 0.15f, 0.05f},
       rpy(kPi / 2, 0, 0)},
      {"stored offset",
       "right",
       id,
       std::vector<double>{0.2, 0.3, 0.4},
       std::vector<double>{10, 20, 30},
       "r_wrist",
       {0.2f, 0.3f, 0.4f},
       rpy(10 * kPi / 180, 20 * kPi / 180, 30 * kPi / 180) * rpy(-kPi / 2, 0, 0)},
      {"no hand side",
       nullptr,
       id,
       {},
       {},
       "l_wrist",
       {0.1f, 0.15f, 0.05f},
       rpy(0, 0, -kPi / 2) * rpy(kPi / 2, 0, 0)},
  };
  // Numbers the serials so that no two cases share one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGloveHub hub("GLOVE-TF-" + std::to_string(++n));
    // Returns void, as ASSERT_TRUE needs; a failure inside it leaves only the lambda.
    auto store_list = [&](std::string_view key, const std::vector<double>& values) {
      toml::array list;
      for (double v : values) list.push_back(v);
      ASSERT_TRUE(hub.store()->set_value(key, list));
    };
    // Sets only the keys the case names, so the others exercise the defaults.
    if (c.position) store_list("visualization.waist_to_wrist_offset.position", *c.position);
    if (c.rpy_deg) store_list("visualization.waist_to_wrist_offset.rpy", *c.rpy_deg);
    // Without a hand_side parameter the left hand's defaults and frame name are expected.
    auto topic = hub.start(tf_handler(),
                           c.side ? testing::hand_side_params(c.side) : VirtualHandlerParams{});
    ASSERT_TRUE(topic);
    ASSERT_TRUE(topic->send(palm(c.imu)));
    auto out = topic->next<core::FrameTransforms>();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->transforms.size(), 1u);
    const core::FrameTransform& t = out->transforms[0];
    EXPECT_EQ(t.timestamp_us, 5000u);
    EXPECT_EQ(t.parent_frame_id, "waist");
    EXPECT_EQ(t.child_frame_id, c.child);
    // Compared exactly, as stored doubles are read back as 32-bit floats: 0.2 becomes 0.2f. The
    // rotation needs a tolerance because of its trigonometry.
    EXPECT_EQ(t.translation, c.translation);
    EXPECT_LT(angle_to(t.rotation, c.rotation), 1e-5);
  }
}

TEST(TfHandler, UndecodableSamplesAreWarnedOncePerTenSeconds) {
  FakeGloveHub hub("GLOVE-TF-BAD");
  auto topic = hub.start(tf_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(topic);
  LogCapture logs;
  // One byte is too short for a sample, so the decoder runs out of data each time.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(topic->send_bytes({0x05}));
  ASSERT_TRUE(topic->send(palm(Eigen::Quaterniond::Identity(), 77)));
  // The good sample was sent last, so waiting for its output shows that the bad ones did not stop
  // the handler, and puts the count after their handling.
  auto out = topic->next<core::FrameTransforms>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->transforms.at(0).timestamp_us, 77u);
  EXPECT_EQ(logs.count("tf handler: deserialize error: Hit the end of buffer, expected more data"),
            1u)
      << logs.all();
}

TEST(TfQuaternions, EulerRoundTripAndTheGimbalEdge) {
  // The angles stay inside the ranges the inverse can return, roll and yaw within ±π and pitch
  // within ±π/2, so each triple comes back as itself.
  for (auto [r, p, y] : {std::array<float, 3>{0.3f, -0.2f, 0.5f}, {-2.5f, 1.2f, -3.0f}}) {
    auto back = euler_from_quat(quat_from_euler(r, p, y));
    EXPECT_NEAR(back[0], r, 1e-5);
    EXPECT_NEAR(back[1], p, 1e-5);
    EXPECT_NEAR(back[2], y, 1e-5);
  }
  // Rounding can put the pitch's sine just above 1: it is held at the pole.
  EXPECT_EQ(euler_from_quat(QuatF{0.7072f, 0, 0.7072f, 0})[1], std::numbers::pi_v<float> / 2);
  // Here s is about -1.0003, and copysign carries its minus sign to the pole.
  EXPECT_EQ(euler_from_quat(QuatF{0.7072f, 0, -0.7072f, 0})[1], -std::numbers::pi_v<float> / 2);
}

TEST(TfStaticHandler, PublishesAtOnceThenEverySecondAndReloadsOnANewGeneration) {
  sdk::testing::TestHome home;
  FakeGloveHub hub("GLOVE-TFS-1");
  // A store of a named user, so that a hand-model path may be set.
  auto store = std::make_shared<SdkParamStore>("GLOVE-TFS-1", core::kDeviceClassGlove,
                                               std::string("alice"), toml::table{}, false);
  // The handler is started below without a hand_side and so uses the left model; this copy gives
  // the expected translation.
  const auto builtin = HandIkSolver::from_urdf(builtin_hand_urdf(HandSide::Left));
  ASSERT_TRUE(builtin);
  LogCapture logs;
  auto [tx, rx] = base::channel::make_broadcast<HubMessage>(1);
  // Read before the handler starts: it publishes at once, on a worker of its own.
  const std::uint64_t wall_before = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  // Spawned directly rather than through the hub, so that the handler reads the store made above.
  // The period is the default of one second.
  auto output = tf_static_handler()(std::move(rx), store, {}, hub.runtime());
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(logs.has("hand_side not available, falling back to \"hand_emf_tx\""));
  EXPECT_TRUE(logs.has("hand_side not available, falling back to \"palm_imu_link\""));

  // Empty on a timeout and also on a message that does not decode, so one ASSERT_TRUE covers both.
  auto next = [&](std::chrono::milliseconds within) -> std::optional<core::FrameTransforms> {
    auto item = output->recv_for(within);
    if (!item) return std::nullopt;
    auto value = core::compact_decode<core::FrameTransforms>(**item);
    return value ? std::optional(*value) : std::nullopt;
  };
  // Taken after the spawn, when the first message may already be out; the 900 ms check below
  // leaves 100 ms of a period for that.
  const auto t0 = std::chrono::steady_clock::now();
  auto first = next(std::chrono::milliseconds(500));  // at once
  ASSERT_TRUE(first);
  ASSERT_EQ(first->transforms.size(), 2u);
  const auto& emf = first->transforms[0];
  const auto& imu = first->transforms[1];
  EXPECT_EQ(emf.parent_frame_id, "l_wrist");
  EXPECT_EQ(emf.child_frame_id, "hand_emf_tx");
  EXPECT_EQ(imu.child_frame_id, "palm_imu_link");
  EXPECT_EQ(emf.translation, builtin->wrist_to_emf_tx().translation);
  EXPECT_EQ(imu.translation, builtin->wrist_to_emf_tx().translation);
  EXPECT_EQ((std::array<float, 4>{imu.rotation.x, imu.rotation.y, imu.rotation.z, imu.rotation.w}),
            (std::array<float, 4>{0, 0.70710677f, 0.70710677f, 0}));
  // Allows the stamp to lie 1 ms before the earlier clock reading, and less than 2 s after it.
  EXPECT_GE(emf.timestamp_us + 1000, wall_before);
  EXPECT_LT(emf.timestamp_us, wall_before + 2'000'000);

  // A new model that does not parse: one warning, the old transform stays.
  const auto broken = home.path() / "broken_model.urdf";
  std::ofstream(broken) << "<robot name=\"x\"><joint";
  ASSERT_TRUE(
      store->set_value("calibration.hand_model_path", toml::value<std::string>(broken.string())));
  // 1500 ms outlasts the one-second period, so a timeout here means a tick that did not publish.
  auto second = next(std::chrono::milliseconds(1500));
  ASSERT_TRUE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(second->transforms[0].translation, emf.translation);
  // One more tick at an unchanged revision, so that a repeated reload would show in the count
  // below.
  auto third = next(std::chrono::milliseconds(1500));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->transforms[0].translation, emf.translation);
  // The broken file is refused by the reader, so the built-in model is resolved again; the
  // reload succeeds once, at the new generation, and is not repeated.
  EXPECT_EQ(
      logs.count(fmt::format("tf_static: reloaded hand model for sn=GLOVE-TFS-1 generation={}",
                             store->revision())),
      1u)
      << logs.all();

  // A small model whose one joint puts emf_tx_base at 0.01 0.02 0.03 from the wrist, the
  // translation looked for after the next tick.
  const auto good = home.path() / "model_v3.urdf";
  std::ofstream(good)
      << "<robot name=\"left_hand\"><link name=\"wrist\"/><link name=\"emf_tx_base\"/>"
         "<joint name=\"emf_tx_base_fixed\" type=\"fixed\"><parent link=\"wrist\"/>"
         "<child link=\"emf_tx_base\"/><origin xyz=\"0.01 0.02 0.03\"/></joint></robot>";
  ASSERT_TRUE(
      store->set_value("calibration.hand_model_path", toml::value<std::string>(good.string())));
  auto fourth = next(std::chrono::milliseconds(1500));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->transforms[0].translation, (std::array<float, 3>{0.01f, 0.02f, 0.03f}));

  { auto gone = std::move(*output); }  // the last receiver: the next tick ends the task
}

TEST(TfStaticHandler, AModelThatDoesNotParseFailsTheStartAndABadReloadWarnsOnce) {
  // The online path reads only files that parse; a cached text that does not is what the
  // kinematics refuses.
  FakeGloveHub hub("GLOVE-TFS-2");
  // The transform is loaded while the handler is being built, so this text makes the start itself
  // fail.
  hub.store()->set_hand_model_cache(0, std::make_shared<const std::string>("<robot"));
  auto failed = hub.start(tf_static_handler());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Internal error: Failed to parse URDF string: "))
      << failed.error().message();

  // Drops the bad text, so that the next start succeeds and has a transform to keep when a later
  // reload fails.
  hub.store()->invalidate_hand_model_cache();
  LogCapture logs;
  auto topic = hub.start(tf_static_handler(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(topic);
  ASSERT_TRUE(topic->next<core::FrameTransforms>());
  // Read before the invalidation, which is expected to move the revision by one; the warning must
  // name this number.
  const std::uint64_t generation = hub.store()->revision() + 1;
  hub.store()->invalidate_hand_model_cache();  // the generation moves...
  hub.store()->set_hand_model_cache(
      0, std::make_shared<const std::string>("<robot"));  // ...to a bad text
  // Two ticks at the bad revision: both still publish, but only the first tries to load.
  ASSERT_TRUE(topic->next<core::FrameTransforms>(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(topic->next<core::FrameTransforms>(std::chrono::milliseconds(1500)));
  // Matches the prefix alone, as the error's own text follows it; each match adds 1.
  std::size_t warned = 0;
  for (const auto& m : logs.messages()) {
    warned +=
        m.starts_with(fmt::format("tf_static: failed to reload hand model for sn=GLOVE-TFS-2 "
                                  "generation={}, keeping previous model: ",
                                  generation));
  }
  EXPECT_EQ(warned, 1u) << logs.all();
}

}  // namespace
}  // namespace ovix::sdk::glove
