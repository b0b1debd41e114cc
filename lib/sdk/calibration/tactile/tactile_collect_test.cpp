/*
 * Checks how pose and tactile samples are paired into one training buffer, first by calling the
 * collect functions directly and then by running both collection tasks on an executor thread. A
 * pose only refreshes the latest posture; a tactile frame is what appends a row, made of one time,
 * 20 angles and 744 pressures, so a pose has to arrive before the frame it belongs to. The task
 * tests share the buffers with the executor thread. They therefore wait on the receive counters
 * while the tasks run, and read the collected rows after the executor has ended and its thread is
 * joined.
 */
#include "sdk/calibration/tactile/tactile_collect.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/compact/compact.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk::glove {
namespace {

// Taxel 0 is negative, so each frame carries one value that must be stored as NaN. A length other
// than 744 makes a frame that is refused; `n` must be at least 1 because data[0] is written.
core::TactileFrame tactile_at(std::uint64_t us, std::size_t n = 744) {
  core::TactileFrame f;
  f.header.timestamp_us = us;
  f.data.assign(n, 1.5f);
  f.data[0] = -2.0f;
  return f;
}

core::HandJointAngles pose_at(std::uint64_t us, double angle = 0.25) {
  core::HandJointAngles a;
  a.header.timestamp_us = us;
  for (int f = 0; f < 5; ++f) a.fingers.push_back({{angle, angle, angle, angle, 9.0}, 1.0});
  return a;
}

// Time 100 is accepted, the second 100 is a duplicate and 90 runs backwards. Both drops count as
// received, but only the first is logged.
TEST(TactileCollect, RepeatedAndReversedTimesAreDroppedWithOneWarning) {
  test::LogCapture logs;
  CollectionBuffers b;
  for (std::uint64_t t : {100u, 100u, 90u}) {
    collect_pose(b, pose_at(t));
    collect_tactile_frame(b, tactile_at(t));
  }
  // Stored times are seconds since the first accepted frame, so a single row has time 0.0 whatever
  // its timestamp.
  EXPECT_EQ(b.times, std::vector<double>{0.0});
  ASSERT_EQ(b.poses.size(), 20u);
  EXPECT_EQ(b.poses[3], 0.25);
  ASSERT_EQ(b.pressures.size(), 744u);
  EXPECT_TRUE(std::isnan(b.pressures[0])) << "a negative pressure is kept as NaN";
  EXPECT_EQ(b.pressures[1], 1.5f);
  EXPECT_EQ(logs.count("collect: dropping non-monotonic tactile timestamp 100 <= 100 (duplicate or "
                       "reversed); further "
                       "such drops silenced"),
            1u);
  EXPECT_EQ(logs.count("collect: first tactile frame received"), 1u);
  EXPECT_EQ(b.tactile_received.load(), 3u);
}

// Every negative value becomes NaN wherever it sits in the frame, the first and the last taxel
// included; negative zero is not negative; NaN and +infinity are kept as they come (a bag with
// an infinite pressure is refused later, at the bag check).
TEST(TactileCollect, NegativePressuresBecomeNaNAtEveryTaxel) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t taxel;
    float in;
    float out;  // NaN: expected NaN
  };
  // The pairs around zero show that the limit is exact: -1e-30 is already negative, while -0.0 and
  // 1e-30 pass unchanged.
  const Case cases[] = {
      {0, -2.0f, kNan},   {1, -0.0f, -0.0f},   {2, 0.0f, 0.0f},    {3, 1e-30f, 1e-30f},
      {4, -1e-30f, kNan}, {5, kNan, kNan},     {6, -kInf, kNan},   {7, kInf, kInf},
      {370, -0.5f, kNan}, {742, 3.25f, 3.25f}, {743, -7.0f, kNan},
  };
  CollectionBuffers b;
  for (int frame = 0; frame < 2; ++frame) {  // the second frame lands behind the first
    collect_pose(b, pose_at(1'000 + frame));
    core::TactileFrame f = tactile_at(1'000 + frame);
    // Removes the helper's own negative value, so that the table alone decides which taxels are
    // negative.
    f.data[0] = 1.5f;
    for (const Case& c : cases) f.data[c.taxel] = c.in;
    collect_tactile_frame(b, f);
  }
  ASSERT_EQ(b.pressures.size(), 2u * 744u);
  for (std::size_t frame = 0; frame < 2; ++frame) {
    const float* values = b.pressures.data() + frame * 744;
    for (const Case& c : cases) {
      const float got = values[c.taxel];
      // NaN is unequal even to itself, so an equality check could not confirm it.
      if (std::isnan(c.out)) {
        EXPECT_TRUE(std::isnan(got)) << "frame " << frame << " taxel " << c.taxel << " in " << c.in;
      } else {
        EXPECT_EQ(got, c.out) << "frame " << frame << " taxel " << c.taxel;
        // -0.0 and 0.0 compare equal, so the sign bit is checked as well to prove that negative
        // zero was not rewritten.
        EXPECT_EQ(std::signbit(got), std::signbit(c.out))
            << "frame " << frame << " taxel " << c.taxel;
      }
    }
    // Taxel 100 is not in the table: its neighbours' NaNs must not spread to it.
    EXPECT_EQ(values[100], 1.5f);
  }
}

TEST(TactileCollect, PairingWindowLengthAndMissingPose) {
  test::LogCapture logs;
  CollectionBuffers b;
  collect_tactile_frame(b, tactile_at(1'000'000));
  EXPECT_EQ(b.without_pose.load(), 1u);
  collect_pose(b, pose_at(1'000'000));
  collect_tactile_frame(b, tactile_at(1'050'000));
  EXPECT_EQ(b.times.size(), 1u) << "50,000 us after the pose: accepted";
  // One microsecond past the 50,000 us window, which is inclusive. The frame is counted as out of
  // sync and adds no row.
  collect_tactile_frame(b, tactile_at(1'050'001));
  EXPECT_EQ(b.out_of_sync.load(), 1u) << "50,001 us: out of sync";
  // These two times lie behind the accepted 1'050'000, yet both frames count as wrong length, so
  // the length is judged before the order of times.
  collect_tactile_frame(b, tactile_at(1'040'000, 768));
  collect_tactile_frame(b, tactile_at(1'040'001, 768));
  EXPECT_EQ(b.rejected_length.load(), 2u);
  EXPECT_EQ(logs.count("collect: tactile frame len 768 != expected 744 (24x31) — incompatible "
                       "device/recording (legacy "
                       "768?); rejecting all such frames"),
            1u);
  core::HandJointAngles four = pose_at(2'000'000, 0.5);
  four.fingers.pop_back();
  collect_pose(b, four);  // fewer than five fingers: the slot keeps the earlier posture
  EXPECT_EQ(b.latest_pose.timestamp_us, 1'000'000u);
  // All five frames above are in the count: one without a pose, one accepted, one out of sync and
  // two of the wrong length.
  collect_stream_failed(b, true, "closed");
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(b.error, "tactile stream ended after 5 frame(s): closed");
  EXPECT_TRUE(logs.has("collect: tactile stream ended after 5 frame(s): closed"));
}

// The two tasks over subscriptions the test feeds, on an executor thread of their own.
class CollectionTasks : public ::ovix::sdk::testing::HubTest {
 protected:
  // Builds a subscription on a private broadcast channel of 64 messages and leaves the sending end
  // in `tx`. Resetting `tx` later ends the stream for the task that reads it.
  template <class T>
  Subscription<T> feed(std::optional<HubSender>& tx) {
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(64);
    tx.emplace(std::move(sender));
    return Subscription<T>(hub, dev, "t", HubReceiver{std::move(receiver), 0, make_closed_flag()},
                           0);
  }
  // Spawns both tasks before the thread starts, so that run() finds work and does not return at
  // once. The subscriptions are moved into the tasks, hence one call per test.
  void start() {
    asio::co_spawn(io, run_tactile_collection(std::move(tactile), buffers, cancel), asio::detached);
    asio::co_spawn(io, run_pose_collection(std::move(poses), buffers, cancel), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  template <class T>
  void send(std::optional<HubSender>& tx, const T& value) {
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(
        tx->send(std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(value))));
  }
  /// Waits (at most 5 s) until `done` holds.
  template <class F>
  bool wait_until(F done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  /// Both tasks have ended: the executor ran out of work.
  bool ended() {
    // The context counts as stopped once run() has no work left, which needs both tasks to be
    // finished. The join that follows makes their writes visible, so the buffers can then be read
    // without the lock.
    if (!wait_until([this] { return io.stopped(); })) return false;
    runner.join();
    return true;
  }
  void TearDown() override {
    // A test that failed early may leave tasks waiting for messages. Cancelling lets run() return;
    // without that the join would hang, and a thread destroyed unjoined would terminate the
    // program.
    cancel.cancel();
    if (runner.joinable()) runner.join();
  }

  asio::io_context io;
  std::thread runner;
  // Must stay declared before the two subscriptions, whose initialisers put the senders in here
  // through feed().
  std::optional<HubSender> tactile_tx, pose_tx;
  Subscription<core::TactileFrame> tactile = feed<core::TactileFrame>(tactile_tx);
  Subscription<core::HandJointAngles> poses = feed<core::HandJointAngles>(pose_tx);
  std::shared_ptr<CollectionBuffers> buffers = std::make_shared<CollectionBuffers>();
  base::channel::CancellationToken cancel;
};

TEST_F(CollectionTasks, PairsTheStreamsUntilCancelled) {
  test::LogCapture logs;
  start();
  send(pose_tx, pose_at(1'000'000));
  // The two streams have no order between them, so the pose must be seen to arrive before any
  // tactile frame is sent.
  ASSERT_TRUE(wait_until([&] { return buffers->pose_received == 1; }));
  for (std::uint64_t t : {1'010'000u, 1'020'000u, 1'060'000u}) send(tactile_tx, tactile_at(t));
  ASSERT_TRUE(wait_until([&] { return buffers->tactile_received == 3; }));
  EXPECT_FALSE(io.stopped()) << "the tasks wait for more";
  cancel.cancel();
  ASSERT_TRUE(ended()) << "cancelling ends both tasks";
  // The frames 10,000 us and 20,000 us after the pose are kept, giving 0.0 and 0.01 s. The one at
  // 60,000 us is outside the window.
  EXPECT_EQ(buffers->times, (std::vector<double>{0.0, 0.01}));
  EXPECT_EQ(buffers->out_of_sync.load(), 1u);
  EXPECT_EQ(buffers->poses.size(), 40u);
  EXPECT_FALSE(buffers->failed);
  EXPECT_TRUE(logs.has("collect: tactile task exit rx=3"));
  EXPECT_TRUE(logs.has("collect: pose task exit rx=1"));
}

TEST_F(CollectionTasks, AFailedStreamEndsItsTaskWithTheText) {
  test::LogCapture logs;
  start();
  send(tactile_tx, tactile_at(5));
  ASSERT_TRUE(wait_until([&] { return buffers->tactile_received == 1; }));
  // Bytes that are no tactile frame: the tactile task ends; the pose task goes on.
  ASSERT_TRUE(tactile_tx->send(
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF})));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(buffers->error_mutex);  // the failing task writes it under the lock
    return buffers->failed;
  }));
  // The failure flag can be visible before the task has left, so its exit line is waited for
  // separately.
  ASSERT_TRUE(wait_until([&] { return logs.has("collect: tactile task exit rx=1"); }));
  {
    std::lock_guard lock(buffers->error_mutex);
    EXPECT_TRUE(buffers->error.starts_with(
        "tactile stream ended after 1 frame(s): Deserialization error: "))
        << buffers->error;
  }
  send(pose_tx, pose_at(7));
  ASSERT_TRUE(wait_until([&] { return buffers->pose_received == 1; }));
  pose_tx.reset();  // the pose stream's end
  ASSERT_TRUE(ended());
  // Both streams report into the same field, so the later pose failure replaces the tactile text
  // checked above.
  EXPECT_EQ(buffers->error, "pose stream ended after 1 frame(s): Device disconnected");
  EXPECT_TRUE(logs.has("collect: pose stream ended after 1 frame(s): Device disconnected"));
  EXPECT_TRUE(logs.has("collect: pose task exit rx=1"));
}

// Messages and cancellation are all in place before the tasks first run, so a count of zero shows
// that the token wins over waiting data.
TEST_F(CollectionTasks, CancellationComesBeforeAQueuedMessage) {
  test::LogCapture logs;
  send(tactile_tx, tactile_at(5));
  send(pose_tx, pose_at(5));
  cancel.cancel();
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(buffers->tactile_received.load(), 0u);
  EXPECT_TRUE(logs.has("collect: tactile task exit rx=0"));
  EXPECT_TRUE(logs.has("collect: pose task exit rx=0"));
}

}  // namespace
}  // namespace ovix::sdk::glove
