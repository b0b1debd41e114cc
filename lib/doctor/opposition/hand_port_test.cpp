#include "doctor/opposition/hand_port.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sdk/device/testing/connected_sim.hpp"
#include "support/allocation_count.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;

// The port over a simulated right hand: what the run reads, writes and receives goes through
// the device layer as it would against the hand.
TEST(OppositionHandPort, ReadsWritesAndFeedbackOfASimulatedHand) {
  sdk::testing::ConnectedSim sim("hand2", {"--device-layer", "--sn", "ZH2K0000001"});
  ASSERT_TRUE(sim.device) << sim.error;
  auto port = open_hand_port(*sim.device);
  EXPECT_EQ(port->serial_number(), "ZH2K0000001");
  EXPECT_EQ(port->right_hand(), true);
  EXPECT_TRUE(port->connected());

  const std::vector<std::uint8_t> modes(20, 1);
  auto wrote = port->write_control_modes(modes);
  ASSERT_TRUE(wrote) << wrote.error();
  auto read_modes = port->read_control_modes();
  ASSERT_TRUE(read_modes) << read_modes.error();
  EXPECT_EQ(*read_modes, modes);

  std::vector<float> limits(20, 1.0f);
  limits[3] = 0.5f;
  ASSERT_TRUE(port->write_effort_limits(limits));
  auto read_limits = port->read_effort_limits();
  ASSERT_TRUE(read_limits) << read_limits.error();
  ASSERT_EQ(read_limits->size(), 20u);
  EXPECT_EQ((*read_limits)[3], 0.5f);

  std::vector<MitPair> gains(20, MitPair{3.0f, 0.05f});
  gains[19] = {2.5f, 0.1f};
  auto wrote_gains = port->write_mit_params(gains);
  ASSERT_TRUE(wrote_gains) << wrote_gains.error();
  auto read_gains = port->read_mit_params();
  ASSERT_TRUE(read_gains) << read_gains.error();
  ASSERT_EQ(read_gains->size(), 20u);
  EXPECT_EQ((*read_gains)[19], (MitPair{2.5f, 0.1f}));

  // The device layer's checks come before anything is sent.
  const std::vector<MitPair> short_list(19, MitPair{3.0f, 0.05f});
  auto refused = port->write_mit_params(short_list);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("mit_params expects 20 joints (flat-20), got 19"),
            std::string::npos)
      << refused.error();
  std::vector<MitPair> negative(20, MitPair{3.0f, 0.05f});
  negative[0].kd = -1;
  EXPECT_FALSE(port->write_mit_params(negative));

  for (auto action : {&HandPort::clear_fault, &HandPort::motor_enable, &HandPort::motor_disable,
                      &HandPort::emergency_stop}) {
    auto acted = ((*port).*action)();
    EXPECT_TRUE(acted) << acted.error();
  }

  auto states = port->subscribe_joint_states();
  ASSERT_TRUE(states) << states.error();
  auto diagnostics = port->subscribe_joint_diagnostics();
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  core::JointStateFrame frame;
  core::JointDiagnosticsFrame diag;
  bool got_frame = false, got_diag = false;
  for (int i = 0; i < 500 && (!got_frame || !got_diag); ++i) {
    if (!got_frame) {
      auto polled = (*states)->poll(frame);
      ASSERT_TRUE(polled) << polled.error();
      got_frame = *polled;
    }
    if (!got_diag) {
      auto polled = (*diagnostics)->poll(diag);
      ASSERT_TRUE(polled) << polled.error();
      got_diag = *polled;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(got_frame);
  ASSERT_TRUE(got_diag);
  EXPECT_EQ(frame.joints.size(), 20u);
  EXPECT_EQ(diag.joints.size(), 20u);

  auto stream = port->open_joint_command();
  ASSERT_TRUE(stream) << stream.error();
  JointCommands commands{};
  EXPECT_TRUE((*stream)->send(commands));
  commands[4].position = NAN;
  auto bad = (*stream)->send(commands);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("joint_command joints[4].position must be finite"), std::string::npos)
      << bad.error();
}

// The control tick's traffic through the SDK against a simulated hand streaming at 200 Hz:
// once the frames' lists have room, taking every queued frame of both topics and sending one
// command allocates nothing on the calling thread (the SDK's own threads are not counted).
TEST(OppositionHandPort, AWarmedUpTickThroughTheSdkAllocatesNothing) {
  sdk::testing::ConnectedSim sim("hand2",
                                 {"--device-layer", "--realtime-hz", "200", "--sn", "ZH2K0000002"});
  ASSERT_TRUE(sim.device) << sim.error;
  auto port = open_hand_port(*sim.device);
  auto states = port->subscribe_joint_states();
  ASSERT_TRUE(states) << states.error();
  auto diagnostics = port->subscribe_joint_diagnostics();
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  auto stream = port->open_joint_command();
  ASSERT_TRUE(stream) << stream.error();

  core::JointStateFrame frame;
  core::JointDiagnosticsFrame diag;
  JointCommands commands{};
  std::size_t frames = 0, diags = 0;
  // One tick: every frame queued, then one command.
  const auto tick = [&](int i) {
    for (;;) {
      auto polled = (*states)->poll(frame);
      ASSERT_TRUE(polled) << polled.error();
      if (!*polled) break;
      ASSERT_EQ(frame.joints.size(), 20u);
      ++frames;
    }
    for (;;) {
      auto polled = (*diagnostics)->poll(diag);
      ASSERT_TRUE(polled) << polled.error();
      if (!*polled) break;
      ASSERT_EQ(diag.joints.size(), 20u);
      ++diags;
    }
    commands[static_cast<std::size_t>(i) % 20].position = 0.001f * static_cast<float>(i);
    auto sent = (*stream)->send(commands);
    ASSERT_TRUE(sent) << sent.error();
  };
  // Warmed up once a frame of each topic has been taken: their lists have room then.
  for (int i = 0; i < 400 && (frames == 0 || diags == 0); ++i) {
    tick(i);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GT(frames, 0u);
  ASSERT_GT(diags, 0u);
  frames = diags = 0;
  std::size_t allocations = 0;
  // 600 commands: more than a block of a deque of one-byte items holds (the lock of the
  // connection's stream table is such a queue, taken for every command).
  for (int i = 0; i < 600; ++i) {
    const std::size_t before = t_allocations;
    tick(i);
    allocations += t_allocations - before;
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // About 600 frames of each topic in those 3 s; well over half of them even on a busy host.
  EXPECT_GT(frames, 300u);
  EXPECT_GT(diags, 300u);
  EXPECT_EQ(allocations, 0u) << "over " << frames << " frames, " << diags
                             << " diagnostics and 600 commands";
}

TEST(OppositionHandPort, TheSideComesFromTheSerialNumber) {
  sdk::testing::ConnectedSim left("hand2", {"--device-layer", "--sn", "ZH2J0000001"});
  ASSERT_TRUE(left.device) << left.error;
  EXPECT_EQ(open_hand_port(*left.device)->right_hand(), false);
}

// A clock whose sleeps wake `late` after the point asked for and whose passes take what the
// test says.
class LateClock final : public RunClock {
 public:
  explicit LateClock(std::chrono::microseconds late) : late_(late) {}
  RunClockPoint now() override { return now_; }
  void sleep_until(RunClockPoint at) override {
    ++sleeps;
    now_ = std::max(now_, at + late_);
  }
  void work(std::chrono::microseconds d) { now_ += d; }
  unsigned sleeps = 0;

 private:
  std::chrono::microseconds late_;
  RunClockPoint now_{std::chrono::hours(1)};
};

// The control loop's pace over a minute of passes: a late wake-up or a long pass that still
// ends before the next tick moves no tick; a pass that ends at or after its next tick is
// followed at once and moves every later tick by how late it ended (no passes back to back to
// catch up: the pass after it sleeps again).
TEST(OppositionTickSchedule, ALatePassMovesTheTicksAfterItByItsLateness) {
  using std::chrono::microseconds;
  constexpr microseconds kPeriod(5000);
  struct Case {
    const char* name;
    microseconds late;        // every wake-up this late
    microseconds pass;        // every pass this long ...
    microseconds overrun{0};  // ... except pass 6000, when given
    unsigned not_slept;       // waits that found their tick passed
    microseconds moved;       // how far the last tick lies behind the first's grid
  };
  const Case cases[] = {
      {"on time, short passes", microseconds(0), microseconds(200), microseconds(0), 0,
       microseconds(0)},
      {"late wake-ups, long passes", microseconds(900), microseconds(4000), microseconds(0), 0,
       microseconds(0)},
      {"every pass ends just on the next tick", microseconds(0), kPeriod, microseconds(0), 12'000,
       microseconds(0)},
      // Woken 300 us after its tick, the pass ends 7300 us after it: 2300 us after the next.
      {"one pass overruns its next tick", microseconds(300), microseconds(1000), microseconds(7000),
       1, microseconds(2300)},
      {"one pass overruns two ticks", microseconds(300), microseconds(1000), microseconds(13000), 1,
       microseconds(8300)},
  };
  constexpr unsigned kPasses = 12'000;  // a minute
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateClock clock(c.late);
    const RunClockPoint first = clock.now();
    TickSchedule ticks(first, kPeriod);
    unsigned not_slept = 0;
    bool after_overrun = false;
    for (unsigned k = 1; k <= kPasses; ++k) {
      const bool overrun = c.overrun.count() > 0 && k == 6000;
      clock.work(overrun ? c.overrun : c.pass);
      const RunClockPoint before = ticks.tick();
      const bool slept = ticks.wait(clock);
      not_slept += slept ? 0 : 1;
      if (slept) {
        ASSERT_EQ(ticks.tick(), before + kPeriod) << "pass " << k;
        ASSERT_EQ(clock.now(), ticks.tick() + c.late) << "pass " << k;
      } else {
        ASSERT_EQ(ticks.tick(), clock.now()) << "pass " << k << ": the next tick is now";
        ASSERT_GE(ticks.tick(), before + kPeriod);
      }
      if (after_overrun) {
        EXPECT_TRUE(slept) << "the pass after the late one waits for its tick";
      }
      after_overrun = overrun;
    }
    EXPECT_EQ(not_slept, c.not_slept);
    EXPECT_EQ(ticks.tick(), first + kPeriod * kPasses + c.moved);
  }
}

}  // namespace
}  // namespace ovix::doctor::opposition
