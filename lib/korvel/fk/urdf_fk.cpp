/*
 * Turns a parsed hand description into five flat joint chains and evaluates them at given joint
 * values. `build` finds each finger's coil joint, copies the joints leading to it, notes where the
 * tip and landmark joints sit, then runs `prepare` and one `update` at zero, so a returned model
 * already holds its zero pose. `update` fills the end pose and the per-DOF axes and centres that
 * `jacobian` reads, which ties the Jacobian to the values last passed in. `landmark_frames` walks
 * the chain on its own and leaves those caches alone.
 */
#include "korvel/fk/urdf_fk.hpp"

#include <fmt/format.h>

#include <optional>

#include "korvel/urdf/reader.hpp"

namespace ovix::korvel {
namespace {

// Indexed by finger, thumb first. Each joint ends its finger's chain, so its frame becomes
// `end_pose`.
constexpr const char* kCoilJoints[5] = {"thumb_rx_coil_fixed", "index_rx_coil_fixed",
                                        "middle_rx_coil_fixed", "ring_rx_coil_fixed",
                                        "pinky_rx_coil_fixed"};
// Matched only along the path from the root to the same finger's coil joint: a joint of this name
// elsewhere in the tree counts as missing.
constexpr const char* kTipJoints[5] = {"thumb_tip_fixed", "index_finger_tip_fixed",
                                       "middle_finger_tip_fixed", "ring_finger_tip_fixed",
                                       "pinky_tip_fixed"};
// The last column repeats `kTipJoints`, so landmark 3 and `tip_index` refer to the same joint.
constexpr const char* kLandmarkJoints[5][4] = {
    {"thumb_metacarpal_fixed", "thumb_mcp", "thumb_ip", "thumb_tip_fixed"},
    {"index_finger_mcp_abd", "index_finger_pip", "index_finger_dip", "index_finger_tip_fixed"},
    {"middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip_fixed"},
    {"ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip_fixed"},
    {"pinky_mcp_abd", "pinky_pip", "pinky_dip", "pinky_tip_fixed"}};
constexpr const char* kWristJoint = "emf_tx_to_wrist";

// A kind other than revolute or prismatic becomes fixed: it takes no input value and adds no DOF.
ChainJointKind chain_kind(urdf::JointKind kind) {
  switch (kind) {
    case urdf::JointKind::Revolute:
      return ChainJointKind::Revolute;
    case urdf::JointKind::Prismatic:
      return ChainJointKind::Prismatic;
    default:
      return ChainJointKind::Fixed;
  }
}

RigidTransform origin_of(const urdf::Joint& joint) {
  const auto& o = joint.origin;
  RigidTransform t;
  // Normalised once here, so the chain products start from unit quaternions and `update` need not
  // renormalise.
  t.rotation = rpy_quaternion(Vec3(o.rpy[0], o.rpy[1], o.rpy[2])).normalized();
  t.translation = Vec3(o.xyz[0], o.xyz[1], o.xyz[2]);
  return t;
}

/// origin ∘ motion of one joint at value v.
RigidTransform local_transform(const ChainJoint& j, double v) {
  switch (j.kind) {
    case ChainJointKind::Revolute: {
      // Half-angle form, correct only for a unit axis: v = π/2 about x gives w = x ≈ 0.7071 and y
      // = z = 0.
      const double s = std::sin(v / 2);
      return j.origin * RigidTransform{Eigen::Quaterniond(std::cos(v / 2), j.axis.x() * s,
                                                          j.axis.y() * s, j.axis.z() * s),
                                       Vec3::Zero()};
    }
    case ChainJointKind::Prismatic:
      return j.origin * RigidTransform{Eigen::Quaterniond::Identity(), j.axis * v};
    default:
      return j.origin;
  }
}

// Solves x' = R·x + t for x. The conjugate stands in for the inverse only while the quaternion has
// unit length.
RigidTransform inverse(const RigidTransform& t) {
  const Eigen::Quaterniond qc = t.rotation.conjugate();
  return {qc, -(qc * t.translation)};
}

}  // namespace

std::array<double, 7> RigidTransform::to_array() const {
  return {rotation.x(),    rotation.y(),    rotation.z(),   rotation.w(),
          translation.x(), translation.y(), translation.z()};
}

// Must run before the first `update`, which indexes `revolute_offsets_` and `node_positions`
// without resizing them.
void UrdfFingerChain::prepare() {
  revolute_offsets_.assign(joints.size(), Vec3::Zero());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const ChainJoint& j = joints[i];
    if (j.kind == ChainJointKind::Revolute) {
      revolute_offsets_[i] = j.origin.rotation * Vec3::Zero() + j.origin.translation;
    }
  }
  node_positions.assign(joints.size(), Vec3::Zero());
  fixed_prefix_ = 0;
  prefix_world_ = RigidTransform{};
  // For a chain fixed, fixed, revolute, the loop stops at 2 with the product of the first two
  // origins. If all joints are fixed it stops at the chain's size, and `update` then returns this
  // product as the end pose.
  while (fixed_prefix_ < joints.size() && joints[fixed_prefix_].kind == ChainJointKind::Fixed) {
    prefix_world_ = prefix_world_ * joints[fixed_prefix_].origin;
    node_positions[fixed_prefix_] = prefix_world_.translation;
    ++fixed_prefix_;
  }
}

// Flattened: the quaternion products and rotations are inlined, which leaves every operation and
// its order as written.
[[gnu::flatten]] void UrdfFingerChain::update(std::span<const double> values) {
  RigidTransform world = prefix_world_;
  // Counts movable joints while i counts all of them; the two drift apart at each fixed joint.
  std::size_t k = 0;
  for (std::size_t i = fixed_prefix_; i < joints.size(); ++i) {
    const ChainJoint& j = joints[i];
    switch (j.kind) {
      case ChainJointKind::Fixed:
        world = world * j.origin;
        node_positions[i] = world.translation;
        // Skips the shared tail, so a fixed joint consumes neither a value nor a DOF slot.
        continue;
      case ChainJointKind::Revolute: {
        const double v = values[k];
        const double s = std::sin(v / 2);
        const Eigen::Quaterniond motion(std::cos(v / 2), j.axis.x() * s, j.axis.y() * s,
                                        j.axis.z() * s);
        world = world * RigidTransform{j.origin.rotation * motion, revolute_offsets_[i]};
        // The joint turns about its own origin, so the position after the motion is also the
        // rotation centre.
        dof_positions[k] = world.translation;
        dof_is_prismatic[k] = false;
        break;
      }
      case ChainJointKind::Prismatic:
        world = world * local_transform(j, values[k]);
        // No centre is stored for a slide; `jacobian` does not read one for a prismatic slot.
        dof_is_prismatic[k] = true;
        break;
    }
    node_positions[i] = world.translation;
    // Taken after the joint's motion, yet the same as before it: a rotation leaves its own axis in
    // place and a slide turns nothing.
    dof_axes[k] = world.rotation * j.axis;
    ++k;
  }
  end_pose = world;
}

namespace {

// Stops at the first problem: fingers go from the thumb on, each checked for coil joint, DOF
// count, tip and landmarks in that order, and the wrist comes last.
Result<UrdfFk, Error> build(const urdf::Robot& robot) {
  UrdfFk fk;
  for (std::size_t f = 0; f < 5; ++f) {
    const urdf::Joint* coil = robot.find_joint(kCoilJoints[f]);
    if (!coil) return fail(Error{fmt::format("URDF missing joint '{}'", kCoilJoints[f]), ""});
    // The subtraction turns the found joint's address into its index in `robot.joints`.
    const auto chain = robot.chain_to(static_cast<std::size_t>(coil - robot.joints.data()));
    UrdfFingerChain& c = fk.fingers[f];
    std::optional<std::size_t> tip;
    std::array<std::optional<std::size_t>, 4> landmarks;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const urdf::Joint& j = robot.joints[chain[i]];
      ChainJoint cj;
      cj.kind = chain_kind(j.kind);
      // Unit length keeps values in radians or length units: an axis of (0, 3, 0.4) would
      // otherwise stretch a slide about threefold.
      cj.axis = Vec3(j.axis[0], j.axis[1], j.axis[2]).normalized();
      cj.origin = origin_of(j);
      c.joints.push_back(cj);
      if (cj.kind != ChainJointKind::Fixed) ++c.dof;
      if (j.name == kTipJoints[f]) tip = i;
      for (std::size_t l = 0; l < 4; ++l) {
        if (j.name == kLandmarkJoints[f][l]) landmarks[l] = i;
      }
    }
    // Has to precede `update`, whose per-DOF arrays hold `kMaxFingerDof` entries and are written
    // without a bounds check.
    if (c.dof > kMaxFingerDof) {
      return fail(Error{
          fmt::format("finger chain has {} DOF, maximum supported is {}", c.dof, kMaxFingerDof),
          ""});
    }
    if (!tip) return fail(Error{fmt::format("URDF missing joint '{}'", kTipJoints[f]), ""});
    for (std::size_t l = 0; l < 4; ++l) {
      if (!landmarks[l]) {
        return fail(
            Error{fmt::format("URDF missing landmark joint '{}'", kLandmarkJoints[f][l]), ""});
      }
      c.landmark_indices[l] = *landmarks[l];
    }
    c.tip_index = *tip;
    c.prepare();
    const std::array<double, kMaxFingerDof> zeros{};
    c.update(std::span(zeros).first(c.dof));
  }
  const urdf::Joint* wrist = robot.find_joint(kWristJoint);
  if (!wrist) return fail(Error{fmt::format("URDF missing joint '{}'", kWristJoint), ""});
  // World transform of the wrist joint with every joint value at zero.
  RigidTransform world;
  for (std::size_t j : robot.chain_to(static_cast<std::size_t>(wrist - robot.joints.data()))) {
    world = world * origin_of(robot.joints[j]);
  }
  // Removes the rounding drift of the product, so that the conjugate in `inverse` really undoes
  // it.
  world.rotation.normalize();
  fk.wrist = world;
  fk.wrist_inverse = inverse(world);
  return fk;
}

}  // namespace

// Only reader errors carry the path; errors from `build` are passed on as they are.
Result<UrdfFk, Error> UrdfFk::from_urdf_file(const std::string& path) {
  auto robot = urdf::load_urdf_file(path);
  if (!robot) return fail(Error{"Failed to load URDF " + path + ": " + robot.error(), ""});
  return build(*robot);
}

Result<UrdfFk, Error> UrdfFk::from_urdf_text(std::string_view text, const std::string& path) {
  auto robot = urdf::parse_urdf(text);
  if (!robot) return fail(Error{"Failed to load URDF " + path + ": " + robot.error(), ""});
  return build(*robot);
}

std::array<RigidTransform, 4> UrdfFk::landmark_frames(std::size_t finger,
                                                      std::span<const double> values) const {
  const UrdfFingerChain& c = fingers[finger];
  std::array<RigidTransform, 4> out;
  RigidTransform world;
  std::size_t k = 0;
  for (std::size_t i = 0; i < c.joints.size(); ++i) {
    const ChainJoint& j = c.joints[i];
    const bool movable = j.kind != ChainJointKind::Fixed;
    // k advances for movable joints only; the 0 handed to a fixed joint is ignored.
    world = world * local_transform(j, movable ? values[k++] : 0);
    for (std::size_t l = 0; l < 4; ++l) {
      // `wrist_inverse` was taken with all joints at zero, so it does not follow `values`.
      if (c.landmark_indices[l] == i) out[l] = wrist_inverse * world;
    }
  }
  return out;
}

ChainJacobian UrdfFk::jacobian(std::size_t finger) const {
  const UrdfFingerChain& c = fingers[finger];
  const Vec3& p = c.end_pose.translation;
  ChainJacobian j = ChainJacobian::Zero();
  for (std::size_t k = 0; k < c.dof; ++k) {
    const Vec3& a = c.dof_axes[k];
    if (c.dof_is_prismatic[k]) {
      // A slide does not turn the coil, so the angular rows keep their zeros.
      j.block<3, 1>(0, k) = a;
    } else {
      // Velocity of a point turning about the axis, ω × r: for axis z and a coil 0.1 along x from
      // the centre, the column is (0, 0.1, 0).
      j.block<3, 1>(0, k) = a.cross(p - c.dof_positions[k]);
      j.block<3, 1>(3, k) = a;
    }
  }
  return j;
}

}  // namespace ovix::korvel
