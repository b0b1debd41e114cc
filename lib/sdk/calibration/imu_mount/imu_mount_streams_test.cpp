// The streams of an IMU-mount calibration step: over subscriptions the test feeds (what is
// forwarded, dropped and tagged; a stream's end; the stop), and against the simulated glove
// through the SDK manager (a finger step's two streams, the thumb pinch's four, and a failed
// subscription's execution error).

#include "sdk/calibration/imu_mount/imu_mount_streams.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "core/compact/compact.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// An executor thread that runs until the test ends.
struct StreamsRunner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~StreamsRunner() {
    // What the test started runs to its end first (a stopped step's forwarders end at once), so
    // that no coroutine stays suspended on the context; a test that left one waiting is cut
    // short after 5 s.
    work.reset();
    for (auto end = std::chrono::steady_clock::now() + 5s;
         !io.stopped() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    io.stop();
    thread.join();
  }
  /// The streams' next message, waited for at most `limit`; `timed_out` when none came.
  std::optional<StepMessage> next(StepStreams& streams, bool* timed_out = nullptr,
                                  std::chrono::milliseconds limit = 5000ms) {
    asio::cancellation_signal cancel;
    auto future = asio::co_spawn(io, streams.next(),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    if (future.wait_for(limit) != std::future_status::ready) {
      if (timed_out) *timed_out = true;
      // Cancelled as a step cancels the wait its race lost, so that it does not stay pending.
      asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << "the cancelled wait did not end";
      return std::nullopt;
    }
    return future.get();
  }
};

core::ImuData imu_reading(std::uint64_t timestamp_us, double gyro_x = 0.1, double accel_z = 9.81) {
  core::ImuData r;
  r.header.timestamp_us = timestamp_us;
  r.angular_velocity = {gyro_x, -0.2, 0.3};
  r.linear_acceleration = {0.5, -0.25, accel_z};
  return r;
}

class FedStreams : public ::ovix::sdk::testing::HubTest {
 protected:
  template <class T>
  Subscription<T> feed(std::optional<HubSender>& tx) {
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(64);
    tx.emplace(std::move(sender));
    return Subscription<T>(hub, dev, "t", HubReceiver{std::move(receiver), 0, make_closed_flag()},
                           0);
  }
  template <class T>
  void send(std::optional<HubSender>& tx, const T& value) {
    ASSERT_TRUE(
        tx->send(std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(value))));
  }
  static bool wait_until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 5s; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  StreamsRunner runner;
  std::optional<HubSender> imu_tx, palm_tx, emf_tx, joints_tx;
};

TEST(ImuSampleOf, SecondsFromTheHeaderAndReadingsWithABadValueOrTimeDropped) {
  const auto sample = imu_sample_of(imu_reading(2'500'000));
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->t, 2.5);
  EXPECT_EQ(sample->gyro, Eigen::Vector3d(0.1, -0.2, 0.3));
  EXPECT_EQ(sample->accel, Eigen::Vector3d(0.5, -0.25, 9.81));
  EXPECT_TRUE(imu_sample_of(imu_reading(1)));
  struct Case {
    const char* what;
    core::ImuData r;
  };
  const Case dropped[] = {
      {"time 0", imu_reading(0)},
      {"NaN rate", imu_reading(1'000'000, kNotANumber)},
      {"infinite acceleration", imu_reading(1'000'000, 0.1, -kInfinity)},
  };
  for (const auto& c : dropped) EXPECT_FALSE(imu_sample_of(c.r)) << c.what;
}

TEST_F(FedStreams, EachStreamsMessagesComeTaggedAndBadReadingsStayBehind) {
  StepStreams streams(runner.io.get_executor());
  streams.forward(feed<core::ImuData>(imu_tx), kThumbImuStream);
  streams.forward(feed<core::ImuData>(palm_tx), kPalmImuStream);
  streams.forward(feed<core::EmfPoseArray>(emf_tx), kEmfStream);
  streams.forward(feed<core::HandJointAngles>(joints_tx), kJointAnglesStream);
  EXPECT_EQ(streams.running(), 4u);
  send(imu_tx, imu_reading(1'000'000));
  send(imu_tx, imu_reading(1'001'250, kNotANumber));
  send(imu_tx, imu_reading(0));
  send(imu_tx, imu_reading(1'002'500, 0.7));
  send(palm_tx, imu_reading(1'000'500, 0.1, kInfinity));
  send(palm_tx, imu_reading(1'001'000, -0.4));
  // Bytes that decode as no reading are passed over; the stream goes on.
  ASSERT_TRUE(palm_tx->send(
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF})));
  send(palm_tx, imu_reading(1'003'000));
  core::EmfPoseArray frame;
  frame.header = {7, 1'002'000, "r_hand_emf_tx"};
  frame.poses.resize(3);
  send(emf_tx, frame);
  core::HandJointAngles angles;
  angles.header = {7, 1'002'000, "r_hand_emf_tx"};
  angles.fingers.resize(5);
  send(joints_tx, angles);

  std::map<std::uint8_t, std::vector<StepMessage>> got;
  for (int i = 0; i < 6; ++i) {
    auto m = runner.next(streams);
    ASSERT_TRUE(m) << "message " << i;
    got[m->stream].push_back(std::move(*m));
  }
  bool timed_out = false;
  EXPECT_FALSE(runner.next(streams, &timed_out, 200ms));
  EXPECT_TRUE(timed_out) << "nothing more was forwarded";
  EXPECT_FALSE(streams.ended());

  auto times = [&](std::uint8_t stream) {
    std::vector<double> t;
    for (const auto& m : got[stream]) t.push_back(std::get<algorithms::ImuSample>(m.value).t);
    return t;
  };
  EXPECT_EQ(times(kThumbImuStream), (std::vector<double>{1.0, 1.0025}));
  EXPECT_EQ(std::get<algorithms::ImuSample>(got[kThumbImuStream][1].value).gyro.x(), 0.7);
  EXPECT_EQ(times(kPalmImuStream), (std::vector<double>{1.001, 1.003}));
  ASSERT_EQ(got[kEmfStream].size(), 1u);
  const auto& f = std::get<core::EmfPoseArray>(got[kEmfStream][0].value);
  EXPECT_EQ(f.header.seq, 7u);
  EXPECT_EQ(f.poses.size(), 3u);
  ASSERT_EQ(got[kJointAnglesStream].size(), 1u);
  EXPECT_EQ(std::get<core::HandJointAngles>(got[kJointAnglesStream][0].value).fingers.size(), 5u);
}

TEST_F(FedStreams, AStreamsEndEndsTheStepsMessagesForGood) {
  StepStreams streams(runner.io.get_executor());
  streams.forward(feed<core::ImuData>(imu_tx), kThumbImuStream);
  streams.forward(feed<core::EmfPoseArray>(emf_tx), kEmfStream);
  send(imu_tx, imu_reading(1'000'000));
  ASSERT_TRUE(runner.next(streams));
  emf_tx.reset();  // the EMF subscription ends; the IMU one would go on
  bool timed_out = false;
  EXPECT_FALSE(runner.next(streams, &timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(streams.ended());
  send(imu_tx, imu_reading(1'001'250));
  EXPECT_FALSE(runner.next(streams, &timed_out));
  EXPECT_FALSE(timed_out) << "ended streams answer at once";
  EXPECT_TRUE(wait_until([&] { return streams.running() == 1; })) << "the ended forwarder is gone";
}

TEST_F(FedStreams, DroppingTheStreamsStopsEveryForwarderAndGivesItsSubscriptionBack) {
  std::optional<StepStreams> streams(std::in_place, runner.io.get_executor());
  streams->forward(feed<core::ImuData>(imu_tx), kThumbImuStream);
  streams->forward(feed<core::EmfPoseArray>(emf_tx), kEmfStream);
  send(imu_tx, imu_reading(1'000'000));
  ASSERT_TRUE(runner.next(*streams));
  ASSERT_EQ(imu_tx->receiver_count(), 1u);
  ASSERT_EQ(emf_tx->receiver_count(), 1u);
  // The stop while both forwarders wait for a message that never comes.
  streams->stop();
  EXPECT_TRUE(wait_until([&] { return streams->running() == 0; }));
  EXPECT_TRUE(
      wait_until([&] { return imu_tx->receiver_count() == 0 && emf_tx->receiver_count() == 0; }));

  // Dropped with messages on their way: the forwarders end and nothing is left waiting.
  streams.emplace(runner.io.get_executor());
  streams->forward(feed<core::ImuData>(imu_tx), kThumbImuStream);
  for (std::uint64_t i = 1; i <= 50; ++i) send(imu_tx, imu_reading(i * 1250));
  streams.reset();
  EXPECT_TRUE(wait_until([&] { return imu_tx->receiver_count() == 0; }));
}

// Against the simulated glove: the streams of a finger step and of the thumb pinch come from
// the glove's topics; a topic the glove lacks fails with the step's subscription error.
TEST(StepStreamsSim, AFingerStepsAndTheThumbPinchsStreamsFromTheSimulatedGlove) {
  sdk::testing::ConnectedSim glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  StreamsRunner runner;
  {
    auto streams =
        subscribe_step_streams(*glove.device, "imu_raw/index", true, runner.io.get_executor());
    ASSERT_TRUE(streams) << streams.error().message();
    EXPECT_EQ(streams->running(), 2u);
    std::size_t samples = 0, frames = 0;
    double last_t = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         (samples < 200 || frames < 10) && std::chrono::steady_clock::now() < end;) {
      auto m = runner.next(*streams);
      ASSERT_TRUE(m) << "the streams ended";
      if (m->stream == kThumbImuStream) {
        const auto& s = std::get<algorithms::ImuSample>(m->value);
        EXPECT_GT(s.t, last_t) << "sample " << samples;
        last_t = s.t;
        // The glove at rest or moving gently: gravity and a few rad/s at most.
        EXPECT_GT(s.accel.norm(), 5.0);
        EXPECT_LT(s.accel.norm(), 15.0);
        EXPECT_LT(s.gyro.norm(), 10.0);
        ++samples;
      } else {
        ASSERT_EQ(m->stream, kEmfStream);
        EXPECT_EQ(std::get<core::EmfPoseArray>(m->value).poses.size(), 5u);
        ++frames;
      }
    }
    EXPECT_GE(samples, 200u);
    EXPECT_GE(frames, 10u);
  }
  {
    StepStreams streams(runner.io.get_executor());
    ASSERT_TRUE(streams.add_imu(*glove.device, "imu_raw/thumb", kThumbImuStream));
    ASSERT_TRUE(streams.add_imu(*glove.device, "imu_raw/palm", kPalmImuStream));
    ASSERT_TRUE(streams.add_emf(*glove.device, kEmfStream));
    ASSERT_TRUE(streams.add_joint_angles(*glove.device, kJointAnglesStream));
    std::map<std::uint8_t, std::size_t> seen;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         seen.size() < 4 && std::chrono::steady_clock::now() < end;) {
      auto m = runner.next(streams);
      ASSERT_TRUE(m) << "the streams ended";
      ++seen[m->stream];
    }
    EXPECT_EQ(seen.size(), 4u) << "every stream forwards";
  }
  for (const char* topic : {"imu_raw/sixth", "imu_raw"}) {
    auto streams = subscribe_step_streams(*glove.device, topic, true, runner.io.get_executor());
    ASSERT_FALSE(streams) << topic;
    EXPECT_EQ(streams.error().kind(), SdkError::Kind::ExecuteError);
    EXPECT_EQ(streams.error().code(), 0x4306u);
    const std::string head =
        std::string("Execute error [calibrate_imu_mount] (0x4306): subscribe '") + topic + "': ";
    EXPECT_TRUE(streams.error().message().starts_with(head)) << streams.error().message();
    EXPECT_GT(streams.error().message().size(), head.size()) << "the reason follows";
  }
}

}  // namespace
}  // namespace ovix::sdk::glove
