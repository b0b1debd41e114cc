/*
 * Tests the opposition controller and its messages without a hand, on snapshots built from joint
 * arrays. Refusals, the clamped step time and the ban on changing posture during a trial are
 * checked on single calls. The full run feeds each command back as the next measurement, lets the
 * force-ramp supervisor start and end the pressings, and reads the order of events from the shared
 * log.
 */
#include "doctor/opposition/controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace ovix::doctor::opposition {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<OppositionController> make(std::shared_ptr<ProgressLog> log = nullptr) {
  auto c = OppositionController::create(default_opposition_config(), std::move(log));
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

JointSnapshot at(const JointArray& q, std::uint8_t side = 1) {
  JointSnapshot s;
  s.positions = q;
  s.side = side;
  return s;
}

TEST(OppositionController, CreationAndRefusals) {
  OppositionControllerConfig bad;
  bad.alpha = -1;
  auto refused = OppositionController::create(bad, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "alpha must be finite and positive");

  auto c = make();
  EXPECT_EQ(c->status().phase, OppositionPhase::Idle);
  EXPECT_EQ(c->posture_type(), 1);
  EXPECT_EQ(c->start_opposition().error(), "请先完成逐指对指初始化");
  // The snapshot of zeros is itself valid, so the refusal here comes from the phase check.
  EXPECT_EQ(c->end_finger_manually(at({})).error(), "当前手指尚未进入持续对指阶段");
  EXPECT_EQ(c->set_internal_force(-1).error(), "internal force must be finite and non-negative");
  // NaN is not less than 0, so only the finiteness check can refuse it.
  EXPECT_EQ(c->set_internal_force(NAN).error(), "internal force must be finite and non-negative");
  ASSERT_TRUE(c->set_internal_force(4.0));
  EXPECT_EQ(c->status().internal_force_n, 4.0);

  // Idle: the command is where the hand is, nothing moves.
  JointArray q{};
  q[3] = 0.2;
  auto idle = c->step(at(q), 0.005);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->positions, q);
  EXPECT_EQ(idle->velocities, JointArray{});
  JointSnapshot broken = at(q);
  broken.velocities[0] = NAN;
  EXPECT_EQ(c->step(broken, 0.005).error(),
            "joint snapshot positions and velocities must be finite");

  // Joint 3 starts at 0.2 and its initial posture is 0, so the steps below move it downwards.
  ASSERT_TRUE(c->begin_initialization(at(q)));
  EXPECT_EQ(c->status().phase, OppositionPhase::Initializing);
  EXPECT_EQ(c->start_opposition().error(), "请先完成逐指对指初始化");
  EXPECT_EQ(c->status().phase, OppositionPhase::Initializing);
  // dt: 0 counts as 0.0001 s, 1 s as 0.05 s (1.2 rad/s: 0.06 rad at most).
  auto tiny = c->step(at(q), 0);
  EXPECT_NEAR(tiny->positions[3], 0.2 - 1.2 * 0.0001, 1e-12);
  // The snapshot still says 0.2, yet the result goes on from 0.19988 to 0.13988: the controller
  // advances its own reference, not the measured joints.
  auto big = c->step(at(q), 1.0);
  EXPECT_NEAR(big->positions[3], 0.2 - 1.2 * 0.0001 - 0.06, 1e-12);
}

TEST(OppositionController, PosturesOutsideTheTrialsOnly) {
  auto c = make();
  // The default initial posture is all zeros, so a hand already at zero is Initialized after a
  // single step.
  ASSERT_TRUE(c->begin_initialization(at({})));
  (void)c->step(at({}), 0.005);
  ASSERT_EQ(c->status().phase, OppositionPhase::Initialized);
  ASSERT_TRUE(c->select_thumb_posture(2));
  EXPECT_EQ(c->posture_type(), 2);
  EXPECT_EQ(c->config().approach_error_threshold_m[1], 0.0078);
  EXPECT_EQ(c->config().thumb_regularization_scale, 3.0);
  EXPECT_FALSE(c->select_thumb_posture(5));
  ASSERT_TRUE(c->start_opposition());
  EXPECT_EQ(c->status().phase, OppositionPhase::Preparing);
  EXPECT_EQ(c->select_thumb_posture(0).error(), "请先退出当前对指动作，再切换拇指准备姿态");
  c->stop_opposition();
  EXPECT_EQ(c->status().phase, OppositionPhase::Idle);
  EXPECT_FALSE(c->status().active_finger);
  EXPECT_TRUE(c->select_thumb_posture(0));
}

// The hand follows every command exactly; the force-ramp supervisor paces each pressing on the
// loop's own clock. The run goes through the four fingers to Finished.
TEST(OppositionController, KinematicLoopThroughAllFingers) {
  auto log = std::make_shared<ProgressLog>();
  auto c = make(log);
  JointArray q{};
  ForceRampState ramp;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  ASSERT_TRUE(c->begin_initialization(at(q)));
  std::size_t pressings = 0;
  bool finished = false;
  // At 0.005 s a step, 24000 steps are 120 s of simulated time, a bound that makes a stuck run
  // fail the assertion after the loop instead of hanging.
  for (int tick = 0; tick < 200 * 120 && !finished; ++tick) {
    auto command = c->step(at(q), 0.005);
    ASSERT_TRUE(command) << command.error();
    q = command->positions;
    now += 5ms;
    // Read after the step, so the supervisor acts on the phase this step has just entered.
    const OppositionStatus s = c->status();
    for (const ForceRampAction& a :
         force_ramp_supervisor(ramp, {s.phase, s.stage, s.active_finger}, now)) {
      switch (a.kind) {
        case ForceRampAction::Kind::Start:
          ASSERT_TRUE(c->start_opposition());
          break;
        case ForceRampAction::Kind::SetForce:
          ASSERT_TRUE(c->set_internal_force(a.force_n));
          break;
        case ForceRampAction::Kind::Advance:
          ++pressings;
          ASSERT_TRUE(c->end_finger_manually(at(q)));
          break;
        case ForceRampAction::Kind::Finished:
          finished = true;
          break;
      }
    }
  }
  ASSERT_TRUE(finished) << "phase " << int(c->status().phase) << " finger "
                        << c->status().active_finger.value_or(0) << " distance "
                        << c->status().distance;
  EXPECT_EQ(pressings, 4u);
  // Two messages for initialization, four for each finger and a closing one make 19, far below the
  // log's 256, so the first entry is still there.
  const auto messages = log->snapshot();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().text.view(), "逐指对指：开始回到初始化姿态");
  EXPECT_EQ(messages.back().text.view(), "逐指对指：四根手指全部完成");
  EXPECT_EQ(messages.back().kind, 1);
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.emplace_back(m.text.view());
  EXPECT_EQ(texts.at(1), "逐指对指：初始化参考已到位，可以开始食指");
  EXPECT_EQ(texts.at(2), "逐指对指：准备拇指与食指，其余手指保持");
  EXPECT_EQ(texts.at(3), "逐指对指：开始拇指 ↔ 食指，阶段 1 目标点接近");
  // The error figure in the middle is left open. The wording also shows that this approach ended
  // by distance and not by stalled joints.
  EXPECT_TRUE(texts.at(4).starts_with("逐指对指：食指距离达标，误差 ")) << texts.at(4);
  EXPECT_TRUE(texts.at(4).ends_with(" mm，进入阶段 2 Jacobian 内力")) << texts.at(4);
  EXPECT_EQ(texts.at(5), "逐指对指：人工结束食指，向拇指侧摆并释放拇指");
  EXPECT_EQ(texts.at(6), "逐指对指：准备拇指与中指，其余手指保持");
}

TEST(OppositionController, TheLogKeepsTheLast256) {
  ProgressLog log;
  // The first 256 pushes fill the ring; the other 44 overwrite 0 to 43, so 44 becomes the oldest.
  for (int i = 0; i < 300; ++i) log.push({std::to_string(i), 0});
  const auto kept = log.snapshot();
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front().text.view(), "44");
  EXPECT_EQ(kept.back().text.view(), "299");
}

// A text longer than a message holds is cut at the last whole character that fits, never
// inside a character's bytes.
TEST(OppositionController, AnOverlongMessageIsCutAtAWholeCharacter) {
  const std::string filler(ProgressMessage::kTextCapacity - 2, 'a');
  struct Row {
    std::string text;
    std::string kept;
  };
  // The filler is 190 bytes of a 192-byte capacity. In the third row the 3-byte character takes
  // bytes 190 to 192 and the cut goes back to 190; in the fourth it takes 191 to 193 and the cut
  // goes back to 191, keeping the extra a.
  const std::vector<Row> rows = {
      {filler + "ab", filler + "ab"},   // exactly full
      {filler + "abc", filler + "ab"},  // one byte over
      {filler + "指", filler},          // a 3-byte character over the end
      {filler + "a" + "指", filler + "a"},
      {std::string(ProgressMessage::kTextCapacity + 40, 'x'),
       std::string(ProgressMessage::kTextCapacity, 'x')},
  };
  for (const Row& row : rows) {
    const ProgressMessage m(row.text, 1);
    EXPECT_EQ(m.text.view(), row.kept) << row.text.size();
    EXPECT_EQ(m.kind, 1);
  }
}

}  // namespace
}  // namespace ovix::doctor::opposition
