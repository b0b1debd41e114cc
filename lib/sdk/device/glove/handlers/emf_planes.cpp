/*
 * Turns the text of a hand URDF into one plane per finger that bounds where the finger's receiver
 * coil can be, in the transmitter's frame. `compute_emf_planes` looks the required joints up by
 * name, checks that they form unbroken chains from the wrist, takes each plane's direction from
 * the straight finger and its offset from a grid of joint angles. The first fault found ends the
 * work and comes back as text, which `emf_planes_for` turns into a warning and no planes. The
 * chains point into the parsed robot, so it has to outlive them.
 */
#include "sdk/device/glove/handlers/emf_planes.hpp"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "base/log/log.hpp"
#include "korvel/urdf/reader.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::glove {
namespace {

// Radians per degree to nine decimals. The digits feed every sampled angle, so adding more can
// change the last bits of the planes, which a test compares exactly.
constexpr double kDeg = 0.017453292;

using korvel::urdf::Joint;
using korvel::urdf::JointKind;

// What one finger's chain must look like in the URDF, from the wrist outward. `limits_deg` and
// `mirror` run parallel to `movable`, one entry per joint in the same order.
struct ChainSpec {
  std::string_view base;
  std::vector<std::string_view> movable;
  std::array<std::string_view, 2> tail;
  std::vector<std::pair<double, double>> limits_deg;
  // True where the left hand turns the joint the other way: its range lo..hi becomes -hi..-lo
  // there.
  std::vector<bool> mirror;
};

// Kept for the life of the process, never destroyed: the hub runtime's thread, which solves
// EMF frames, may still run while static objects are destroyed at exit.
const std::array<ChainSpec, 5>& chains() {
  static const std::array<ChainSpec, 5>& specs = *new const std::array<ChainSpec, 5>([] {
    const std::vector<std::pair<double, double>> finger_limits{
        {-10, 89.5}, {-30, 45}, {0.5, 89.5}, {0.5, 89.5}};
    auto finger = [&](std::string_view prefix, std::string_view coil) {
      // One deque serves all four calls of `finger`. The specs hold only views of these strings,
      // and a deque leaves its elements in place as it grows; a vector would move them and leave
      // the earlier views dangling.
      static std::deque<std::string>& names = *new std::deque<std::string>;  // the built names
      auto keep = [](std::string s) -> std::string_view {
        return names.emplace_back(std::move(s));
      };
      const std::string p(prefix);
      return ChainSpec{
          keep(p + "_metacarpal_fixed"),
          {keep(p + "_mcp_flex"), keep(p + "_mcp_abd"), keep(p + "_pip"), keep(p + "_dip")},
          {keep(p + "_tip_fixed"), keep(std::string(coil) + "_rx_coil_fixed")},
          finger_limits,
          {true, false, true, true}};
    };
    return std::array<ChainSpec, 5>{
        ChainSpec{"thumb_metacarpal_fixed",
                  {"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"},
                  {"thumb_tip_fixed", "thumb_rx_coil_fixed"},
                  {{-45, 45}, {-35, 50}, {-65, 60}, {-15, 100}, {-15, 95}},
                  {true, true, false, true, true}},
        finger("index_finger", "index"), finger("middle_finger", "middle"),
        finger("ring_finger", "ring"), finger("pinky", "pinky")};
  }());
  return specs;
}

using Iso = Eigen::Isometry3d;
using JointMap = std::map<std::string, const Joint*, std::less<>>;

std::string_view type_text(const Joint& joint) { return joint.type; }

// The joint's transform at angle `theta`.
Result<Iso, std::string> joint_transform(const Joint& joint, double theta) {
  // A NaN in an origin would spread through every pose built on it, and `nearest_reach` skips NaN
  // distances, so it is refused here where the joint can still be named.
  const auto& xyz = joint.origin.xyz;
  const auto& rpy = joint.origin.rpy;
  if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2])) {
    return fail(fmt::format("joint '{}' has non-finite origin xyz", joint.name));
  }
  if (!std::isfinite(rpy[0]) || !std::isfinite(rpy[1]) || !std::isfinite(rpy[2])) {
    return fail(fmt::format("joint '{}' has non-finite origin rpy", joint.name));
  }
  Iso t = Iso::Identity();
  t.translation() = Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
  // The URDF's fixed-axis roll, pitch and yaw: roll about x acts first, so it stands rightmost in
  // the product.
  t.linear() = (Eigen::AngleAxisd(rpy[2], Eigen::Vector3d::UnitZ()) *
                Eigen::AngleAxisd(rpy[1], Eigen::Vector3d::UnitY()) *
                Eigen::AngleAxisd(rpy[0], Eigen::Vector3d::UnitX()))
                   .toRotationMatrix();
  // For any other kind of joint `theta` has no effect and the result is the origin alone.
  if (joint.kind == JointKind::Revolute) {
    const Eigen::Vector3d axis(joint.axis[0], joint.axis[1], joint.axis[2]);
    // Written as a negated comparison so that a NaN axis is refused along with a zero one.
    if (!(axis.squaredNorm() > 1e-12)) {
      return fail(fmt::format("joint '{}' has a zero-length rotation axis", joint.name));
    }
    // `rotate` multiplies on the right, so the turn is about the axis as seen in the joint's own
    // frame, after its origin has been applied.
    t.rotate(Eigen::AngleAxisd(theta, axis.normalized()));
  }
  return t;
}

// A finger's joints as found in one URDF, in the order their transforms are multiplied. The
// pointers are borrowed from the parsed robot; `name` is the base joint's name and is used in
// messages.
struct Chain {
  std::string_view name;
  std::vector<const Joint*> joints;  // base, movable..., tail, tail
  std::size_t movable = 0;
};

// The receiver coil pose in the wrist frame.
Result<Iso, std::string> chain_fk(const Chain& chain, const std::vector<double>& angles) {
  // The loop below indexes `angles` by joint position, so a wrong count must stop here.
  if (angles.size() != chain.movable) {
    return fail(fmt::format("finger chain '{}' requires {} angles, got {}", chain.name,
                            chain.movable, angles.size()));
  }
  Iso pose = Iso::Identity();
  for (std::size_t k = 0; k < chain.joints.size(); ++k) {
    // The base at 0 and the two tail joints take no angle. For the thumb, with 5 movable joints, k
    // = 1..5 read angles[0..4] and k = 0, 6 and 7 pass zero.
    const double theta = (k >= 1 && k <= chain.movable) ? angles[k - 1] : 0.0;
    auto t = joint_transform(*chain.joints[k], theta);
    if (!t) return fail(std::move(t.error()));
    pose = pose * *t;
  }
  return pose;
}

Result<void, std::string> check_fixed(const Joint& joint) {
  // Compares the type as written in the URDF, so a joint that can move is refused even if it would
  // stand at zero.
  if (joint.type != "fixed") {
    return fail(fmt::format("required fixed joint '{}' must be fixed, got {}", joint.name,
                            type_text(joint)));
  }
  return {};
}

// A joint that carries a frame of the hand on the wrist: fixed, with the "wrist" link as parent.
Result<void, std::string> check_on_wrist(const Joint& joint) {
  if (auto ok = check_fixed(joint); !ok) return ok;
  if (joint.parent != "wrist") {
    return fail(
        fmt::format("required joint '{}' is not connected to expected parent '{}': got '{}'",
                    joint.name, "wrist", joint.parent));
  }
  return {};
}

// Works in two passes: first each joint is found and its type checked, then the links between
// them. A missing or wrongly typed joint is therefore told before a broken link, even when the
// break lies nearer the wrist.
Result<Chain, std::string> build_chain(const JointMap& joints, const ChainSpec& spec) {
  auto find = [&](std::string_view name) -> Result<const Joint*, std::string> {
    auto it = joints.find(name);
    if (it == joints.end()) return fail(fmt::format("URDF is missing required joint '{}'", name));
    return it->second;
  };
  Chain chain{spec.base, {}, spec.movable.size()};
  auto base = find(spec.base);
  if (!base) return fail(std::move(base.error()));
  if (auto ok = check_on_wrist(**base); !ok) return fail(std::move(ok.error()));
  chain.joints.push_back(*base);
  std::vector<std::string_view> rest(spec.movable.begin(), spec.movable.end());
  rest.insert(rest.end(), spec.tail.begin(), spec.tail.end());
  for (std::size_t k = 0; k < rest.size(); ++k) {
    auto joint = find(rest[k]);
    if (!joint) return fail(std::move(joint.error()));
    const bool movable = k < spec.movable.size();
    if (movable && (*joint)->kind != JointKind::Revolute) {
      return fail(fmt::format("required movable joint '{}' must be revolute or continuous, got {}",
                              rest[k], type_text(**joint)));
    }
    if (!movable) {
      if (auto ok = check_fixed(**joint); !ok) return fail(std::move(ok.error()));
    }
    chain.joints.push_back(*joint);
  }
  for (std::size_t k = 0; k < chain.joints.size(); ++k) {
    if (chain.joints[k]->child.empty()) {
      return fail(
          fmt::format("required joint '{}' has an empty child link", chain.joints[k]->name));
    }
    // `chain_fk` multiplies the transforms in list order, which gives a true pose only if each
    // joint hangs on the child link of the one before. The base has no predecessor here; its
    // parent was checked against the wrist above.
    if (k > 0 && chain.joints[k]->parent != chain.joints[k - 1]->child) {
      return fail(fmt::format(
          "required joint '{}' is not connected to preceding child '{}': got parent '{}'",
          chain.joints[k]->name, chain.joints[k - 1]->child, chain.joints[k]->parent));
    }
  }
  return chain;
}

// Refuses vectors no longer than a millionth, and NaN ones, with `what` as the error text.
Result<Eigen::Vector3d, std::string> normalized(const Eigen::Vector3d& v, std::string_view what) {
  if (!(v.squaredNorm() > 1e-12)) return fail(std::string(what));
  return v.normalized();
}

// The joints of `robot` by name; a name given to two joints is refused.
Result<JointMap, std::string> joints_by_name(const korvel::urdf::Robot& robot) {
  JointMap joints;
  for (const Joint& joint : robot.joints) {
    // Without this a second joint of the same name would be dropped silently and the planes
    // computed from whichever came first. The map keeps pointers into `robot.joints`.
    if (!joints.emplace(joint.name, &joint).second) {
      return fail(fmt::format("URDF contains duplicate joint name '{}'", joint.name));
    }
  }
  return joints;
}

// The transmitter's joint: on the wrist and with a child link, the transmitter frame.
Result<const Joint*, std::string> transmitter_joint(const JointMap& joints) {
  auto it = joints.find("emf_tx_base_fixed");
  if (it == joints.end()) {
    return fail(std::string("URDF is missing required joint 'emf_tx_base_fixed'"));
  }
  const Joint& joint = *it->second;
  if (auto ok = check_on_wrist(joint); !ok) return fail(std::move(ok.error()));
  if (joint.child.empty()) {
    return fail(fmt::format("required joint '{}' has an empty child link", joint.name));
  }
  return &joint;
}

// The five finger chains, the thumb first; the first that cannot be built is the failure.
Result<std::array<Chain, 5>, std::string> build_chains(const JointMap& joints) {
  std::array<Chain, 5> built;
  for (std::size_t f = 0; f < 5; ++f) {
    auto chain = build_chain(joints, chains()[f]);
    if (!chain) return fail(std::move(chain.error()));
    built[f] = std::move(*chain);
  }
  return built;
}

// Positions of the wrist frame seen from the transmitter frame.
struct TxFrame {
  Eigen::Matrix3d r_t;  // the transmitter's rotation, transposed
  Eigen::Vector3d t_tx;

  // The inverse of the transmitter's pose: for a rotation the transpose is the inverse, so no
  // matrix has to be inverted.
  Eigen::Vector3d operator()(const Eigen::Vector3d& p) const { return r_t * (p - t_tx); }
};

Result<TxFrame, std::string> tx_frame(const Joint& tx_joint) {
  auto tx = joint_transform(tx_joint, 0);
  if (!tx) return fail(std::move(tx.error()));
  return TxFrame{tx->linear().transpose(), tx->translation()};
}

// `normal` turned toward `target` (a unit vector) by their angle, at most 12 degrees; unchanged
// where the two already agree.
Result<Eigen::Vector3d, std::string> tilted_toward(const Eigen::Vector3d& normal,
                                                   const Eigen::Vector3d& target) {
  // Rounding can push the dot product of two unit vectors just past 1, where `acos` gives NaN.
  const double c = std::clamp(normal.dot(target), -1.0, 1.0);
  const double phi = std::acos(c);
  if (!(phi > 1e-6)) return normal;
  // The part of `target` at right angles to `normal`. It vanishes when the two are opposite as
  // well, and as no direction of turn is then defined, `normal` is returned as it is.
  const Eigen::Vector3d u = target - c * normal;
  if (!(u.squaredNorm() > 1e-12)) return normal;
  // 0.20943952 is the 12 degrees in radians. Vectors 30 degrees apart are turned by 12; vectors 5
  // degrees apart are turned by the full 5, which lands on `target`.
  const double tilt = std::min(phi, 0.20943952);
  return normalized(normal * std::cos(tilt) + u.normalized() * std::sin(tilt),
                    "cannot normalize zero-length plane normal");
}

// The plane normal of finger `f` (0 the thumb): the direction of the straight finger's reach
// from its base within the transmitter's XZ plane; for every finger but the thumb, tilted
// toward that reach with its y turned over.
Result<Eigen::Vector3d, std::string> reach_normal(const Chain& chain, std::size_t f,
                                                  const TxFrame& to_tx) {
  auto straight = chain_fk(chain, std::vector<double>(chain.movable, 0.0));
  if (!straight) return fail(std::move(straight.error()));
  auto base = joint_transform(*chain.joints[0], 0);
  if (!base) return fail(std::move(base.error()));
  // Both points go through the same transform, so the transmitter's position cancels out and only
  // its rotation matters.
  const Eigen::Vector3d v = to_tx(straight->translation()) - to_tx(base->translation());
  auto n = normalized(Eigen::Vector3d(v.x(), 0, v.z()),
                      fmt::format("finger chain '{}' has no TX XZ reach direction", chain.name));
  // For v = (0.01, 0.02, 0.08) the flat direction is about (0.124, 0, 0.992). The target, with y
  // turned over, is 13.9 degrees away, so the tilt stops at 12 and gives about (0.121, -0.208,
  // 0.971).
  if (!n || f == 0) return n;
  auto t = normalized(Eigen::Vector3d(v.x(), -v.y(), v.z()),
                      "cannot normalize zero-length plane tilt target");
  if (!t) return fail(std::move(t.error()));
  return tilted_toward(*n, *t);
}

// The least distance along `normal` of the coil positions over the grid of the finger's
// sampled joint angles (NaN ones left out), visited depth first with the first joint
// outermost; the first pose that cannot be computed ends the walk.
Result<double, std::string> nearest_reach(const Chain& chain, std::size_t f, HandSide side,
                                          const Eigen::Vector3d& normal, const TxFrame& to_tx) {
  std::vector<std::vector<double>> grid;
  // The thumb's samples make 5·6·6·6·6 = 6480 poses and every other finger's 6·6·5·5 = 900, so one
  // more sample per joint is costly.
  for (std::size_t j = 0; j < chain.movable; ++j) grid.push_back(emf_plane_samples(f, j, side));
  double smallest = std::numeric_limits<double>::infinity();
  std::vector<double> angles(chain.movable, 0.0);
  std::optional<std::string> error;
  // A `std::function` because the lambda calls itself by name. Each level sets its own entry of
  // `angles` before going deeper, so the array is complete when `j` reaches `movable`.
  std::function<void(std::size_t)> visit = [&](std::size_t j) {
    if (error) return;
    if (j == chain.movable) {
      auto pose = chain_fk(chain, angles);
      if (!pose) {
        error = std::move(pose.error());
        return;
      }
      const double along = normal.dot(to_tx(pose->translation()));
      if (!std::isnan(along)) smallest = std::min(smallest, along);
      return;
    }
    for (double s : grid[j]) {
      angles[j] = s;
      visit(j + 1);
    }
  };
  visit(0);
  if (error) return fail(std::move(*error));
  // Still infinite when every distance was NaN; the plane's offset would otherwise be minus
  // infinity.
  if (!std::isfinite(smallest)) {
    return fail(fmt::format("finger chain '{}' produced no finite sampled reachability points",
                            chain.name));
  }
  return smallest;
}

// The two ends, the quarter points and the middle, plus zero when the range spans it and no sample
// is already there. -10..89.5 gives -10, 14.875, 39.75, 64.625, 89.5 and then 0. The zero comes
// last, so the list is not sorted.
std::vector<double> samples(double lo, double hi) {
  std::vector<double> out{lo, lo + 0.25 * (hi - lo), (lo + hi) / 2, lo + 0.75 * (hi - lo), hi};
  bool near_zero = false;
  // The tolerance catches a middle sample that rounding leaves a hair off zero, which would
  // otherwise be sampled twice.
  for (double s : out) near_zero = near_zero || std::abs(s) <= 1e-6;
  if (lo <= 0 && 0 <= hi && !near_zero) out.push_back(0.0);
  return out;
}

}  // namespace

// `at` throws `std::out_of_range` for a finger above 4 or a joint the finger does not have; that
// check also covers the plain index into `mirror`, which is equally long.
std::vector<double> emf_plane_samples(std::size_t finger, std::size_t joint, HandSide side) {
  const ChainSpec& spec = chains().at(finger);
  double lo = spec.limits_deg.at(joint).first * kDeg, hi = spec.limits_deg.at(joint).second * kDeg;
  // The pair is built from the old values before either is assigned, so the swap does not read an
  // overwritten `lo`.
  if (side == HandSide::Left && spec.mirror[joint]) std::tie(lo, hi) = std::pair(-hi, -lo);
  return samples(lo, hi);
}

// The explicit finite check matters for infinities: one pointing along the normal would otherwise
// pass the comparison. The 1 cm of slack comes on top of any margin already in `offset`.
bool EmfPlane::contains(const std::array<float, 3>& p) const noexcept {
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
  return normal[0] * p[0] + normal[1] * p[1] + normal[2] * p[2] + offset >= -0.01f;
}

// `robot` is a local that stays in scope to the end because the joint map, the transmitter's joint
// and the chains all point into it. Parsing, duplicate names, the transmitter and the chains are
// checked in that order, before any finger's plane is computed.
Result<EmfPlanes, std::string> compute_emf_planes(std::string_view urdf, HandSide side) {
  auto robot = korvel::urdf::parse_urdf(urdf);
  if (!robot) return fail(fmt::format("failed to parse hand URDF: {}", robot.error()));
  auto joints = joints_by_name(*robot);
  if (!joints) return fail(std::move(joints.error()));
  auto tx_joint = transmitter_joint(*joints);
  if (!tx_joint) return fail(std::move(tx_joint.error()));
  auto built = build_chains(*joints);
  if (!built) return fail(std::move(built.error()));
  auto to_tx = tx_frame(**tx_joint);
  if (!to_tx) return fail(std::move(to_tx.error()));

  EmfPlanes planes;
  for (std::size_t f = 0; f < 5; ++f) {
    const Chain& chain = (*built)[f];
    auto normal = reach_normal(chain, f, *to_tx);
    if (!normal) return fail(std::move(normal.error()));
    auto smallest = nearest_reach(chain, f, side, *normal, *to_tx);
    if (!smallest) return fail(std::move(smallest.error()));
    // The thumb's plane passes through its nearest sampled position; the fingers' lie 2 cm
    // beyond theirs.
    const double margin = f == 0 ? 0.0 : 0.02;
    planes[f].normal = {float(normal->x()), float(normal->y()), float(normal->z())};
    // With a nearest distance of 0.03 m a finger gets offset -0.01, so `contains` accepts points
    // from about 0 m along the normal; the thumb gets -0.03 and accepts from about 0.02 m.
    planes[f].offset = float(margin - *smallest);
  }
  return planes;
}

// A failure to select a model and a failure to use it end the same way, in one warning and an
// empty result, so the caller needs no error path.
std::optional<EmfPlanes> emf_planes_for(SdkParamStore& store, HandSide side) {
  auto model = select_offline_hand_model(store, side, std::nullopt);
  Result<EmfPlanes, std::string> planes =
      model ? compute_emf_planes(model->urdf, side) : fail(model.error().message());
  if (!planes) {
    OVIX_LOG_WARN(kEmfPosesTarget,
                  "The selected hand URDF cannot be used for EMF pose correction: {}. Verify the "
                  "selected URDF or recalibrate; standard position handling remains active.",
                  planes.error());
    return std::nullopt;
  }
  return *planes;
}

}  // namespace ovix::sdk::glove
