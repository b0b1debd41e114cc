/*
 * Checks the chain cut from a URDF and the kinematics computed on it. Small synthetic index-finger
 * URDFs, built as text by `index_urdf`, drive the parsing tests, so that one property at a time
 * can be broken. The built-in hand models drive the tests that need real geometry. The rotation
 * logs are checked against rotations made by `axis_rotation`, and the Jacobian and axis directions
 * against numerical derivatives of the same chain functions.
 */
#include "sdk/algorithms/joint_kf/finger_chain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <numbers>
#include <string>
#include <vector>

#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::algorithms {
namespace {

// `type` is pasted unchecked into the URDF's type attribute, so a case can ask for a joint type
// the chain must refuse.
struct TestJoint {
  std::string name;
  std::string type;
};

// An index finger from "wrist" (or `root`) through `joints` to "index_finger_distal", with its
// tip and coil joints unless left out, and the transmitter joint when asked for.
std::string index_urdf(const std::vector<TestJoint>& joints, std::string root = "wrist",
                       bool tip = true, bool coil = true, bool tx = false) {
  std::string out = "<robot name=\"test\">\n";
  // The order matters: joint i later connects links[i] to links[i + 1]. Four joints give root, l0,
  // l1, l2, index_finger_distal, so the last joint ends at the distal link. A link inserted before
  // it would shift the whole chain.
  std::vector<std::string> links{root};
  for (std::size_t i = 0; i + 1 < joints.size(); ++i) links.push_back(fmt::format("l{}", i));
  links.push_back("index_finger_distal");
  links.push_back("index_finger_tip");
  links.push_back("index_rx_coil");
  if (tx) links.push_back("emf_tx_base");
  for (const auto& l : links) out += fmt::format("<link name=\"{}\"/>\n", l);
  // Every joint, fixed ones included, gets the same limits and the same axis of length 2, which
  // lets a test see that the chain stores a unit axis.
  auto joint = [&](const std::string& name, const std::string& type, const std::string& parent,
                   const std::string& child, const std::string& xyz, const std::string& rpy) {
    out += fmt::format(
        "<joint name=\"{}\" type=\"{}\"><parent link=\"{}\"/><child link=\"{}\"/>"
        "<origin xyz=\"{}\" rpy=\"{}\"/><axis xyz=\"0 2 0\"/>"
        "<limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/></joint>\n",
        name, type, parent, child, xyz, rpy);
  };
  for (std::size_t i = 0; i < joints.size(); ++i) {
    joint(joints[i].name, joints[i].type, links[i], links[i + 1], "0 0 -0.01", "0.1 0.2 0.3");
  }
  // Leaving out the tip or coil drops only the joint; its link stays declared above, so the
  // expected failure is about the joint's name.
  if (tip)
    joint("index_finger_tip_fixed", "fixed", "index_finger_distal", "index_finger_tip", "0 0 -0.02",
          "0 0 0");
  if (coil)
    joint("index_rx_coil_fixed", "fixed", "index_finger_tip", "index_rx_coil", "0 0.005 0",
          "0 0.3 0");
  if (tx) joint("emf_tx_base_fixed", "fixed", root, "emf_tx_base", "0.01 0.02 0.03", "0.3 0 0");
  return out + "</robot>\n";
}

std::vector<TestJoint> index_joints() {
  return {{"index_finger_mcp_flex", "revolute"},
          {"index_finger_mcp_abd", "revolute"},
          {"index_finger_pip", "continuous"},
          {"index_finger_dip", "revolute"}};
}

// Fixed joints go in after the first one, so `index_finger_mcp_flex` stays at index 0 and the
// movable joints keep their order. The total is 4 + `fixed`.
std::vector<TestJoint> with_fixed(std::size_t fixed) {
  std::vector<TestJoint> j = index_joints();
  for (std::size_t i = 0; i < fixed; ++i) j.insert(j.begin() + 1, {fmt::format("f{}", i), "fixed"});
  return j;
}

// Each URDF departs from an accepted index chain in one way, or is asked for another finger, and
// the whole error text is compared. Rewording a message in `from_urdf` therefore breaks this test.
TEST(FingerChain, FromUrdfFailsWithTheFirstBrokenRule) {
  std::vector<TestJoint> prismatic = index_joints();
  // The extra joint would also spoil the list of joint names, yet the expected error is the type:
  // the type must be reported before the names are compared.
  prismatic.insert(prismatic.begin() + 2, {"j7", "prismatic"});
  std::vector<TestJoint> swapped = index_joints();
  // The right four joints in the wrong order must still fail, since angles are passed by position
  // in the chain.
  std::swap(swapped[0], swapped[1]);
  struct Case {
    std::string urdf;
    std::string finger;
    std::string error;
  };
  const std::vector<Case> cases = {
      {index_urdf(index_joints()), "ring2", "unknown finger ring2"},
      {index_urdf(with_fixed(13)), "index", "index: chain loop"},  // 17 joints
      {index_urdf(index_joints(), "palm"), "index", "index: chain root is palm, expected wrist"},
      {index_urdf(prismatic), "index", "index: unsupported joint type Prismatic (j7)"},
      {index_urdf(swapped), "index",
       "index: joints [\"index_finger_mcp_abd\", \"index_finger_mcp_flex\", \"index_finger_pip\", "
       "\"index_finger_dip\"], expected [\"index_finger_mcp_flex\", \"index_finger_mcp_abd\", "
       "\"index_finger_pip\", \"index_finger_dip\"]"},
      {index_urdf(index_joints(), "wrist", false), "index",
       "index: missing index_finger_tip_fixed"},
      {index_urdf(index_joints(), "wrist", true, false), "index",
       "index: missing index_rx_coil_fixed"},
      {index_urdf(index_joints()), "middle",
       "middle: chain root is middle_finger_distal, expected wrist"},
  };
  for (const auto& c : cases) {
    auto chain = FingerChain::from_urdf(c.urdf, c.finger);
    ASSERT_FALSE(chain) << c.error;
    EXPECT_EQ(chain.error(), c.error);
  }
  // The text after the prefix describes the parse failure in detail, so only the prefix is pinned.
  auto bad = FingerChain::from_urdf("<robot", "index");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("urdf parse: ", 0), 0u) << bad.error();
}

TEST(FingerChain, SixteenJointsAreAcceptedAndTheTransmitterIsOptional) {
  // 12 fixed and 4 movable joints make exactly `kMaxChainJoints`; one more is the "chain loop"
  // case above. The fixed ones are stored in `joints` but not counted in `movable_count`.
  auto chain = FingerChain::from_urdf(index_urdf(with_fixed(12)), "index");
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->joints.size(), 16u);
  EXPECT_EQ(chain->movable_count, 4u);
  EXPECT_FALSE(chain->tx);
  EXPECT_NEAR(chain->joints[0].axis.norm(), 1.0, 1e-15);  // the axis "0 2 0" normalised
  EXPECT_NEAR(chain->tip_offset.z(), -0.02, 1e-15);
  auto with_tx =
      FingerChain::from_urdf(index_urdf(index_joints(), "wrist", true, true, true), "index");
  ASSERT_TRUE(with_tx) << with_tx.error();
  ASSERT_TRUE(with_tx->tx);
  EXPECT_NEAR(with_tx->tx->origin.y(), 0.02, 1e-15);
}

TEST(FingerChain, EveryFingerOfTheBuiltInModelsIsAChainWithItsTransmitter) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    const std::string& urdf = glove::builtin_hand_urdf(side);
    for (std::string_view finger : kFingerNames) {
      auto chain = FingerChain::from_urdf(urdf, finger);
      ASSERT_TRUE(chain) << chain.error();
      EXPECT_EQ(chain->movable_count, finger == "thumb" ? 5u : 4u);
      EXPECT_TRUE(chain->tx);
    }
  }
}

TEST(FingerChain, RotationLogOfIdentityHalfTurnsAndGeneralRotations) {
  EXPECT_EQ(rotation_log(Mat3::Identity()), Vec3::Zero());
  // Half-turns about +z and −z are the same rotation, so the sign is a choice; this pins +z.
  const Vec3 half_z = rotation_log(axis_rotation(Vec3::UnitZ(), std::numbers::pi));
  EXPECT_NEAR((half_z - Vec3(0, 0, std::numbers::pi)).norm(), 0, 1e-12);
  // A vector comes back unchanged only if it is shorter than π, because the log's angle lies in
  // [0, π]. The longest here is 3.1, and (-2, 1, 0.5) has length about 2.29.
  for (const Vec3& v :
       {Vec3(0.3, -0.2, 0.1), Vec3(1e-8, 0, 0), Vec3(0, 3.1, 0), Vec3(-2.0, 1.0, 0.5)}) {
    const Vec3 back = rotation_log(axis_rotation(v.normalized(), v.norm()));
    EXPECT_NEAR((back - v).norm(), 0, 1e-7) << v.transpose();
  }
}

// The logs of many rotations at once are the logs one by one, bit for bit, on every branch
// (below 1e-6 rad, general, sin θ at most 1e-6 near a half-turn, half-turns), over more
// rotations than one pass takes.
TEST(FingerChain, RotationLogsOfManyAreTheLogsOfEach) {
  const double pi = std::numbers::pi;
  std::vector<Mat3> r;
  // The angles straddle the branch limits: 0.999e-6 and 1.001e-6 around the small-angle one, π −
  // 1e-5 and π − 1e-7 around the sine one. Keep them in step if a limit moves.
  for (const auto& [axis, angle] : std::vector<std::pair<Vec3, double>>{
           {Vec3::UnitX(), 0},          {Vec3(1, 2, 3), 1e-8},       {Vec3(0, 1, 1), 0.999e-6},
           {Vec3(3, -1, 2), 1.001e-6},  {Vec3(1, 0, 0), 0.3},        {Vec3(-2, 1, 0.5), 2.0},
           {Vec3(0.2, 0.9, -0.3), 3.0}, {Vec3(1, 1, 0), pi - 1e-5},  {Vec3(1, -2, 0.5), pi - 1e-7},
           {Vec3(0, 0, 1), pi},         {Vec3(0, 1, 0), pi},         {Vec3(1, 0, 0), pi},
           {Vec3(1, 1, 1), pi},         {Vec3(0.3, -0.4, 0.1), 1.2}, {Vec3(5, 1, -1), 0.05},
           {Vec3(0, 0, 1), -0.7},       {Vec3(2, 2, -1), pi - 1e-3}, {Vec3(1, 0, 1), 1e-3},
           {Vec3(-1, 3, 2), 2.8},       {Vec3(0, -1, 0), 1.0}}) {
    r.push_back(axis_rotation(axis.normalized(), angle));
  }
  // No log is longer than π, so a slot still holding (-9, -9, -9) reveals an output that was never
  // written.
  std::vector<Vec3> logs(r.size(), Vec3::Constant(-9));
  rotation_logs(r, logs);
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Vec3 one = rotation_log(r[i]);
    // Exact equality is intended: a tolerance would hide the two functions drifting apart.
    EXPECT_EQ(logs[i], one) << "rotation " << i << ": " << logs[i].transpose() << " vs "
                            << one.transpose();
  }
  std::vector<Vec3> none;
  // Empty input must simply return.
  rotation_logs({}, none);
}

TEST(FingerChain, JacobianAndAxisDirectionsMatchCentralDifferences) {
  const std::string& urdf = glove::builtin_hand_urdf(HandSide::Right);
  for (std::string_view finger : {"thumb", "ring"}) {
    auto chain = FingerChain::from_urdf(urdf, finger);
    ASSERT_TRUE(chain) << chain.error();
    const std::size_t m = chain->movable_count;
    std::vector<double> q{0.3, -0.2, 0.5, 0.4, 0.25};
    // The thumb uses all five angles; the ring finger drops the last and uses four.
    q.resize(m);
    const auto [tip, jac] = tip_and_jacobian(*chain, q);
    // The central difference has an error of order h², about 1e-12, while rounding adds roughly
    // 1e-16 / h = 1e-10; both stay below the tolerances used here. A much smaller h would let
    // rounding dominate.
    const double h = 1e-6;
    for (std::size_t j = 0; j < m; ++j) {
      auto plus = q, minus = q;
      plus[j] += h;
      minus[j] -= h;
      const Vec3 numeric =
          (tip_and_jacobian(*chain, plus).first - tip_and_jacobian(*chain, minus).first) / (2 * h);
      EXPECT_NEAR((jac.col(static_cast<Eigen::Index>(j)) - numeric).norm(), 0, 1e-8)
          << finger << " joint " << j;
      // The axis seen in the distal frame: R^T dR/dq_j = [a]x.
      const Mat3 r = distal_rotation(*chain, q);
      const Mat3 dr = (distal_rotation(*chain, plus) - distal_rotation(*chain, minus)) / (2 * h);
      const Mat3 k = r.transpose() * dr;
      // In [a]x the elements (2,1), (0,2) and (1,0) hold +a.x, +a.y and +a.z. Normalising removes
      // the small length error of the difference, as only the direction is compared.
      const Vec3 numeric_axis = Vec3(k(2, 1), k(0, 2), k(1, 0)).normalized();
      EXPECT_NEAR((axis_direction(*chain, j, q) - numeric_axis).norm(), 0, 1e-7)
          << finger << " joint " << j;
    }
    // The coil pose in the transmitter frame agrees with the walk through the wrist frame.
    const auto [rc, pc] = coil_pose_at(*chain, q);
    const Mat3 rd = distal_rotation(*chain, q);
    // `rc` maps coil to transmitter, so the transmitter rotation in front brings it to the wrist
    // frame, where it must equal distal → wrist times coil → distal. This needs `tx`, which the
    // built-in models are tested to have.
    EXPECT_NEAR((chain->tx->rotation * rc - rd * chain->coil_rotation).norm(), 0, 1e-12);
    EXPECT_NEAR((rc.transpose() * rc - Mat3::Identity()).norm(), 0, 1e-12);
    (void)pc;
  }
}

}  // namespace
}  // namespace ovix::sdk::algorithms
