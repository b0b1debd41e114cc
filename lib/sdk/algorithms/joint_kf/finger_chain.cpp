/*
 * Turns a hand URDF into the joint chain of one finger and computes that finger's kinematics from
 * it. from_urdf walks from the distal link up to the wrist, checks the joints against a fixed
 * table and stores plain rotations and offsets. The other functions run along the chain from the
 * wrist outwards, taking one angle per movable joint in that order, and give distal rotation and
 * rate, tip Jacobian or coil pose. The rotation logarithms at the end stand apart from the chain.
 */
#include "sdk/algorithms/joint_kf/finger_chain.hpp"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>

#include "korvel/urdf/reader.hpp"

namespace ovix::sdk::algorithms {
namespace {

using korvel::urdf::Joint;

// The names differ by use: finger is what the caller passes and starts the coil joint's name,
// prefix starts the distal link's and tip joint's names, as in index_rx_coil_fixed but
// index_finger_tip_fixed. Only the first count entries of movable are filled.
struct FingerNames {
  std::string_view finger;
  std::string_view prefix;
  std::array<std::string_view, 5> movable;
  std::size_t count;
};

constexpr FingerNames kFingers[] = {
    {"thumb",
     "thumb",
     {"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"},
     5},
    {"index",
     "index_finger",
     {"index_finger_mcp_flex", "index_finger_mcp_abd", "index_finger_pip", "index_finger_dip"},
     4},
    {"middle",
     "middle_finger",
     {"middle_finger_mcp_flex", "middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip"},
     4},
    {"ring",
     "ring_finger",
     {"ring_finger_mcp_flex", "ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip"},
     4},
    {"pinky", "pinky", {"pinky_mcp_flex", "pinky_mcp_abd", "pinky_pip", "pinky_dip"}, 4},
};

// URDF angles are roll, pitch and yaw about fixed axes, so roll is applied first and stands
// rightmost.
Mat3 rpy_rotation(const korvel::urdf::Vec3& rpy) {
  return (Eigen::AngleAxisd(rpy[2], Vec3::UnitZ()) * Eigen::AngleAxisd(rpy[1], Vec3::UnitY()) *
          Eigen::AngleAxisd(rpy[0], Vec3::UnitX()))
      .toRotationMatrix();
}

Vec3 vec(const korvel::urdf::Vec3& v) { return {v[0], v[1], v[2]}; }

// The display name of a joint type text ("prismatic" → "Prismatic").
std::string type_name(std::string_view type) {
  std::string out(type);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string quoted_list(const auto& names) {
  std::string out = "[";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\"", n);
  }
  return out + "]";
}

const Joint* first_joint(const korvel::urdf::Robot& robot, auto&& match) {
  for (const Joint& j : robot.joints) {
    if (match(j)) return &j;
  }
  return nullptr;
}

}  // namespace

Mat3 axis_rotation(const Vec3& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

Result<FingerChain, std::string> FingerChain::from_urdf(std::string_view urdf_text,
                                                        std::string_view finger) {
  const FingerNames* names = nullptr;
  for (const auto& f : kFingers) {
    if (f.finger == finger) names = &f;
  }
  if (!names) return fail(fmt::format("unknown finger {}", finger));
  auto robot = korvel::urdf::parse_urdf(urdf_text);
  if (!robot) return fail(fmt::format("urdf parse: {}", robot.error()));

  // Walk up from the distal link. The reader refuses cycles, so a walk that does not end within
  // 16 joints is a chain too long for a finger.
  const std::string distal = fmt::format("{}_distal", names->prefix);
  std::vector<const Joint*> walked;
  std::string link = distal;
  for (;;) {
    const Joint* up = first_joint(*robot, [&](const Joint& j) { return j.child == link; });
    if (!up) break;
    walked.push_back(up);
    if (walked.size() > kMaxChainJoints) return fail(fmt::format("{}: chain loop", finger));
    link = up->parent;
  }
  // If no joint leads to the distal link, nothing was walked and the text names the distal link
  // itself as the root.
  if (link != "wrist")
    return fail(fmt::format("{}: chain root is {}, expected wrist", finger, link));

  FingerChain chain;
  std::vector<std::string_view> found;
  // The walk went from fingertip to wrist; reversing it puts the joints in the order in which the
  // angles are indexed.
  for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
    const Joint& j = **it;
    ChainJoint cj;
    if (j.type == "revolute" || j.type == "continuous") {
      cj.movable = true;
      cj.axis = vec(j.axis).normalized();
      found.push_back(j.name);
    } else if (j.type != "fixed") {
      return fail(
          fmt::format("{}: unsupported joint type {} ({})", finger, type_name(j.type), j.name));
    }
    cj.origin_rotation = rpy_rotation(j.origin.rpy);
    cj.origin = vec(j.origin.xyz);
    chain.joints.push_back(cj);
  }
  const std::span<const std::string_view> expected(names->movable.data(), names->count);
  // Order counts as well as names, because callers address the angles by position. Fixed joints
  // may stand anywhere between.
  if (!std::equal(found.begin(), found.end(), expected.begin(), expected.end())) {
    return fail(fmt::format("{}: joints {}, expected {}", finger, quoted_list(found),
                            quoted_list(expected)));
  }

  const std::string tip_name = fmt::format("{}_tip_fixed", names->prefix);
  // Both joints must also hang from the right link, tip from distal and coil from the tip's child,
  // since the offsets below are chained on that.
  const Joint* tip =
      first_joint(*robot, [&](const Joint& j) { return j.name == tip_name && j.parent == distal; });
  if (!tip) return fail(fmt::format("{}: missing {}", finger, tip_name));
  const std::string coil_name = fmt::format("{}_rx_coil_fixed", names->finger);
  const Joint* coil = first_joint(
      *robot, [&](const Joint& j) { return j.name == coil_name && j.parent == tip->child; });
  if (!coil) return fail(fmt::format("{}: missing {}", finger, coil_name));
  if (const Joint* tx = first_joint(
          *robot, [](const Joint& j) { return j.child == "emf_tx_base" && j.parent == "wrist"; })) {
    chain.tx = Transmitter{rpy_rotation(tx->origin.rpy), vec(tx->origin.xyz)};
  }
  chain.movable_count = names->count;
  const Mat3 rt = rpy_rotation(tip->origin.rpy);
  const Vec3 tt = vec(tip->origin.xyz);
  // Tip and coil joints are fixed, so they fold into one transform from the distal frame: rotation
  // rt·rc, offset tt + rt·tc.
  chain.coil_rotation = rt * rpy_rotation(coil->origin.rpy);
  chain.coil_offset = tt + rt * vec(coil->origin.xyz);
  chain.tip_offset = tt;
  return chain;
}

std::pair<Mat3, Vec3> distal_kinematics(const FingerChain& chain, std::span<const double> q,
                                        std::span<const double> qd, const Mat3& base) {
  // Every rotation of the walk carries `base` on its left, so the rates are summed in the base
  // frame; rᵀ turns that sum into the distal frame all the same.
  Mat3 r = base;
  Vec3 w = Vec3::Zero();
  std::size_t i = 0;
  for (const ChainJoint& j : chain.joints) {
    r = r * j.origin_rotation;
    if (!j.movable) continue;
    r = r * axis_rotation(j.axis, q[i]);
    // A turn about an axis leaves that axis in place, so it makes no difference that r already
    // includes this joint's own angle.
    w += (r * j.axis) * qd[i];
    ++i;
  }
  return {r, r.transpose() * w};
}

Mat3 distal_rotation(const FingerChain& chain, std::span<const double> q) {
  Mat3 r = Mat3::Identity();
  std::size_t i = 0;
  for (const ChainJoint& j : chain.joints) {
    r = r * j.origin_rotation;
    if (j.movable) r = r * axis_rotation(j.axis, q[i++]);
  }
  return r;
}

// The axis of movable joint j in the distal frame, found as the angular rate when that joint alone
// turns at 1 rad/s. j must be below movable_count, or no rate is summed and there is no direction
// to return.
Vec3 axis_direction(const FingerChain& chain, std::size_t j, std::span<const double> q) {
  std::array<double, 5> rates{};
  rates[j] = 1.0;
  const Vec3 w =
      distal_kinematics(chain, q, std::span<const double>(rates.data(), chain.movable_count))
          .second;
  return w / w.norm();
}

namespace {

// The walk of `tip_and_jacobian` and `coil_pose_at`: the distal frame's rotation and origin in
// the wrist frame; with `columns`, the axis and origin of each movable joint.
void walk(const FingerChain& chain, std::span<const double> q, Mat3& r, Vec3& p,
          std::array<std::pair<Vec3, Vec3>, 5>* columns) {
  r = Mat3::Identity();
  p = Vec3::Zero();
  std::size_t i = 0;
  for (const ChainJoint& j : chain.joints) {
    // The offset is given in the parent's frame, so it has to be added before r takes on this
    // joint's rotation.
    p += r * j.origin;
    r = r * j.origin_rotation;
    if (!j.movable) continue;
    if (columns) (*columns)[i] = {r * j.axis, p};
    r = r * axis_rotation(j.axis, q[i]);
    ++i;
  }
}

}  // namespace

std::pair<Vec3, TipJacobian> tip_and_jacobian(const FingerChain& chain, std::span<const double> q) {
  Mat3 r;
  Vec3 p;
  std::array<std::pair<Vec3, Vec3>, 5> columns;
  walk(chain, q, r, p, &columns);
  const Vec3 tip = p + r * chain.tip_offset;
  TipJacobian jac(3, static_cast<Eigen::Index>(chain.movable_count));
  for (std::size_t i = 0; i < chain.movable_count; ++i) {
    // The tip's velocity per unit rate of joint i: axis × lever arm. An axis along z with the tip
    // 0.03 m away along x gives 0.03 m/rad along y.
    jac.col(static_cast<Eigen::Index>(i)) = columns[i].first.cross(tip - columns[i].second);
  }
  return {tip, jac};
}

std::pair<Mat3, Vec3> coil_pose_at(const FingerChain& chain, std::span<const double> q) {
  Mat3 r;
  Vec3 p;
  walk(chain, q, r, p, nullptr);
  const Vec3 c = p + r * chain.coil_offset;
  const Mat3 rc = r * chain.coil_rotation;
  if (!chain.tx) return {rc, c};
  // The inverse of the transmitter's pose in the wrist frame; a chain without a transmitter gives
  // the wrist frame instead.
  return {chain.tx->rotation.transpose() * rc,
          chain.tx->rotation.transpose() * (c - chain.tx->origin)};
}

namespace {

// The rotation vector of `r` once θ = arccos((trace − 1)/2) is known.
Vec3 log_with_angle(const Mat3& r, double c, double theta) {
  // This vector is 2·sin θ times the rotation axis, so for tiny angles half of it is already the
  // answer.
  const Vec3 v(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  if (theta < 1e-6) return v / 2;
  // sin θ of θ = arccos c, without a second trigonometric call.
  const double s = std::sqrt((1 - c) * (1 + c));
  if (s > 1e-6) return v * theta / (2 * s);
  // Near a half turn sin θ vanishes and v no longer gives the axis, but (R + I)/2 is then a·aᵀ.
  // The column with the largest diagonal entry, divided by that entry's root, is ±a, and v settles
  // the sign. A half turn about z gives diag(0, 0, 1), k = 2 and the result (0, 0, π).
  const Mat3 b = (r + Mat3::Identity()) / 2;
  Eigen::Index k = 0;
  for (Eigen::Index i = 1; i < 3; ++i) {
    if (b(i, i) >= b(k, k)) k = i;
  }
  Vec3 a = b.col(k) / std::sqrt(std::max(b(k, k), 1e-12));
  if (a.dot(v) < 0) a = -a;
  return theta * a;
}

// Rounding can push the value just past ±1, where arccos would give NaN.
double trace_cosine(const Mat3& r) { return std::clamp((r.trace() - 1) / 2, -1.0, 1.0); }

}  // namespace

Vec3 rotation_log(const Mat3& r) {
  const double c = trace_cosine(r);
  return log_with_angle(r, c, std::acos(c));
}

// Gives the same vectors as rotation_log, in batches through fixed arrays: 20 matrices run as 16
// and then 4. out needs room for at least r.size() entries; an empty r writes nothing.
void rotation_logs(std::span<const Mat3> r, std::span<Vec3> out) {
  constexpr std::size_t kBatch = 16;
  std::array<double, kBatch> c{}, theta{};
  for (std::size_t first = 0; first < r.size(); first += kBatch) {
    const std::size_t n = std::min(kBatch, r.size() - first);
    for (std::size_t i = 0; i < n; ++i) c[i] = trace_cosine(r[first + i]);
    for (std::size_t i = 0; i < n; ++i) theta[i] = std::acos(c[i]);
    for (std::size_t i = 0; i < n; ++i)
      out[first + i] = log_with_angle(r[first + i], c[i], theta[i]);
  }
}

}  // namespace ovix::sdk::algorithms
