/*
 * Checks the QP solver through its public interface: config rules and rest angles first, then
 * single solves on the skeleton model and retries on the URDF chain. Targets come from running
 * forward kinematics at chosen joint angles, so a pose that answers them is known to exist. A
 * solver carries each finger's angles from one solve to the next, so the order of calls within a
 * test matters, and attempts to be compared each get a fresh solver.
 */
#include "korvel/ik/qp_ik.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "korvel/hand/skeleton_json.hpp"
#include "korvel/test_util.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/temp_urdf.hpp"

namespace ovix::korvel {
namespace {

// Loaded on the first call and shared by the tests as a const reference; a test that needs other
// limits changes its own copy.
const JointLimitTable& limits() {
  static const JointLimitTable t = load_joint_limits(JOINT_LIMITS_JSON);
  return t;
}

TEST(QpIkConfig, ValidationMessages) {
  using Field = double QpIkConfig::*;
  struct Row {
    Field field;
    const char* rule;
    bool zero_ok;
  };
  // Each row breaks one field of an otherwise default config, so the order of the checks does not
  // show here; the two broken fields further down cover it.
  const Row rows[] = {
      {&QpIkConfig::position_cost, "position_cost must be >= 0", true},
      {&QpIkConfig::orientation_cost, "orientation_cost must be >= 0", true},
      {&QpIkConfig::gain, "gain must be in (0, 1]", false},
      {&QpIkConfig::dt, "dt must be > 0", false},
      {&QpIkConfig::v_max, "v_max must be >= 0", true},
      {&QpIkConfig::lm_damping, "lm_damping must be >= 0", true},
      {&QpIkConfig::global_damping, "global_damping must be >= 0", true},
      {&QpIkConfig::rest_pose_weight, "rest_pose_weight must be >= 0", true},
      {&QpIkConfig::rest_pose_weight_thumb_scale, "rest_pose_weight_thumb_scale must be >= 0",
       true},
      {&QpIkConfig::temporal_smooth_weight, "temporal_smooth_weight must be >= 0", true},
      {&QpIkConfig::config_limit_gain, "config_limit_gain must be in [0, 1]", true},
  };
  EXPECT_TRUE(QpIkConfig{}.validate());
  for (const Row& r : rows) {
    for (double v : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
      QpIkConfig c;
      c.*r.field = v;
      auto ok = c.validate();
      // NaN compares unequal to 0, so it goes on to the failure checks even in rows where zero is
      // allowed.
      if (v == 0 && r.zero_ok) {
        EXPECT_TRUE(ok) << r.rule;
        continue;
      }
      ASSERT_FALSE(ok) << r.rule << " " << v;
      // NaN has to be picked out first, or it would fall through to "-1".
      const std::string got = std::isnan(v) ? "NaN" : v == 0 ? "0" : "-1";
      EXPECT_EQ(ok.error().message, std::string("QpIkConfig: ") + r.rule + " (got " + got + ")");
    }
  }
  // 1 is the inclusive upper end of both ranges.
  QpIkConfig c;
  c.gain = 1;
  c.config_limit_gain = 1;
  EXPECT_TRUE(c.validate());
  c.gain = 0;
  c.dt = -1;  // a later broken rule is not named
  EXPECT_EQ(c.validate().error().message, "QpIkConfig: gain must be in (0, 1] (got 0)");
  // The factory refuses the same config with the validation message unchanged.
  auto refused = QpIkSolver::from_hand_model(testing::template_model(), limits(), c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "QpIkConfig: gain must be in (0, 1] (got 0)");
}

TEST(FillRestAngles, FlipsClampsAndFills) {
  const double rest[1] = {0.26};
  // The first range has its midpoint at -0.695 and contains -0.26, so 0.26 flips; the second has
  // its midpoint at +0.695, so the sign stays.
  const LimitPair neg[1] = {{-1.56, 0.17}}, pos[1] = {{-0.17, 1.56}};
  EXPECT_EQ(fill_rest_angles(rest, neg, 1), std::vector<double>{-0.26});
  EXPECT_EQ(fill_rest_angles(rest, pos, 1), std::vector<double>{0.26});
  const double zero[1] = {0};
  // A nominal 0 is never negated, only clamped, here down to the upper limit -0.5.
  const LimitPair below[1] = {{-1, -0.5}};
  EXPECT_EQ(fill_rest_angles(zero, below, 1), std::vector<double>{-0.5});
  // With n = 3 both lists run out: joint 1 has no nominal value, so 0 is clamped up to 0.1, and
  // joint 2 has no limits either and stays 0.
  const LimitPair two[2] = {{-0.17, 1.56}, {0.1, 0.2}};
  EXPECT_EQ(fill_rest_angles(rest, two, 3), (std::vector<double>{0.26, 0.1, 0}));
  EXPECT_EQ(expand_thumb_finger(kRestThumb, kRestFinger),
            (std::vector<double>{0,    0.26, 0,    0.35, 0.17, 0.26, 0,    0.35, 0.17, 0.26, 0,
                                 0.35, 0.17, 0.26, 0,    0.35, 0.17, 0.26, 0,    0.35, 0.17}));
}

TEST(QpIkSolver, RestAnglesFollowTheTable) {
  auto s = QpIkSolver::from_hand_model(testing::template_model(), limits(), QpIkConfig{});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(std::vector<double>(s->angles(0).begin(), s->angles(0).end()),
            (std::vector<double>{0, 0.26, 0, 0.35, 0.17}));
  EXPECT_EQ(std::vector<double>(s->angles(3).begin(), s->angles(3).end()),
            (std::vector<double>{0.26, 0, 0.35, 0.17}));
  auto m = QpIkSolver::from_hand_model(testing::template_model(), mirror_joint_limits(limits()),
                                       QpIkConfig{});
  ASSERT_TRUE(m);
  EXPECT_EQ(std::vector<double>(m->angles(0).begin(), m->angles(0).end()),
            (std::vector<double>{0, -0.26, 0, -0.35, -0.17}));
  EXPECT_EQ(std::vector<double>(m->angles(2).begin(), m->angles(2).end()),
            (std::vector<double>{-0.26, 0, -0.35, -0.17}));
  JointLimitTable narrow = limits();
  // The lower limit of 25° is about 0.436 rad, above the nominal 0.35, so the rest angle is
  // clamped up to it. Current and previous angles must both start there.
  narrow[1][2] = {25 * 0.017453292519943295, 89.5 * 0.017453292519943295};
  auto c = QpIkSolver::from_hand_model(testing::template_model(), narrow, QpIkConfig{});
  EXPECT_EQ(c->angles(1)[2], 0.4363323129985824);
  EXPECT_EQ(c->previous_angles(1)[2], 0.4363323129985824);
}

// Pose of the frame the skeleton solver steers, in millimetres. Solving for the pose at a finger's
// own angles therefore gives an error of practically zero.
Frame coil_at(const HandModel& m, std::size_t f, std::span<const double> a) {
  return finger_fk(m, f, a, false).frames[5];
}

TEST(QpIkSolver, SkeletonModelReachesTargetsWithinLimits) {
  const HandModel model = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  QpIkConfig cfg;
  // Raises the step bound v_max · dt from about 0.026 rad to π, so 40 trials are not held back by
  // the speed limit.
  cfg.dt = 1;
  auto s = QpIkSolver::from_hand_model(model, limits(), cfg);
  ASSERT_TRUE(s);
  const double truth[4] = {0.8, 0.1, 0.6, 0.4};
  const Frame target = coil_at(model, 2, truth);
  const double start_error = (coil_at(model, 2, s->angles(2)).position - target.position).norm();
  const FingerSolveResult r = s->solve_finger(2, target.position, target.rotation, 40);
  // The temporal term (weight 20 against the start) keeps one solve short of the target.
  EXPECT_LT(r.position_error * 1000, 0.1 * start_error);
  EXPECT_LT(r.orientation_error, 0.1);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_GE(r.angles[j], limits()[2][j].first);
    EXPECT_LE(r.angles[j], limits()[2][j].second);
  }
  // The solve moved the finger and remembered where it started.
  EXPECT_EQ(s->previous_angles(2)[0], 0.26);
  EXPECT_EQ(s->angles(2)[0], r.angles[0]);
  s->reset_finger(2);
  EXPECT_EQ(s->angles(2)[0], 0.26);
}

TEST(QpIkSolver, BudgetZeroAndTargetAtTheEndPose) {
  const HandModel model = testing::template_model();
  auto s = QpIkSolver::from_hand_model(model, limits(), QpIkConfig{});
  ASSERT_TRUE(s);
  const Frame here = coil_at(model, 1, s->angles(1));
  const FingerSolveResult at = s->solve_finger(1, here.position, here.rotation, 40);
  EXPECT_EQ(std::vector<double>(at.values().begin(), at.values().end()),
            (std::vector<double>{0.26, 0, 0.35, 0.17}));
  EXPECT_LT(at.position_error, 1e-12);
  // The solve before ended at the rest pose, so a 5 mm shift is exactly the 0.005 m expected
  // below. A zero budget moves nothing but still measures the start pose.
  const Vec3 away = here.position + Vec3(5, 0, 0);
  const FingerSolveResult none = s->solve_finger(1, away, here.rotation, 0);
  EXPECT_EQ(none.angles[0], 0.26);
  EXPECT_NEAR(none.position_error, 0.005, 1e-12);
  // A rotation that is not a number stops at once: angles kept, orientation error NaN.
  Mat3 bad = here.rotation;
  bad(0, 0) = std::numeric_limits<double>::quiet_NaN();
  const FingerSolveResult nan = s->solve_finger(1, away, bad, 40);
  EXPECT_EQ(nan.angles[0], 0.26);
  EXPECT_TRUE(std::isnan(nan.orientation_error));
}

TEST(QpIkSolver, RetriesKeepTheBestOfThreeAttempts) {
  testing::ScopedTmpdir tmp;
  auto text = generate_urdf(HAND_URDF_TEMPLATE, testing::template_model());
  auto file = TempUrdfFile::write(*text);
  ASSERT_TRUE(file);
  // Every call returns a solver at rest, which gives all attempts the same start.
  auto make = [&] { return std::move(*QpIkSolver::from_urdf(file->path(), limits(), {})); };
  QpIkSolver s = make();
  // Joint 0 has to travel 1.24 rad from its rest angle 0.26, but 40 steps of at most π/120 cover
  // only about 1.05 rad. At twice the speed, 36 steps allow about 1.88 rad.
  const double far_angles[4] = {1.5, 0.3, 1.4, 1.2};
  UrdfFk probe = *UrdfFk::from_urdf_file(file->path());
  probe.fingers[1].update(far_angles);
  const Vec3 t = probe.fingers[1].end_pose.translation;
  const Mat3 r = probe.fingers[1].end_pose.rotation.toRotationMatrix();
  // Reference: the three attempts made by hand from the same start.
  QpIkSolver a = make(), b = make(), c = make();
  const double e1 = a.solve_finger(1, t, r, 40, a.config().v_max).position_error;
  const double e2 = b.solve_finger(1, t, r, 36, 2 * b.config().v_max).position_error;
  const double e3 = c.solve_finger(1, t, r, 36, 4 * c.config().v_max).position_error;
  ASSERT_GT(e1, 0.005);  // 40 small steps cannot get there
  const FingerSolveResult best = s.solve_finger_with_retries(1, t, r, 40, 0.005);
  // A retry counts only while the best error is still above the threshold, and replaces the best
  // only when strictly smaller.
  double want = e1;
  if (!(want <= 0.005) && e2 < want) want = e2;
  if (!(want <= 0.005) && e3 < want) want = e3;
  EXPECT_EQ(best.position_error, want);
  EXPECT_EQ(s.angles(1)[0], best.angles[0]);
  // After the retrying solve the previous angles equal the result, whereas a plain solve_finger
  // leaves them at its start.
  EXPECT_EQ(s.previous_angles(1)[0], best.angles[0]);
  // Below the threshold no retry runs: the result is the first attempt.
  QpIkSolver d = make(), e = make();
  // No joint is more than 0.05 rad from rest, about two steps at the default speed, so the first
  // attempt is enough.
  const double near_angles[4] = {0.3, 0.05, 0.4, 0.2};
  probe.fingers[1].update(near_angles);
  const Vec3 tn = probe.fingers[1].end_pose.translation;
  const Mat3 rn = probe.fingers[1].end_pose.rotation.toRotationMatrix();
  const FingerSolveResult first = d.solve_finger(1, tn, rn, 40, d.config().v_max);
  ASSERT_LE(first.position_error, 0.005);
  EXPECT_EQ(e.solve_finger_with_retries(1, tn, rn, 40, 0.005).angles, first.angles);
}

}  // namespace
}  // namespace ovix::korvel
