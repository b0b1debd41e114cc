/*
 * Checks the URDF kinematics against two references, the closed-form skeleton model and numerical
 * differences, then covers cache behaviour, refused descriptions and file loading. Most cases
 * start from the hand template and change it through `edited`, or generate a description from
 * `bent_model`. `kTheta` and `slice` supply the joint angles that both kinematics receive.
 */
#include "korvel/fk/urdf_fk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "korvel/hand/hand_model.hpp"
#include "korvel/test_util.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/reroot.hpp"

namespace ovix::korvel {
namespace {

// Replaces the first occurrence only. A pattern that is absent fails the test and returns the text
// unchanged, so a case cannot pass on an edit that never happened.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Gives the transmitter and coils nonzero offsets and rotations, so a dropped transform or a wrong
// composition order shows up in the comparison.
HandModel bent_model() {
  HandModel m = testing::template_model();
  m.emf_tx_pos = {3, 28, 47};
  m.emf_tx_rpy = {0.1, -0.2, 0.3};
  for (std::size_t f = 0; f < 5; ++f) {
    FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    // The pitch grows from 0 to 0.2 rad across the fingers, which tells their coils apart.
    fm.emf_rx_rpy = {0.1, 0.05 * static_cast<double>(f), -0.1};
    fm.emf_rx_pos = {1, -4, 6};
  }
  return m;
}

constexpr double kTheta[21] = {0.1, 0.3, -0.2, 0.4,  0.5, 0.6, 0.1, 0.7,  0.3, 0.2, -0.1,
                               0.4, 0.5, 0.3,  0.15, 0.6, 0.2, 0.9, -0.2, 0.3, 0.1};

// Finger 2 starts at offset 9 and gets 0.2, -0.1, 0.4, 0.5.
std::span<const double> slice(std::size_t f) {
  return {kTheta + theta_offset(f), f == 0 ? 5u : 4u};
}

// Generates a description from a model and evaluates both at the same angles. Agreement covers the
// generator, the reader and both kinematics at once.
TEST(UrdfFk, GeneratedDescriptionAgreesWithTheSkeletonModel) {
  const HandModel m = bent_model();
  auto text = generate_urdf(HAND_URDF_TEMPLATE, m);
  ASSERT_TRUE(text);
  auto fk = UrdfFk::from_urdf_text(*text, "gen.urdf");
  ASSERT_TRUE(fk) << fk.error().message;
  EXPECT_EQ(fk->finger_dof(0), 5u);
  for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(fk->finger_dof(f), 4u);
  for (std::size_t f = 0; f < 5; ++f) {
    UrdfFingerChain& chain = fk->fingers[f];
    chain.update(slice(f));
    const FingerFk want = finger_fk(m, f, slice(f), false);
    // The chain works in metres and the skeleton in millimetres, hence the factor 1000; the
    // tolerance is in millimetres.
    EXPECT_LT((chain.end_pose.translation * 1000 - want.frames[5].position).norm(), 1e-9) << f;
    EXPECT_LT((chain.end_pose.rotation.toRotationMatrix() - want.frames[5].rotation).norm(), 1e-12);
    EXPECT_LT((chain.node_positions[chain.tip_index] * 1000 - want.frames[4].position).norm(),
              1e-9);
    // Landmark 3 is the fingertip in the wrist frame.
    const auto lm = fk->landmark_frames(f, slice(f));
    // The last argument asks the skeleton for the wrist frame, the frame in which
    // `landmark_frames` answers.
    const FingerFk wrist = finger_fk(m, f, slice(f), true);
    EXPECT_LT((lm[3].translation * 1000 - wrist.frames[4].position).norm(), 1e-9) << f;
  }
}

// Compares each analytic column with a central difference of the end pose, for revolute joints and
// for one slide.
TEST(UrdfFk, ChainJacobianMatchesDifferences) {
  std::string text(HAND_URDF_TEMPLATE);
  // A prismatic joint and an axis that is not a unit vector.
  text = edited(text, "<joint name=\"index_finger_dip\" type=\"revolute\">",
                "<joint name=\"index_finger_dip\" type=\"prismatic\">");
  text = edited(text, "<axis xyz=\"0 1 0\" />", "<axis xyz=\"0 3 0.4\" />");
  auto fk = UrdfFk::from_urdf_text(text, "x.urdf");
  ASSERT_TRUE(fk) << fk.error().message;
  for (std::size_t f = 0; f < 5; ++f) {
    std::vector<double> q(slice(f).begin(), slice(f).end());
    fk->fingers[f].update(q);
    const ChainJacobian j = fk->jacobian(f);
    const RigidTransform at = fk->fingers[f].end_pose;
    for (std::size_t k = 0; k < 5; ++k) {
      if (k >= q.size()) {
        // Long fingers have four DOF, so their fifth column must be exactly zero.
        EXPECT_EQ(j.col(k), (Eigen::Matrix<double, 6, 1>::Zero()));
        continue;
      }
      const double h = 1e-6;
      auto eval = [&](double dv) {
        std::vector<double> v = q;
        v[k] += dv;
        // Perturbs a copy, so the caches behind `at` and the Jacobian stay at q.
        UrdfFingerChain copy = fk->fingers[f];
        copy.update(v);
        return copy.end_pose;
      };
      const RigidTransform p = eval(h), m = eval(-h);
      const Vec3 dp = (p.translation - m.translation) / (2 * h);
      // dR·Rᵀ is the skew matrix of the world-frame angular velocity, which is what rows 3 to 5 of
      // the Jacobian hold.
      const Mat3 dr = (p.rotation.toRotationMatrix() - m.rotation.toRotationMatrix()) / (2 * h) *
                      at.rotation.toRotationMatrix().transpose();
      // Entry (2, 1) holds ωx and (1, 2) holds −ωx; half their difference gives ωx and cancels any
      // symmetric error left by the finite step.
      const Vec3 dw(0.5 * (dr(2, 1) - dr(1, 2)), 0.5 * (dr(0, 2) - dr(2, 0)),
                    0.5 * (dr(1, 0) - dr(0, 1)));
      EXPECT_LT((j.block<3, 1>(0, k) - dp).norm(), 1e-8) << f << " " << k;
      EXPECT_LT((j.block<3, 1>(3, k) - dw).norm(), 1e-8) << f << " " << k;
    }
  }
  // Slot 3 of the index finger is its dip joint, made prismatic above; its angular part must
  // therefore be exactly zero.
  EXPECT_TRUE(fk->fingers[1].dof_is_prismatic[3]);
  EXPECT_EQ(Vec3(fk->jacobian(1).block<3, 1>(3, 3)), Vec3::Zero());
}

TEST(UrdfFk, UpdateAndLandmarkCaches) {
  auto fk = UrdfFk::from_urdf_text(HAND_URDF_TEMPLATE, "t.urdf");
  ASSERT_TRUE(fk);
  const UrdfFingerChain before = fk->fingers[2];
  const double zeros[6] = {0, 0, 0, 0, 0, 0};
  fk->fingers[2].update(zeros);
  // Exact equality holds because loading already ran the same update at zero.
  EXPECT_EQ(fk->fingers[2].end_pose.translation, before.end_pose.translation);
  const double extra[6] = {0.1, 0.2, 0.3, 0.4, 9, 9};
  fk->fingers[2].update(extra);
  const Vec3 moved = fk->fingers[2].end_pose.translation;
  fk->fingers[2].update(std::span(extra, 4));
  // The same result from four values and from six shows that the trailing 9s are never read.
  EXPECT_EQ(fk->fingers[2].end_pose.translation, moved);
  (void)fk->landmark_frames(2, zeros);
  // Landmarks asked for at zero must not disturb the pose cached for other values.
  EXPECT_EQ(fk->fingers[2].end_pose.translation, moved);
  // The template's zero pose: the index coil 5 mm below and before its tip, tx frame.
  const UrdfFingerChain& index = fk->fingers[1];
  // The z terms add up to -0.1189 m.
  EXPECT_LT((index.node_positions[index.tip_index] -
             Vec3(0.025, 0.03 - 0.0004250474, 0.045 - 0.076 - 0.0441 - 0.0228 - 0.021))
                .norm(),
            1e-12);
  EXPECT_LT((fk->wrist.translation - Vec3(0, 0.03, 0.045)).norm(), 1e-15);
  EXPECT_LT((fk->wrist_inverse * fk->wrist).translation.norm(), 1e-15);
}

// Each case breaks one thing and compares the whole message, so the order of checks in `build`
// matters too.
TEST(UrdfFk, RefusesDescriptionsThatAreNotHands) {
  const std::string t(HAND_URDF_TEMPLATE);
  // Rerooting at the wrist leaves the finger chains usable, so loading fails only at the wrist
  // lookup that follows them.
  auto wrist_base = reroot_to_wrist_base(t);
  ASSERT_TRUE(wrist_base);
  struct Case {
    std::string text;
    std::string error;
  };
  // In the second case the tip joint still exists, but the coil hangs from the distal link, which
  // takes the tip off the coil's chain. The continuous thumb tip counts as movable and makes a
  // sixth DOF.
  const Case cases[] = {
      {edited(t, "\"pinky_rx_coil_fixed\"", "\"pinky_rx_coil\""),
       "URDF missing joint 'pinky_rx_coil_fixed'"},
      {edited(t, "<parent link=\"index_finger_tip\" />\n    <child link=\"index_rx_coil\" />",
              "<parent link=\"index_finger_distal\" />\n    <child link=\"index_rx_coil\" />"),
       "URDF missing joint 'index_finger_tip_fixed'"},
      {edited(t, "\"thumb_ip\" type", "\"thumb_ipx\" type"),
       "URDF missing landmark joint 'thumb_ip'"},
      {edited(t, "<joint name=\"thumb_tip_fixed\" type=\"fixed\">",
              "<joint name=\"thumb_tip_fixed\" type=\"continuous\">"),
       "finger chain has 6 DOF, maximum supported is 5"},
      {*wrist_base, "URDF missing joint 'emf_tx_to_wrist'"},
      {"<robot",
       "Failed to load URDF in.urdf: XML parse error at line 1 column 6: Error parsing "
       "start element tag"},
      {edited(t, "<axis xyz=\"0 0 1\" />", "<axis xyz=\"0 0 0\" />"),
       "Failed to load URDF in.urdf: joint 'thumb_cmc_rot' has a zero axis"},
  };
  for (const Case& c : cases) {
    auto fk = UrdfFk::from_urdf_text(c.text, "in.urdf");
    ASSERT_FALSE(fk) << c.error;
    EXPECT_EQ(fk.error().message, c.error);
  }
  // Five movable joints on any finger are accepted.
  auto five =
      UrdfFk::from_urdf_text(edited(t, "<joint name=\"ring_finger_tip_fixed\" type=\"fixed\">",
                                    "<joint name=\"ring_finger_tip_fixed\" type=\"revolute\">"),
                             "in.urdf");
  ASSERT_TRUE(five) << five.error().message;
  // The ring finger's four joints plus its tip, now revolute, reach the limit of five without
  // exceeding it.
  EXPECT_EQ(five->finger_dof(3), 5u);
}

TEST(UrdfFk, LoadsFilesAndNamesThePathInErrors) {
  testing::ScopedTmpdir tmp;
  const std::string path = (tmp.path() / "hand.urdf").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(path) << HAND_URDF_TEMPLATE;
  auto fk = UrdfFk::from_urdf_file(path);
  ASSERT_TRUE(fk) << fk.error().message;
  auto missing = UrdfFk::from_urdf_file(path + ".none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Failed to load URDF " + path + ".none: cannot open file: No such file or directory");
}

}  // namespace
}  // namespace ovix::korvel
