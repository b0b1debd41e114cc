/*
 * Checks the transform read from small URDF texts and the angle conversion behind it. Two helpers
 * build the text, so each solver test states only the joints that matter to it; the last test
 * calls the conversion directly with angles whose quaternions are known exactly.
 */
#include "sdk/device/hand_ik.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace ovix::sdk {
namespace {

// Declares the links up front, so that joints can name "wrist" as parent and "tx" or "b" as child.
std::string urdf(const std::string& joints) {
  return "<robot name=\"glove\"><link name=\"wrist\"/><link name=\"tx\"/><link name=\"b\"/>" +
         joints + "</robot>";
}

std::string joint(const char* name, const char* child, const char* xyz, const char* rpy) {
  return std::string("<joint name=\"") + name + "\" type=\"fixed\"><parent link=\"wrist\"/>" +
         "<child link=\"" + child + "\"/><origin xyz=\"" + xyz + "\" rpy=\"" + rpy + "\"/></joint>";
}

TEST(HandIk, TransformFromTheFirstMatchingJoint) {
  auto solver = HandIkSolver::from_urdf(
      urdf(joint("emf_tx_base_fixed_2", "b", "9 9 9", "1 1 1") +
           joint("emf_tx_base_fixed", "tx", "0.01 -0.02 0.03", "0 0 1.5707963")));
  ASSERT_TRUE(solver.has_value()) << solver.error().message();
  const auto& t = solver->wrist_to_emf_tx();
  EXPECT_NEAR(t.rotation[0], 0.0f, 1e-7);
  EXPECT_NEAR(t.rotation[1], 0.0f, 1e-7);
  // The yaw is a quarter turn, so z and w are the sine and cosine of pi/4, both about 0.7071068.
  EXPECT_NEAR(t.rotation[2], 0.7071068f, 1e-6);
  EXPECT_NEAR(t.rotation[3], 0.7071068f, 1e-6);
  EXPECT_FLOAT_EQ(t.translation[1], -0.02f);
}

TEST(HandIk, MissingJointGivesIdentityAndBadTextFails) {
  auto solver = HandIkSolver::from_urdf(urdf(joint("emf_tx_base_fixed_2", "b", "1 2 3", "0 0 1")));
  ASSERT_TRUE(solver.has_value());
  EXPECT_EQ(solver->wrist_to_emf_tx().rotation, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(solver->wrist_to_emf_tx().translation, (std::array<float, 3>{0, 0, 0}));

  // The unclosed tag makes the parse itself fail, unlike the missing joint above.
  auto bad = HandIkSolver::from_urdf("<robot");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Internal error: Failed to parse URDF string: "))
      << bad.error().message();
}

TEST(HandIk, RollPitchYawAxesCompose) {
  // Roll alone turns about X, pitch about Y.
  auto roll = quaternion_from_rpy(std::numbers::pi / 2, 0, 0);
  EXPECT_NEAR(roll[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(roll[3], std::sqrt(0.5), 1e-12);
  auto pitch = quaternion_from_rpy(0, std::numbers::pi, 0);
  EXPECT_NEAR(pitch[1], 1.0, 1e-12);
  // Z after Y after X: (r, p, y) = (pi/2, 0, pi/2) is q_z * q_x.
  auto both = quaternion_from_rpy(std::numbers::pi / 2, 0, std::numbers::pi / 2);
  EXPECT_NEAR(both[0], 0.5, 1e-12);
  // The y part shows the order: q_x * q_z would give -0.5 here.
  EXPECT_NEAR(both[1], 0.5, 1e-12);
  EXPECT_NEAR(both[2], 0.5, 1e-12);
  EXPECT_NEAR(both[3], 0.5, 1e-12);
}

}  // namespace
}  // namespace ovix::sdk
