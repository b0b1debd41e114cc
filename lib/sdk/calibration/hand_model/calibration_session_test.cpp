// The simulated glove's calibration session (tests/support/sim/scenarios) before it is played
// over the wire: its hand is the truth hand the fit should find, each pose passes the pose's
// checks, the pose-collection loop completes all six poses within one loop of the session,
// and the fit of what it collected grades A.

#include "support/sim/scenarios/calibration_session.hpp"

#include <gtest/gtest.h>

#include "korvel/fit/calibrate.hpp"
#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/calibration/hand_model/pose_collection.hpp"
#include "support/glove_synth/session.hpp"
#include "support/run_task.hpp"

namespace ovix::sdk {
namespace {

namespace gs = test::glove_synth;
namespace sc = test::sim_scenarios;
using Clock = std::chrono::steady_clock;

// Builds the frame that the pose checks and the collector read from the session's true coil poses.
// Doubles are narrowed to float, the quaternion goes in as x, y, z, w, and the coil order is kept,
// so index 0 stays finger 0. The header stays at its defaults until PlayedSession sets the
// sequence number.
core::EmfPoseArray frame_of(const std::array<gs::CoilPose, 5>& coils) {
  core::EmfPoseArray frame;
  for (const auto& c : coils) {
    core::EmfPose p;
    p.pose.position = {float(c.position.x()), float(c.position.y()), float(c.position.z())};
    p.pose.orientation = {float(c.orientation.x()), float(c.orientation.y()),
                          float(c.orientation.z()), float(c.orientation.w())};
    p.confidence = 1;
    frame.poses.push_back(p);
  }
  return frame;
}

std::unique_ptr<gs::GloveSession> session_of(const gs::GloveScript& script, bool right) {
  return std::make_unique<gs::GloveSession>(script, right, gs::sim_calibration());
}

// Compares two independent routes to the same fingertip: the coil poses of the simulated hand, and
// korvel's forward kinematics of the truth model on the same angles. Agreement on both sides means
// that a fit of the session's frames has a known right answer.
TEST(CalibrationSession, TheGloveWearsTheTruthHandOnEitherSide) {
  const auto theta = sc::calibration_theta();
  ASSERT_TRUE(theta);
  const korvel::HandModel truth = sc::calibration_truth_model();
  for (bool right : {false, true}) {
    auto script = sc::calibration_session_script({.right = right});
    ASSERT_TRUE(script);
    gs::SynthHand hand(right, gs::tx_base_urdf_of(right, *script->hand_model).value());
    // Built from the left URDF on both passes, because glove_angles takes it for either side.
    const auto left_fk = korvel::UrdfFk::from_urdf_text(
                             gs::tx_base_urdf_of(false, *script->hand_model).value(), "left")
                             .value();
    for (std::size_t pose = 0; pose < theta->size(); ++pose) {
      const auto coils = hand.coil_poses(sc::glove_angles((*theta)[pose], right, left_fk));
      for (std::size_t f = 0; f < 5; ++f) {
        // Finger 0 has five joint angles and the others four, so the span cut from the pose's
        // angles has to match.
        const auto dof = f == 0 ? 5 : 4;
        const korvel::Frame c =
            korvel::finger_fk(
                truth, f, std::span((*theta)[pose]).subspan(korvel::theta_offset(f), dof), false)
                .frames[5];
        // korvel works in millimetres and the coils in metres, so the 1e-6 position bound below is
        // one micrometre.
        Eigen::Vector3d p = c.position / 1000;
        Eigen::Matrix3d r = c.rotation;
        if (!right) {  // the left glove sees the right hand mirrored in y
          // The rotation is mirrored from both sides. One factor alone would leave determinant -1,
          // a reflection that no coil quaternion could match.
          const Eigen::Matrix3d s = Eigen::Vector3d(1, -1, 1).asDiagonal();
          p.y() = -p.y();
          r = s * r * s;
        }
        EXPECT_LT((coils[f].position - p).norm(), 1e-6)
            << (right ? "right" : "left") << " pose " << pose << " finger " << f;
        // Rotations are compared as matrices, since q and -q describe the same rotation but differ
        // as quaternions.
        EXPECT_LT((coils[f].orientation.toRotationMatrix() - r).norm(), 1e-6)
            << (right ? "right" : "left") << " pose " << pose << " finger " << f;
      }
    }
  }
}

TEST(CalibrationSession, EveryHeldPosePassesItsChecks) {
  for (bool right : {false, true}) {
    auto script = sc::calibration_session_script({.right = right});
    ASSERT_TRUE(script);
    auto session = session_of(*script, right);
    // The middle of each hold: the first pose from 0 s, each later one after its move.
    const sc::CalibrationSessionOptions o;
    for (std::size_t p = 0; p < sc::kCalibrationPoseOrder.size(); ++p) {
      // Each later hold follows two move_s for every move so far. For p = 2 that is the first
      // hold, one further hold and four move_s. The case p = 0 is split off because the unsigned p
      // - 1 would wrap.
      const double start =
          p == 0 ? 0.0 : o.first_hold_s + double(p - 1) * o.hold_s + double(p) * 2 * o.move_s;
      const double hold = p == 0 ? o.first_hold_s : o.hold_s;
      const CalibrationPoseSpec* spec = find_calibration_pose(sc::kCalibrationPoseOrder[p]);
      ASSERT_NE(spec, nullptr);
      // Samples the hold every 0.25 s from its start up to, but not including, its end, so the
      // pose has to fit as soon as the move is over.
      for (double t = start; t < start + hold; t += 0.25) {
        const auto frame = frame_of(session->emf(t, 0, 0).truth.coils);
        EXPECT_TRUE(evaluate_pose_checks(spec->checks, frame, right))
            << (right ? "right " : "left ") << spec->name << " at " << t << " s";
      }
    }
  }
}

// The session played at the glove's 130 Hz on a clock of its own.
class PlayedSession final : public PoseFrameSource {
 public:
  // Keeps references only, so the session and the clock variable must outlive the source.
  PlayedSession(gs::GloveSession& session, Clock::time_point& now) : session_(session), now_(now) {}
  asio::awaitable<Result<core::EmfPoseArray, SdkError>> recv() override {
    // Time comes from the frame count and not from a running sum, so rounding doesn't build up:
    // frame 0 is at 0 s, frame 130 at 1 s. The clock is set before the frame is returned, so the
    // collector reads that frame's own time.
    const double t = double(n_) / 130.0;
    now_ = Clock::time_point{} + std::chrono::nanoseconds(static_cast<std::int64_t>(t * 1e9));
    auto frame = frame_of(session_.emf(t, n_, 0).truth.coils);
    frame.header.seq = n_++;
    co_return frame;
  }
  double seconds() const { return double(n_) / 130.0; }

 private:
  gs::GloveSession& session_;
  Clock::time_point& now_;
  std::uint32_t n_ = 0;
};

TEST(CalibrationSession, ACollectionRunsThroughInOneLoopAndTheFitGradesA) {
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    auto script = sc::calibration_session_script({.right = right});
    ASSERT_TRUE(script);
    auto session = session_of(*script, right);
    Clock::time_point now{};
    PlayedSession source(*session, now);
    std::vector<std::pair<std::uint32_t, std::string>> states;
    CollectionInputs in;
    in.frames = &source;
    for (std::string_view p : sc::kCalibrationPoseOrder)
      in.poses.push_back(find_calibration_pose(p));
    in.feedback = [&](const FeedbackEvent& e) {
      // The fallbacks make a missing field visible: step 99 matches none of the steps 0 to 5
      // checked below. Repeated progress events of one state are folded into a single entry.
      const std::string state = e.string("state").value_or("?");
      const std::uint32_t step = e.u32("step_index").value_or(99);
      if (states.empty() || states.back() != std::pair(step, state))
        states.emplace_back(step, state);
    };
    in.now = [&] { return now; };
    in.mirror = right;
    auto collected = test::run_task(collect_poses(std::move(in)));
    ASSERT_TRUE(collected) << collected.error().message();
    EXPECT_LT(source.seconds(), script->duration());
    // Every pose after the first waits for the movement first; each ends done.
    for (std::uint32_t step = 0; step < 6; ++step) {
      std::vector<std::string> mine;
      for (const auto& [s, state] : states) {
        if (s == step) mine.push_back(state);
      }
      ASSERT_FALSE(mine.empty()) << step;
      // Compares two booleans, so it also fails if step 0 starts with a wait for movement.
      EXPECT_EQ(mine.front() == "waiting_movement", step > 0) << step << " starts " << mine.front();
      EXPECT_EQ(mine.back(), "done") << step;
    }
    ASSERT_EQ(collected->size(), 6u);
    // One second at 130 Hz gives about 131 frames, so 120 leaves a little room.
    for (const auto& [name, frames] : *collected) EXPECT_GE(frames.size(), 120u) << name;
    // The frames are copied into korvel's own map type. The side goes in as !right, the opposite
    // of the collector's mirror flag, and the empty callback drops the text output.
    auto fit = korvel::calibrate(korvel::PoseFrames(collected->begin(), collected->end()), !right,
                                 0, {.lines = [](std::string_view) {}});
    ASSERT_TRUE(fit) << fit.error().text();
    EXPECT_EQ(fit->summary.quality_grade, "A") << fit->summary.quality_score;
  }
}

}  // namespace
}  // namespace ovix::sdk
