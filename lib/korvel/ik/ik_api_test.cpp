/*
 * Checks the whole-hand solver by round trip: forward kinematics turns known joint angles into
 * coil targets, and a solver built from the same template hand has to reach them. Two forms of one
 * URDF are in play: the tx-base text feeds the target maker, while the solver takes only the
 * re-rooted wrist-base text. A solver starts each solve from its last angles, so the order of
 * calls within a test matters and the tests build solvers of their own.
 */
#include "korvel/ik/ik_api.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "korvel/test_util.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/mirror.hpp"
#include "korvel/urdf/reroot.hpp"

namespace ovix::korvel {
namespace {

// Holds the temporary directory and the log capture for the length of one test, so log counts
// start afresh with each.
class IkApiTest : public ::testing::Test {
 protected:
  // Runs after the test body, whose local solvers are destroyed by then, so any entry still
  // present is a leftover.
  void TearDown() override {
    EXPECT_TRUE(tmp_.entries().empty()) << "a temporary file was left behind";
  }
  static std::string tx_text() {
    return *generate_urdf(HAND_URDF_TEMPLATE, testing::template_model());
  }
  static std::string wrist_text() { return *reroot_to_wrist_base(tx_text()); }

  testing::ScopedTmpdir tmp_;
  client::testing::LogCapture logger_;
};

/// Coil targets of a hand at `theta`, from the chain model of a tx-base text.
IkTargets targets_at(const std::string& tx, const std::array<double, 21>& theta) {
  UrdfFk fk = *UrdfFk::from_urdf_text(tx, "probe");
  IkTargets out{};
  for (std::size_t f = 0; f < 5; ++f) {
    // The thumb has five angles and the other fingers four: 5 + 4 × 4 = 21 values in theta.
    fk.fingers[f].update(std::span<const double>(theta.data() + theta_offset(f), f == 0 ? 5 : 4));
    const RigidTransform& p = fk.fingers[f].end_pose;
    // Elements 0 to 3 are the quaternion and 4 to 6 the position. The 123 fills the eighth slot,
    // which must have no effect on a solve.
    out[f] = {static_cast<float>(p.rotation.x()),    static_cast<float>(p.rotation.y()),
              static_cast<float>(p.rotation.z()),    static_cast<float>(p.rotation.w()),
              static_cast<float>(p.translation.x()), static_cast<float>(p.translation.y()),
              static_cast<float>(p.translation.z()), 123.0f};
  }
  return out;
}

TEST_F(IkApiTest, DetectsTheHandSideAndLogsIt) {
  auto right = IkApiSolver::from_urdf_str(wrist_text());
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_FALSE(right->left_hand());
  std::string left_text = *mirror_urdf_y(wrist_text());
  auto left = IkApiSolver::from_urdf_str(left_text);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->left_hand());
  // The rest angle is negated because the mirrored limits have their midpoint below zero and the
  // negated value still lies between them.
  EXPECT_EQ(left->solvers()[0].angles(0)[1], -0.26);  // mirrored limits flip the rest pose
  // The start tag inside a comment counts; single quotes do not.
  std::string commented = wrist_text() + "<!-- <robot name=\"left_hand\"> -->";
  EXPECT_TRUE(IkApiSolver::from_urdf_str(commented)->left_hand());
  const auto lines = logger_.lines();
  // One line per successful build, so the commented text above accounts for the third.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, base::log::Level::Info);
  EXPECT_EQ(lines[0].target, "ovix_korvel::api::solve_ik");
  EXPECT_EQ(lines[0].message, "korvel IK solver: detected right-hand URDF, joint limits default");
  EXPECT_EQ(lines[1].message,
            "korvel IK solver: detected left-hand URDF, joint limits Y-mirrored (X/Z joints "
            "flipped)");
}

TEST_F(IkApiTest, RefusesOtherFormsAndBadConfigurations) {
  auto tx = IkApiSolver::from_urdf_str(tx_text());
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().text(),
            "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); "
            "inverse reroot failed");
  QpIkConfig bad;
  // Breaks a single rule and leaves the other settings at their defaults, since validation reports
  // only the first broken rule.
  bad.dt = 0;
  auto config = IkApiSolver::from_urdf_str(wrist_text(), bad);
  ASSERT_FALSE(config);
  // The text of a Config error names only its context; the cause has to be read from `source`.
  EXPECT_EQ(config.error().text(), "config error during QpIkSolver from_urdf");
  EXPECT_EQ(config.error().source, "QpIkConfig: dt must be > 0 (got 0)");
  // A thumb with only four movable joints cannot fill the joint-angle layout.
  std::string four = wrist_text();
  const std::string rev = "<joint name=\"thumb_cmc_abd\" type=\"revolute\">";
  // A fixed joint does not count as movable, so the thumb drops from five to four. The tag must
  // match the generated text exactly, or `replace` throws on the failed find.
  four.replace(four.find(rev), rev.size(), "<joint name=\"thumb_cmc_abd\" type=\"fixed\">");
  auto short_thumb = IkApiSolver::from_urdf_str(four);
  ASSERT_FALSE(short_thumb);
  EXPECT_EQ(short_thumb.error().source,
            "finger 0 chain has 4 movable joints, the joint-angle layout needs 5");
  // The only link is its own parent, so the tree has no root.
  auto cycle = IkApiSolver::from_urdf_str(
      "<robot><link name=\"a\"/><joint name=\"j\" "
      "type=\"fixed\"><parent link=\"a\"/><child "
      "link=\"a\"/></joint></robot>");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind, IkApiError::Kind::Urdf);
}

TEST_F(IkApiTest, ParallelEqualsSequentialAndThePoolIsBuiltOnce) {
  auto seq = IkApiSolver::from_urdf_str(wrist_text());
  auto par = IkApiSolver::from_urdf_str(wrist_text());
  ASSERT_TRUE(seq && par);
  EXPECT_FALSE(par->has_pool());
  ASSERT_TRUE(par->set_parallel(true));
  ASSERT_TRUE(par->set_parallel(true));
  EXPECT_TRUE(par->has_pool());
  const std::array<double, 21> theta{0.1, 0.4, 0.2, 0.5,  0.3, 0.6, 0.1, 0.7,  0.3, 0.5, -0.1,
                                     0.4, 0.5, 0.7, 0.15, 0.6, 0.2, 0.9, -0.2, 0.3, 0.1};
  const IkTargets targets = targets_at(tx_text(), theta);
  // Each frame starts from the angles the previous one left, so repeating it also compares the
  // state carried between solves. Equality is exact, without a tolerance.
  for (int frame = 0; frame < 3; ++frame) {
    const IkApiOutput a = seq->solve(targets), b = par->solve(targets);
    EXPECT_EQ(a.result.theta, b.result.theta);
    EXPECT_EQ(a.result.pos_err, b.result.pos_err);
    EXPECT_EQ(a.landmarks, b.landmarks);
  }
  ASSERT_TRUE(par->set_parallel(false));
  // Turning parallel solving off keeps the pool; the solve below then runs sequentially on both
  // sides.
  EXPECT_TRUE(par->has_pool());
  EXPECT_FALSE(par->parallel());
  EXPECT_EQ(seq->solve(targets).result.theta, par->solve(targets).result.theta);
}

TEST_F(IkApiTest, ConfidenceFollowsThePositionError) {
  QpIkConfig still;  // no pull towards the target: every finger stays at rest
  // With both costs at zero only the rest, smoothing and damping terms remain, and at rest none of
  // them asks for a step. Retries for errors above 5 mm start from the same angles and change
  // nothing either.
  still.position_cost = 0;
  still.orientation_cost = 0;
  auto api = IkApiSolver::from_urdf_str(wrist_text(), still);
  ASSERT_TRUE(api);
  std::array<double, 21> rest{};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto a = api->solvers()[f].angles(f);
    std::copy(a.begin(), a.end(), rest.begin() + static_cast<long>(theta_offset(f)));
  }
  IkTargets t = targets_at(tx_text(), rest);
  // Confidence is 1 − error / 0.02 m, cut off at 0: 10 mm gives 0.5, 20 mm gives about 0 and 30 mm
  // exactly 0.
  t[1][4] += 0.01f;  // 10 mm off
  t[2][5] += 0.02f;  // 20 mm off
  t[3][6] += 0.03f;
  // The position stays on target, so only the rotation error of this finger is undefined.
  t[4] = {0, 0, 0, 0, t[4][4], t[4][5], t[4][6], 0};  // zero quaternion
  const IkSolveResult r = api->solve_angles(t);
  // A confidence tolerance of 1e-6 equals 2e-8 m, which leaves room for targets rounded to float.
  EXPECT_NEAR(r.confidence[0], 1, 1e-6);
  EXPECT_NEAR(r.confidence[1], 0.5, 1e-6);
  EXPECT_NEAR(r.pos_err[1], 0.01, 1e-8);
  EXPECT_LE(r.confidence[2], 1e-6);
  EXPECT_EQ(r.confidence[3], 0);
  EXPECT_TRUE(std::isnan(r.rot_err[4]));
}

/// Random hands 5° inside their limits, reached from rest over 30 frames and then held.
/// Returns the last result of each hand and the goals.
std::vector<std::pair<IkSolveResult, std::array<double, 21>>> track_random_hands(
    const std::string& wrist, const std::string& tx, const QpIkConfig& cfg, int hold) {
  const JointLimitTable limits = load_joint_limits(JOINT_LIMITS_JSON);
  // One fixed seed serves all four hands, so their goals differ from each other but repeat from
  // run to run.
  std::mt19937 rng(7);
  const double margin = 5 * 0.017453292519943295;
  std::vector<std::pair<IkSolveResult, std::array<double, 21>>> out;
  for (int hand = 0; hand < 4; ++hand) {
    auto api = IkApiSolver::from_urdf_str(wrist, cfg);
    // ASSERT needs a void function, so a failed build is recorded here and ends the run with fewer
    // results.
    EXPECT_TRUE(api);
    if (!api) return out;
    // Hands 1 and 3 solve on the pool, 0 and 2 sequentially.
    EXPECT_TRUE(api->set_parallel(hand % 2 == 1));
    std::array<double, 21> goal{}, rest{};
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) {
        const auto [lo, hi] = limits[f][j];
        // Needs a joint range of at least 10°, or the lower bound would pass the upper.
        std::uniform_real_distribution<double> u(lo + margin, hi - margin);
        goal[theta_offset(f) + j] = u(rng);
        rest[theta_offset(f) + j] = api->solvers()[f].angles(f)[j];
      }
    }
    IkSolveResult last;
    for (int frame = 1; frame <= 30 + hold; ++frame) {
      // Frame 15 is halfway to the goal; from frame 30 on the share stays at 1 and the target is
      // held.
      const double s = std::min(frame / 30.0, 1.0);
      std::array<double, 21> theta{};
      for (std::size_t i = 0; i < 21; ++i) theta[i] = rest[i] + s * (goal[i] - rest[i]);
      last = api->solve_angles(targets_at(tx, theta));
    }
    out.emplace_back(last, goal);
  }
  return out;
}

TEST_F(IkApiTest, TracksRandomHandsFromRest) {
  // Default settings: every finger ends above confidence 0.9 (coil within 2 mm).
  for (const auto& [last, goal] : track_random_hands(wrist_text(), tx_text(), {}, 10)) {
    for (std::size_t f = 0; f < 5; ++f) EXPECT_GT(last.confidence[f], 0.9) << f;
  }
  // Without the rest pull, which trades pip against dip, the solves settle on the hand
  // itself: every angle within 2°.
  QpIkConfig free;
  free.rest_pose_weight = 0;
  // Holds for 200 frames instead of 10, because matching every angle is stricter than matching the
  // coil position.
  for (const auto& [last, goal] : track_random_hands(wrist_text(), tx_text(), free, 200)) {
    for (std::size_t i = 0; i < 21; ++i) {
      EXPECT_NEAR(last.theta[i], goal[i], 2 * 0.017453292519943295) << i;
    }
  }
}

}  // namespace
}  // namespace ovix::korvel
