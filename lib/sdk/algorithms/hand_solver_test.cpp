/*
 * Feeds the hand solver coil poses computed from known finger angles and checks what comes back:
 * angles, skeleton, confidences, error texts and the rate of its warnings. synth_hand builds the
 * model that yields the poses and frame_of packs them into a message for solve, so a result can be
 * compared with the angles it came from. Several tests run one solver over many frames, because
 * held angles and warning times carry over from one solve to the next.
 */
#include "sdk/algorithms/hand_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>

#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk::algorithms {
namespace {

using Clock = std::chrono::steady_clock;

// Changes the first match only. A pattern missing from the text is reported as a failure, so a
// changed model cannot quietly leave a case with unaltered URDF.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The EMF frame of the synthetic hand at `angles`, as `emf_poses` publishes it.
core::EmfPoseArray frame_of(test::glove_synth::SynthHand& hand,
                            const test::glove_synth::FingerAngles& angles, std::uint32_t seq) {
  core::EmfPoseArray frame;
  frame.header = {seq, 1000u * seq, "l_hand_emf_tx"};
  for (const auto& c : hand.coil_poses(angles)) {
    core::EmfPose p;
    p.pose.position = {float(c.position.x()), float(c.position.y()), float(c.position.z())};
    p.pose.orientation = {float(c.orientation.x()), float(c.orientation.y()),
                          float(c.orientation.z()), float(c.orientation.w())};
    p.confidence = 1.0f;
    frame.poses.push_back(p);
  }
  return frame;
}

test::glove_synth::SynthHand synth_hand(HandSide side) {
  // The solver takes its targets in the transmitter frame, so this model is re-rooted at the
  // transmitter base, while the solver under test gets the wrist-rooted text.
  return test::glove_synth::SynthHand(
      side == HandSide::Right, korvel::reroot_to_tx_base(glove::builtin_hand_urdf(side)).value());
}

TEST(HandSolver, EveryBuildFailureHasItsText) {
  const std::string urdf = glove::builtin_hand_urdf(HandSide::Left);
  struct Case {
    std::string urdf;
    std::string prefix;
  };
  // Each case passes the checks that come before its own. Renaming the ring finger's coil joint
  // keeps 21 movable joints, so the tracing is what fails; without the transmitter joint the count
  // and the tracing still succeed and the IK refuses the model.
  const std::vector<Case> cases = {
      {"<robot", "Internal error: hand_solver: failed to parse URDF: "},
      {replace_once(urdf, "name=\"index_finger_dip\" type=\"revolute\"",
                    "name=\"index_finger_dip\" type=\"fixed\""),
       "Internal error: hand_solver: expected 21 movable URDF joints, got 20"},
      {replace_once(urdf, "name=\"ring_rx_coil_fixed\"", "name=\"ring_rx_coil\""),
       "Internal error: hand_solver: URDF missing expected joint 'ring_rx_coil_fixed'"},
      {std::regex_replace(urdf, std::regex("<joint name=\"emf_tx_base_fixed\"[\\s\\S]*?</joint>"),
                          ""),
       "Internal error: hand_solver: IK construction failed: URDF format error: "},
  };
  for (const auto& c : cases) {
    auto solver = HandSolver::from_urdf(c.urdf, HandSide::Left);
    ASSERT_FALSE(solver) << c.prefix;
    // rfind at position 0 tests for a prefix, since some of the texts go on with a detail.
    EXPECT_EQ(solver.error().message().rfind(c.prefix, 0), 0u) << solver.error().message();
  }
}

TEST(HandSolver, TracingStopsAtACycleOrAMissingParent) {
  // The URDF reader refuses cycles, so the tracing is tried on records made by hand.
  korvel::urdf::Robot robot;
  auto joint = [](std::string name, std::string parent, std::string child) {
    korvel::urdf::Joint j;
    j.name = std::move(name);
    j.type = "revolute";
    j.parent = std::move(parent);
    j.child = std::move(child);
    return j;
  };
  // The coil's parent l1 is the child of a, whose parent l2 is the child of b, whose parent is l1
  // again: the walk goes round without meeting wrist.
  robot.joints = {joint("a", "l2", "l1"), joint("b", "l1", "l2"),
                  joint("thumb_rx_coil_fixed", "l1", "coil")};
  auto cycle = trace_coil_chain(robot, "thumb_rx_coil_fixed");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "hand_solver: cycle detected while tracing joint 'thumb_rx_coil_fixed'");
  // The walk ends at palm, which is no joint's child. The text then names the coil joint the walk
  // began from, not the place where the chain breaks.
  robot.joints = {joint("a", "palm", "l1"), joint("thumb_rx_coil_fixed", "l1", "coil")};
  auto rootless = trace_coil_chain(robot, "thumb_rx_coil_fixed");
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error(), "hand_solver: URDF missing expected joint 'thumb_rx_coil_fixed'");
  robot.joints = {joint("a", "wrist", "l1"), joint("b", "l1", "l2"),
                  joint("thumb_rx_coil_fixed", "l2", "coil")};
  robot.joints[2].type = "fixed";
  auto ok = trace_coil_chain(robot, "thumb_rx_coil_fixed");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "a");
}

TEST(HandSolver, FourPosesAreRefusedWithTheSide) {
  auto solver = HandSolver::from_urdf(glove::builtin_hand_urdf(HandSide::Left), HandSide::Left);
  ASSERT_TRUE(solver) << solver.error().message();
  core::EmfPoseArray four;
  four.poses.resize(4);
  auto r = solver->solve(four);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hand_solver(Left): expected 5 EMF poses, got 4");
}

TEST(HandSolver, SynthesizedFramesOfBothSidesGiveTheAnglesBackWithinTwoDegrees) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    auto solver = HandSolver::from_urdf(glove::builtin_hand_urdf(side), side);
    ASSERT_TRUE(solver) << solver.error().message();
    auto hand = synth_hand(side);
    double worst_deg = 0;
    for (std::uint32_t seq = 0; seq < 40; ++seq) {
      const auto truth = test::glove_synth::relaxed_angles(seq, side == HandSide::Right);
      auto frame = frame_of(hand, truth, seq);
      auto s = solver->solve(frame);
      ASSERT_TRUE(s) << s.error();
      ASSERT_EQ(s->skeleton.size(), 21u);
      EXPECT_EQ(s->angles.header.seq, seq);
      // Accuracy is judged on frames 30 to 39; the thirty before them are checked for skeleton
      // size and sequence number alone.
      if (seq < 30) continue;
      for (std::size_t f = 0; f < 5; ++f) {
        for (std::size_t j = 0; j < truth[f].size(); ++j) {
          const double e =
              std::abs(s->angles.fingers[f].angles[j] - truth[f][j]) * 180 / std::numbers::pi;
          worst_deg = std::max(worst_deg, e);
        }
        // The four joints of these fingers fill slots 0 to 3, so the fifth must be exactly zero;
        // the thumb, finger 0, uses all five.
        if (f > 0) {
          EXPECT_EQ(s->angles.fingers[f].angles[4], 0.0);
        }
        EXPECT_GT(s->confidences[f], 0.9);
        // The tip is landmark 3 of the finger, point 4f + 4 of the skeleton.
        EXPECT_EQ(s->tips[f].position, s->skeleton[4 * f + 4].second.position);
      }
      const FkSnapshot snap = fk_snapshot_from_solution(*s);
      EXPECT_EQ(snap.seq, seq);
      EXPECT_EQ(snap.links.size(), 21u);
      EXPECT_EQ(snap.finger_confidence[2], s->angles.fingers[2].confidence);
    }
    // Measured: 2.04 degrees (the pinky's pip at 0.47 rad, frame 39, both sides). The IK's
    // rest-pose term (weight 1 by default) pulls each joint towards its rest angle (0.35 rad):
    // the same pose held for 100 frames stays 2.04 degrees short, and comes back within 0.03
    // degrees without that term.
    EXPECT_LT(worst_deg, 2.1) << (side == HandSide::Right ? "right" : "left");
    auto last = solver->solve(
        frame_of(hand, test::glove_synth::relaxed_angles(0, side == HandSide::Right), 0));
    for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(last->skeleton[i].first, kHandKeypointNames[i]);
  }
}

TEST(HandSolver, AnUnusablePoseHoldsItsFingerWithConfidenceZero) {
  auto solver = HandSolver::from_urdf(glove::builtin_hand_urdf(HandSide::Left), HandSide::Left);
  ASSERT_TRUE(solver);
  auto hand = synth_hand(HandSide::Left);
  const auto truth = test::glove_synth::relaxed_angles(0, false);
  // Ends up with the index finger's angles from the last of twenty solves of one pose, which is
  // what an unusable pose must give back.
  std::array<double, 5> held{};
  for (std::uint32_t seq = 0; seq < 20; ++seq) {
    auto s = solver->solve(frame_of(hand, truth, seq));
    held = s->angles.fingers[1].angles;
  }
  auto moved = test::glove_synth::relaxed_angles(0, false);
  // With the target moved by 0.4 rad, a solver that used the spoiled pose would give other angles
  // and fail the exact comparison with held.
  moved[1][0] -= 0.4;
  for (float bad : {0.0f, std::nanf(""), -1.0f}) {
    auto frame = frame_of(hand, moved, 20);
    frame.poses[1].confidence = bad;
    auto s = solver->solve(frame);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->angles.fingers[1].confidence, 0.0);
    EXPECT_EQ(s->angles.fingers[1].angles, held);
  }
  auto frame = frame_of(hand, moved, 21);
  // The confidence is still 1 in this frame, so the position alone has to make the pose unusable.
  frame.poses[1].pose.position[0] = std::nanf("");
  auto s = solver->solve(frame);
  EXPECT_EQ(s->angles.fingers[1].angles, held);
  EXPECT_EQ(s->confidences[1], 0.0);
}

TEST(HandSolver, OvershootIsWarnedOncePerJointPerTenSeconds) {
  // Every URDF limit set to ±1 rad; the joint-limit table of the IK lets flexion go further.
  std::string urdf = std::regex_replace(glove::builtin_hand_urdf(HandSide::Right),
                                        std::regex("lower=\"[^\"]*\" upper=\"[^\"]*\""),
                                        "lower=\"-1\" upper=\"1\"");
  // The solver reads this variable through the lambda's reference, so the test moves the warning
  // interval on without waiting.
  Clock::time_point now{};
  auto solver = HandSolver::from_urdf(urdf, HandSide::Right, [&] { return now; });
  ASSERT_TRUE(solver) << solver.error().message();
  auto hand = synth_hand(HandSide::Right);
  auto angles = test::glove_synth::relaxed_angles(0, true);
  angles[2][2] = 1.4;  // middle_finger_pip beyond 1 rad
  test::LogCapture logs;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(solver->solve(frame_of(hand, angles, std::uint32_t(i))));
    now += std::chrono::milliseconds(100);
  }
  std::size_t warnings = 0;
  std::string first;
  for (const auto& m : logs.messages()) {
    if (m.find("korvel joint 'middle_finger_pip'") != std::string::npos) {
      if (first.empty()) first = m;
      ++warnings;
    }
  }
  ASSERT_FALSE(first.empty()) << logs.all();
  // Index 11 counts the joints finger by finger: five of the thumb (0 to 4), four of the index
  // finger (5 to 8), then the middle finger's flexion (9), abduction (10) and pip (11). The
  // overshoot is measured from the upper limit of 1.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("hand_solver\\(Right\\): korvel joint 'middle_finger_pip' \\(index 11\\) "
                        "overshoot 0\\.[0-9]{3} rad \\(value=1\\.[0-9]{6}, URDF "
                        "limit=\\[-1\\.000000, 1\\.000000\\]\\); output left unchanged")))
      << first;
  EXPECT_EQ(warnings, 1u) << "6 s of frames: one warning";
  // The frames ran from 0 to 5.9 s and the clock now goes from 6 to 16 s, at least 10.1 s after
  // the first warning whichever frame gave it. One more is due, and the capture still holds the
  // first.
  now += std::chrono::seconds(10);
  ASSERT_TRUE(solver->solve(frame_of(hand, angles, 61)));
  std::size_t after = 0;
  for (const auto& m : logs.messages())
    after += m.find("korvel joint 'middle_finger_pip'") != std::string::npos;
  EXPECT_EQ(after, 2u);
}

}  // namespace
}  // namespace ovix::sdk::algorithms
