// The simulated device's hand behaviour that the SDK's tests rely on: the realtime root stream
// and the session time-out when heartbeats stop.

#include <gtest/gtest.h>

#include <chrono>

#include "client/manager/registry.hpp"
#include "client/testing/fast_options.hpp"
#include "core/compact/compact.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/values.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// Connects to a simulated hand by address, collects 30 frames from the raw stream and judges them
// afterwards, so the checks on content do not stretch the measured time.
TEST(SimHand, StreamsRealtimeFramesAtItsRate) {
  auto sim = test::start_sim("hand2", {"--sn", "SIM-HAND-0042"});
  ASSERT_EQ(sim.sn, "SIM-HAND-0042");
  client::DeviceRegistry registry;
  auto hand = registry.connect_by_address("hand", sim.address, client::testing::fast_options());
  ASSERT_TRUE(hand) << hand.error().message();
  EXPECT_EQ((*hand)->serial_number(), "SIM-HAND-0042");
  auto entry = (*hand)->find_resource_info("realtime_stream");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->schema_id, core::RealtimeStreamFrame::kSchemaId);
  auto stream = (*hand)->subscribe_resource_raw("realtime_stream");
  ASSERT_TRUE(stream) << stream.error().message();

  std::vector<core::RealtimeStreamFrame> frames;
  const auto started = std::chrono::steady_clock::now();
  // Two limits keep a silent stream from hanging the test: a receive gives up after 500 ms and is
  // tried again, and no new receive starts once 3 s have passed. Too few frames then fail the size
  // assertion below.
  while (frames.size() < 30 && std::chrono::steady_clock::now() - started < 3s) {
    auto message = stream->receiver().recv_for(500ms);
    if (!message) continue;
    auto frame = core::compact_decode<core::RealtimeStreamFrame>(**message);
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  ASSERT_EQ(frames.size(), 30u);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(took, 200ms);  // 100 Hz: about 0.3 s for 30 frames
  EXPECT_LT(took, 1500ms);
  for (const auto& f : frames) {
    // The expected frame is rebuilt from the received sequence number and timestamp and compared
    // in encoded form, so everything else in a frame must follow from those two values.
    EXPECT_EQ(core::compact_to_bytes(f),
              core::compact_to_bytes(sim::realtime_frame(f.header.seq, f.header.timestamp_us)));
    ASSERT_EQ(f.joints.size(), sim::kHandJoints);
    for (const auto& j : f.joints) {
      EXPECT_LE(std::abs(j.pos_rad_jnt_fb), 0.5f);
      EXPECT_EQ(j.vbus_v_fb, 24.0f);
    }
  }
  // 30 frames in a row span 29 steps, for example 100 to 129; a lost frame would widen the span.
  EXPECT_EQ(frames.back().header.seq - frames.front().header.seq, 29u);
  EXPECT_TRUE(registry.disconnect_device("hand", 0));
}

TEST(SimHand, DropsASessionWhoseHeartbeatsStop) {
  struct Case {
    std::uint16_t heartbeat_ms;
    bool dropped;
  };
  // With a session time-out of 300 ms, a 5000 ms interval lets the session lapse long before the
  // next heartbeat, while 50 ms fits about six heartbeats into each window.
  for (const Case c : {Case{5000, true}, Case{50, false}}) {
    SCOPED_TRACE(c.heartbeat_ms);
    auto sim = test::start_sim("hand2", {"--trace", "--session-timeout-ms", "300"});
    client::DeviceRegistry registry;
    auto options = client::testing::fast_options();
    options.heartbeat_interval_ms = c.heartbeat_ms;
    auto hand = registry.connect_by_address("hand", sim.address, options);
    ASSERT_TRUE(hand) << hand.error().message();
    // One second covers the time-out more than three times. The wait comes before the disconnect,
    // so closing the connection cannot be what produces the event.
    EXPECT_EQ(sim.wait_for("\"session_dropped\"", 1s), c.dropped);
    (void)registry.disconnect_device("hand", 0);
  }
}

}  // namespace
}  // namespace ovix::sdk
