// The thumb-opposition controller closing its loop through the simulated hand: every 5 ms the
// hand's joint feedback goes into the controller and its command into the hand's motors (MIT
// gains 3.0 / 0.05, effort limit 1.0, as the test writes them), paced by the force-ramp
// supervisor on the loop's own clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "doctor/opposition/config.hpp"
#include "doctor/opposition/controller.hpp"
#include "doctor/opposition/run.hpp"
#include "support/hand_plant/hand_plant.hpp"
#include "support/hand_plant/plant_port.hpp"

namespace ovix::test {
namespace {

namespace op = doctor::opposition;
using namespace std::chrono_literals;

struct Loop {
  explicit Loop(std::uint8_t side) : plant(side) {
    plant.set_gains(all_joints(3.0), all_joints(0.05));
    plant.set_effort_limits(all_joints(1.0));
    plant.set_enabled(true);
    auto made = op::OppositionController::create(op::default_opposition_config(), log);
    EXPECT_TRUE(made) << made.error();
    controller = std::move(*made);
    this->side = side;
  }

  op::JointSnapshot snapshot() const {
    op::JointSnapshot s;
    s.positions = plant.positions();
    s.velocities = plant.velocities();
    s.side = side;
    return s;
  }

  HandPlant plant;
  std::shared_ptr<op::ProgressLog> log = std::make_shared<op::ProgressLog>();
  std::unique_ptr<op::OppositionController> controller;
  std::uint8_t side = 1;
};

struct PressRecord {
  std::uint64_t finger = 0;
  double force_n = 0;
  bool touching = false;
  double distance_m = 0;
  double current_a = 0;  ///< the thumb's and the finger's joint currents, as one magnitude
};

TEST(OppositionClosedLoop, ReachesFinishedThroughAllFourFingers) {
  for (std::uint8_t side : {std::uint8_t{1}, std::uint8_t{0}}) {
    SCOPED_TRACE(side ? "right hand" : "left hand");
    Loop loop(side);
    ASSERT_TRUE(loop.controller->select_thumb_posture(4));
    ASSERT_TRUE(loop.controller->set_internal_force(2.0));
    ASSERT_TRUE(loop.controller->begin_initialization(loop.snapshot()));
    op::ForceRampState ramp;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<PressRecord> presses;
    bool finished = false;
    for (int tick = 0; tick < 200 * 120 && !finished; ++tick) {
      auto command = loop.controller->step(loop.snapshot(), 0.005);
      ASSERT_TRUE(command) << command.error();
      PlantCommandFrame frame{};
      for (std::size_t j = 0; j < 20; ++j) {
        frame[j] = {command->positions[j], command->velocities[j], command->efforts[j]};
      }
      loop.plant.command(frame);
      loop.plant.advance(0.005);
      now += 5ms;
      const op::OppositionStatus s = loop.controller->status();
      for (const op::ForceRampAction& a :
           op::force_ramp_supervisor(ramp, {s.phase, s.stage, s.active_finger}, now)) {
        switch (a.kind) {
          case op::ForceRampAction::Kind::Start:
            ASSERT_TRUE(loop.controller->start_opposition());
            break;
          case op::ForceRampAction::Kind::SetForce:
            // The end of a 2, 4 or 6 N stage: the pads as the stage left them.
            if (s.active_finger && *s.active_finger >= 1 &&
                s.stage == op::OppositionStage::Pressing && a.force_n != 2.0) {
              const std::size_t f = *s.active_finger;
              const PlantJoints currents = loop.plant.currents();
              double load = 0;
              for (std::size_t j : {0, 1, 2, 3}) load += currents[j] * currents[j];
              for (std::size_t j = 4 * f; j < 4 * f + 4; ++j) load += currents[j] * currents[j];
              presses.push_back({f, s.internal_force_n, loop.plant.touching(f),
                                 loop.plant.task_point_distance(f), std::sqrt(load)});
            }
            ASSERT_TRUE(loop.controller->set_internal_force(a.force_n));
            break;
          case op::ForceRampAction::Kind::Advance:
            ASSERT_TRUE(loop.controller->end_finger_manually(loop.snapshot()));
            break;
          case op::ForceRampAction::Kind::Finished:
            finished = true;
            break;
        }
      }
    }
    const op::OppositionStatus end = loop.controller->status();
    ASSERT_TRUE(finished) << "phase " << int(end.phase) << " finger "
                          << end.active_finger.value_or(0) << " distance " << end.distance;
    const auto messages = loop.log->snapshot();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text.view(), "逐指对指：四根手指全部完成");
    // Each finger pressed at 2, 4 and 6 N with its pad on the thumb's, and the currents rose with
    // the force.
    ASSERT_EQ(presses.size(), 12u);
    for (std::size_t i = 0; i < presses.size(); ++i) {
      const PressRecord& p = presses[i];
      SCOPED_TRACE(testing::Message() << "finger " << p.finger << " at " << p.force_n << " N");
      EXPECT_EQ(p.finger, i / 3 + 1);
      EXPECT_EQ(p.force_n, 2.0 * double(i % 3 + 1));
      EXPECT_TRUE(p.touching) << p.distance_m * 1000 << " mm";
      if (i % 3 != 0) {
        EXPECT_GT(p.current_a, presses[i - 1].current_a);
      }
    }
  }
}

// The whole run, as `doctor thumb_opposition` runs it, on the simulated hand in-process: taken
// over Disabled, configured, enabled, every finger pressed at 2, 4 and 6 N and released, the
// hand disabled and its parameters written back; the quality contract passes.
TEST(OppositionClosedLoop, TheRunPassesEveryFingerOnTheSimulatedHand) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right hand" : "left hand");
    op::testing::ManualClock clock;
    PlantPort hand(clock, right);
    std::atomic<bool> cancel{false};
    std::vector<std::string> warnings;
    op::RunOptions options;
    options.warn = [&](const std::string& w) { warnings.push_back(w); };
    const auto outcome = op::run_thumb_opposition(hand, cancel, clock, options);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, "");
    EXPECT_FALSE(outcome->reason.has_value()) << int(*outcome->reason);
    EXPECT_TRUE(outcome->safe_state);
    EXPECT_EQ(outcome->qc.status, op::QcStatus::Pass);
    for (const op::FingerQc& f : outcome->qc.fingers) {
      std::string failed;
      for (const auto& c : f.failed_criteria) failed += c + " ";
      EXPECT_EQ(f.verdict, op::FingerVerdict::Pass) << "finger " << f.finger << ": " << failed;
    }
    for (const op::OppositionFingerRow& row : outcome->rows) {
      EXPECT_EQ(row.word, "PASS") << row.finger;
      for (const op::StageCell& cell : row.stages) EXPECT_EQ(cell.word, "COMPLETE") << row.finger;
    }
    for (const std::string& issue : outcome->qc.issues) ADD_FAILURE() << "issue: " << issue;
    EXPECT_FALSE(outcome->unrestored.has_value());
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // Left as found: disabled, the parameters of before the run.
    EXPECT_FALSE(hand.plant().enabled());
    EXPECT_EQ(hand.modes(), std::vector<std::uint8_t>(20, 2));
    EXPECT_EQ(hand.limits(), std::vector<std::optional<float>>(20, 1.5f));
    EXPECT_EQ(hand.gains(),
              (std::vector<std::optional<op::MitPair>>(20, op::MitPair{2.5f, 0.05f})));
    EXPECT_GT(hand.commands_sent(), 1000u);
  }
}

// The run's limit: a run still driving the hand when it has passed ends timed out, QC
// incomplete, and the shutdown still disables the hand and writes its parameters back. At the
// default limit of 120 s a hand that holds one command for two minutes (the clock moving on
// meanwhile) ends so, one that holds it for 100 s does not (its backlog of frames ends the run);
// the limit passed in shorter ends an ordinary run part way.
TEST(OppositionClosedLoop, TheRunLimitEndsTheRunTimedOutAndTheHandIsLeftAsFound) {
  struct Row {
    const char* name;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::seconds> stall;  ///< held once, after the 1000th command (5 s)
    std::string message;
    op::RunReason reason;
    std::size_t fingers_pressed;  ///< fingers whose three stages completed before the end
    std::chrono::milliseconds ended_after_at_least;
  };
  const std::vector<Row> rows = {
      {"a hand holding one command for 121 s, at the default limit", op::kOppositionRunLimit, 121s,
       "diagnostic item timed out", op::RunReason::TimedOut, 1, 120s},
      {"a hand holding one command for 100 s, at the default limit", op::kOppositionRunLimit, 100s,
       "joint_states pairing queue overflowed", op::RunReason::CouldNotCompleteLate, 1, 100s},
      {"an ordinary run with a limit of 9 s", 9s, std::nullopt, "diagnostic item timed out",
       op::RunReason::TimedOut, 2, 9s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    op::testing::ManualClock clock;
    PlantPort hand(clock, true);
    if (row.stall) {
      hand.on_command = [&clock, stall = *row.stall](std::uint64_t sent) {
        if (sent == 1000) clock.sleep_until(clock.now() + stall);
      };
    }
    std::atomic<bool> cancel{false};
    std::vector<std::string> warnings;
    op::RunOptions options;
    options.warn = [&](const std::string& w) { warnings.push_back(w); };
    options.run_limit = row.limit;
    const auto start = clock.now();
    const auto outcome = op::run_thumb_opposition(hand, cancel, clock, options);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, row.message);
    ASSERT_TRUE(outcome->reason.has_value());
    EXPECT_EQ(static_cast<int>(*outcome->reason), static_cast<int>(row.reason));
    EXPECT_GE(clock.now() - start, row.ended_after_at_least);
    EXPECT_EQ(outcome->qc.status, op::QcStatus::Incomplete);
    for (std::size_t f = 0; f < 4; ++f) {
      const op::OppositionFingerRow& r = outcome->rows[f];
      EXPECT_EQ(r.word, "NOT_RUN") << r.finger;
      for (const op::StageCell& cell : r.stages) {
        EXPECT_EQ(cell.word, f < row.fingers_pressed ? "COMPLETE" : "NOT_RUN") << r.finger;
      }
    }
    EXPECT_TRUE(outcome->safe_state);
    EXPECT_FALSE(outcome->unrestored.has_value());
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(hand.plant().enabled());
    EXPECT_EQ(hand.modes(), std::vector<std::uint8_t>(20, 2));
    EXPECT_EQ(hand.limits(), std::vector<std::optional<float>>(20, 1.5f));
    EXPECT_EQ(hand.gains(),
              (std::vector<std::optional<op::MitPair>>(20, op::MitPair{2.5f, 0.05f})));
  }
}
}  // namespace
}  // namespace ovix::test
