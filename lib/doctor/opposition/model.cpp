/*
 * Builds both hand models at compile time and evaluates rigid-body kinematics and dynamics on
 * them. Joint angles first become world-frame origins, rotations and axes; the mass matrix, bias
 * torques and Jacobians are then computed from that state. A body's parent has a smaller index
 * than the body itself, so passes from palm to tip count up and passes that gather loads count
 * down. PureModel keeps inputs and derived state together, and its results follow new positions or
 * velocities only after an update. The task frames are worked out separately, from the pose with
 * all joints at zero.
 */
#include "doctor/opposition/model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ovix::doctor::opposition {
namespace {

constexpr Quat kIdentity{1, 0, 0, 0};
constexpr double kCylinderRadius = 0.007;

/// One finger's four bodies before their inertias: parent-frame positions and orientations.
struct FingerRows {
  // Index j counts from the palm outwards. Row 0 is given in the base frame, each later row in the
  // frame of the body before it.
  std::array<Triple, 4> positions;
  std::array<Quat, 4> orientations;
};

constexpr Triple mirrored(const Triple& p) { return {p[0], -p[1], p[2]}; }
// A reflection in y reverses turns about x and z but keeps turns about y, hence the signs of the
// vector part.
constexpr Quat mirrored(const Quat& q) { return {q[0], -q[1], q[2], -q[3]}; }
constexpr FingerRows mirrored(const FingerRows& rows) {
  FingerRows out = rows;
  for (std::size_t j = 0; j < 4; ++j) {
    out.positions[j] = mirrored(rows.positions[j]);
    out.orientations[j] = mirrored(rows.orientations[j]);
  }
  return out;
}

constexpr Triple kAbdPosition{0, 0.00120098, -0.0145};

// The left hand.
constexpr std::array<FingerRows, kFingers> kLeftRows{{
    {{{{0.017208, -0.008138, -0.01646},
       {0.00025789, 0.00063167, -0.014161},
       {-4.31365e-05, 2.49049e-05, -0.0334956},
       {0, 0, -0.035}}},
     {{{0.6294817, 0.06061907, -0.7200706, -0.2856159},
       {0.9347106, -0.09192886, 0.3425189, 0.02336659},
       {0.9650064, 0.0112895, 0.04213312, -0.2585731},
       kIdentity}}},
    {{{{0.0226524, 0.00332516, -0.069978}, kAbdPosition, {0, 0, -0.0376}, {0, 0, -0.0295}}},
     {{{0.9962715, 0.01638491, -0.06930723, -0.04869452}, kIdentity, kIdentity, kIdentity}}},
    {{{{0.000943094, 0.00830301, -0.0739154}, kAbdPosition, {0, 0, -0.0376}, {0, 0, -0.0295}}},
     {{{0.9998406, 0.01695369, 0.005584218, 0.0002629889}, kIdentity, kIdentity, kIdentity}}},
    {{{{-0.019752, 0.0055929, -0.065397}, kAbdPosition, {0, 0, -0.0376}, {0, 0, -0.0295}}},
     {{{0.996893, 0.00588709, 0.0710557, 0.0334773}, kIdentity, kIdentity, kIdentity}}},
    {{{{-0.0373573, 0.00073376, -0.0552917}, kAbdPosition, {-0.0001, 0, -0.0336}, {0, 0, -0.0275}}},
     {{{0.9899968, -0.003579039, 0.124209, 0.06682539}, kIdentity, kIdentity, kIdentity}}},
}};

/// The right hand: the left mirrored across the x-z plane (y negated, orientation
/// (w, −x, y, −z)), but for the thumb root, whose own right row is known.
constexpr std::array<FingerRows, kFingers> right_rows() {
  std::array<FingerRows, kFingers> out{};
  for (std::size_t k = 0; k < kFingers; ++k) out[k] = mirrored(kLeftRows[k]);
  // These assignments must follow the loop, which would overwrite them. Only the thumb's first
  // body is replaced; its other three keep the mirrored values.
  out[0].positions[0] = {0.01721, 0.008138, -0.016458};
  out[0].orientations[0] = {0.6294299, -0.06064459, -0.7201049, 0.285638};
  return out;
}

constexpr std::array<std::array<double, 4>, kFingers> kMasses{{
    {0.011, 0.0336, 0.0358, 0.0172},
    {0.0116, 0.0339, 0.0212, 0.008},
    {0.0116, 0.0339, 0.0212, 0.008},
    {0.0116, 0.0339, 0.0212, 0.008},
    {0.0116, 0.0304, 0.0188, 0.008},
}};

constexpr std::array<Triple, kFingers> kLeftTips{{{0.00014426, 0.00329035, -0.00852343},
                                                  {-0.000767406, 0.00278779, -0.00722744},
                                                  {-0.000767406, 0.00278779, -0.00722744},
                                                  {-0.000767406, 0.00278779, -0.00722744},
                                                  {-0.000767406, 0.00278779, -0.00722744}}};
constexpr std::array<Triple, kFingers> kRightTips{{{-0.000170796, -0.00316013, -0.0082453},
                                                   {0.000767406, -0.00278779, -0.00722744},
                                                   {0.000767406, -0.00278779, -0.00722744},
                                                   {0.000767406, -0.00278779, -0.00722744},
                                                   {0.000767406, -0.00278779, -0.00722744}}};
constexpr std::array<Triple, kFingers> kLeftPads{{{0, -0.00490949, -0.025287},
                                                  {0.0015, -0.00733124, -0.01475},
                                                  {0.0015, -0.00733124, -0.01475},
                                                  {0.0015, -0.00733124, -0.01475},
                                                  {0.001, -0.007434, -0.01475}}};
constexpr std::array<Triple, kFingers> kLeftNormals{{{0.0677013, -0.768475, -0.636289},
                                                     {0.189488, -0.921932, -0.337841},
                                                     {0.189488, -0.921932, -0.337841},
                                                     {0.189488, -0.921932, -0.337841},
                                                     {0.189393, -0.921933, -0.337889}}};
// The right pads: the y components turned, the thumb's own row known.
constexpr std::array<Triple, kFingers> kRightPads{{{0, 0.00501705, -0.02528},
                                                   {0.0015, 0.00733124, -0.01475},
                                                   {0.0015, 0.00733124, -0.01475},
                                                   {0.0015, 0.00733124, -0.01475},
                                                   {0.001, 0.007434, -0.01475}}};
constexpr std::array<Triple, kFingers> kRightNormals{{{-0.0677021, 0.771521, -0.632591},
                                                      {0.189488, 0.921932, -0.337841},
                                                      {0.189488, 0.921932, -0.337841},
                                                      {0.189488, 0.921932, -0.337841},
                                                      {0.189393, 0.921933, -0.337889}}};

constexpr std::array<double, kFingers> kLongitudinal{0.0045, 0.01, 0.01, 0.01, 0.01};
// The thumb's 0 means that the sign chosen for its lateral axis does not shift its task point.
constexpr std::array<double, kFingers> kLateral{0, 0.0015, 0.0015, 0.0015, 0.001};
constexpr std::array<double, kFingers> kDepth{0.0004, 0.0004, 0.0004, 0.0004, 0.0004};

// Fills the bodies finger by finger, so body 4k+j is the j-th from the palm of finger k. The
// arithmetic avoids square roots and library calls, which lets the compiler evaluate it as a
// constant.
constexpr BakedHandModel make_model(bool right) {
  const std::array<FingerRows, kFingers> rows = right ? right_rows() : kLeftRows;
  const std::array<Triple, kFingers>& tips = right ? kRightTips : kLeftTips;
  BakedHandModel m{};
  m.name = right ? "right" : "left";
  m.base_position = {0, 0, 0};
  // A half turn about x, which negates y and z. Body 4 of the left hand, at z = -0.069978 in the
  // base frame, thus sits at z = +0.069978 in the world, and the fingers point against gravity.
  m.base_orientation = {0, 1, 0, 0};
  m.gravity = {0, 0, -9.81};
  // Mirroring reverses a turn about x, so the opposite axis sign makes equal joint angles produce
  // mirrored motion on the two hands.
  const double flex = right ? 1.0 : -1.0;
  for (std::size_t k = 0; k < kFingers; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      BakedBody& b = m.bodies[4 * k + j];
      b.orientation = rows[k].orientations[j];
      b.inertia_orientation = kIdentity;
      b.position = rows[k].positions[j];
      // The second joint of each finger turns about y, which mirroring leaves alone, so it needs
      // no side-dependent sign.
      b.axis = j == 1 ? Triple{0, 1, 0} : Triple{flex, 0, 0};
      // The larger value goes to bodies 0, 1, 4, 8, 12 and 16: each finger's root and the thumb's
      // second body.
      b.armature = (j == 0 || (k == 0 && j == 1)) ? 0.0005 : 0.0002;
      b.mass = kMasses[k][j];
      // Body 11 (k = 2, j = 3) gets parent 10. The kinematic and dynamic passes rely on the parent
      // index being below the body's own.
      b.parent = j == 0 ? std::int8_t{-1} : static_cast<std::int8_t>(4 * k + j - 1);
      // A solid cylinder along the segment to the next body or the fingertip.
      const Triple segment = j < 3 ? rows[k].positions[j + 1] : tips[k];
      // The squared length is enough, since the inertia of a cylinder depends on length only
      // through its square.
      const double length2 =
          segment[0] * segment[0] + segment[1] * segment[1] + segment[2] * segment[2];
      const double r2 = kCylinderRadius * kCylinderRadius;
      b.center_of_mass = {segment[0] / 2, segment[1] / 2, segment[2] / 2};
      // For body 5 the segment is (0, 0, -0.0376) and the mass 0.0339: length2 is 0.00141376, 3 *
      // r2 is 0.000147, and across comes to about 4.41e-6, against 8.3e-7 about the long axis.
      const double across = b.mass * (3 * r2 + length2) / 12;
      // The long axis is taken as body z, the main direction of the segments. Their small x and y
      // parts shift the centre of mass but do not tilt these axes.
      b.principal_inertia = {across, across, b.mass * r2 / 2};
    }
  }
  m.tip_offsets = tips;
  m.pad_points = right ? kRightPads : kLeftPads;
  m.pad_normals = right ? kRightNormals : kLeftNormals;
  for (std::size_t k = 0; k < kFingers; ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Needs the pad points and normals assigned above. For the left thumb, y is -0.00490949 +
      // 0.0004 * 0.768475 = -0.0046021, a point 0.4 mm beneath the pad surface.
      m.pad_contact_points[k][i] = m.pad_points[k][i] - kDepth[k] * m.pad_normals[k][i];
    }
  }
  m.task_point_longitudinal_m = kLongitudinal;
  m.task_point_lateral_m = kLateral;
  m.task_point_depth_m = kDepth;
  return m;
}

constexpr BakedHandModel kLeftModel = make_model(false);
constexpr BakedHandModel kRightModel = make_model(true);

Vec3 vec(const Triple& t) { return {t[0], t[1], t[2]}; }

/// A body's spatial inertia at the world origin in world axes.
struct SpatialInertia {
  double m = 0;
  // Mass times the world position of the centre of mass.
  Vec3 h = Vec3::Zero();
  // Taken about the world origin, not about the centre of mass.
  Mat3 inertia = Mat3::Zero();

  /// Applied to a motion (w, v): (I w + h × v, m v + w × h).
  void apply(const Vec3& w, const Vec3& v, Vec3& n, Vec3& f) const {
    // n is written before w and v are read for f, so the outputs must not alias the inputs.
    n = inertia * w + h.cross(v);
    f = m * v + w.cross(h);
  }
  void add(const SpatialInertia& o) {
    // Plain sums are valid because both inertias refer to the same point and axes; in body frames
    // one would first have to be shifted and rotated.
    m += o.m;
    h += o.h;
    inertia += o.inertia;
  }
};

SpatialInertia body_inertia(const BakedBody& b, const Vec3& origin, const Mat3& rotation) {
  const Mat3 rc = rotation * quaternion_rotation(b.inertia_orientation);
  const Mat3 ic = rc * vec(b.principal_inertia).asDiagonal() * rc.transpose();
  const Vec3 c = rotation * vec(b.center_of_mass) + origin;
  SpatialInertia s;
  s.m = b.mass;
  s.h = b.mass * c;
  // The parallel-axis term moves the inertia from the centre of mass to the world origin. A mass
  // of 2 at (0, 0, 3) adds diag(18, 18, 0).
  s.inertia = ic + b.mass * (c.squaredNorm() * Mat3::Identity() - c * c.transpose());
  return s;
}

}  // namespace

// The returned reference is to a constant that lives as long as the program, so PureModel can hold
// its address without owning it.
const BakedHandModel& baked_hand_model(std::uint8_t side) {
  return side == 0 ? kLeftModel : kRightModel;
}

Mat3 quaternion_rotation(const Quat& q) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // The negated comparison also catches a NaN norm. The second test catches an infinite one,
  // including squares that overflowed.
  if (!(norm > 1e-12) || !std::isfinite(norm)) return Mat3::Identity();
  const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
  Mat3 r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return r;
}

Mat3 axis_rotation(const Vec3& a, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Mat3 skew;
  skew << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
  // Yields a true rotation only for a unit axis, which the baked axes are. About (1, 0, 0) by a
  // quarter turn, y goes to z.
  return c * Mat3::Identity() + (1 - c) * a * a.transpose() + s * skew;
}

void forward_kinematics(const BakedHandModel& model, const JointVector& q, KinematicState& out) {
  const Vec3 base_p = vec(model.base_position);
  const Mat3 base_r = quaternion_rotation(model.base_orientation);
  for (std::size_t i = 0; i < kJoints; ++i) {
    const BakedBody& b = model.bodies[i];
    const bool root = b.parent < 0;
    // The parent's entry in out was written earlier in this same loop, so bodies must be visited
    // in ascending order.
    const Vec3& parent_p = root ? base_p : out.origins[static_cast<std::size_t>(b.parent)];
    const Mat3& parent_r = root ? base_r : out.rotations[static_cast<std::size_t>(b.parent)];
    // Uses the parent's rotation only: a joint turns its body about this origin and so does not
    // move it.
    const Vec3 origin = parent_p + parent_r * vec(b.position);
    const Mat3 frame = parent_r * quaternion_rotation(b.orientation);
    // The axis can be taken before the joint's own turn, because a rotation leaves its own axis
    // unchanged.
    out.axes[i] = frame * vec(b.axis);
    out.rotations[i] = frame * axis_rotation(vec(b.axis), q[static_cast<Eigen::Index>(i)]);
    out.origins[i] = origin;
  }
}

KinematicState forward_kinematics(const BakedHandModel& model, const JointVector& q) {
  KinematicState out;
  forward_kinematics(model, q, out);
  return out;
}

MassMatrix mass_matrix(const BakedHandModel& model, const KinematicState& k) {
  std::array<SpatialInertia, kJoints> composite;
  for (std::size_t i = 0; i < kJoints; ++i)
    composite[i] = body_inertia(model.bodies[i], k.origins[i], k.rotations[i]);
  MassMatrix m = MassMatrix::Zero();
  // Counting down ensures that composite[i] already holds the body and everything outwards of it
  // when row i is computed.
  for (std::size_t i = kJoints; i-- > 0;) {
    const Vec3& a = k.axes[i];
    // Linear velocity, at the world origin, of a unit-rate turn about an axis through the joint's
    // origin.
    const Vec3 lin = k.origins[i].cross(a);
    Vec3 n, f;
    // n and f are the moment and force that give the whole outer part of the finger a unit
    // acceleration of joint i.
    composite[i].apply(a, lin, n, f);
    const auto ii = static_cast<Eigen::Index>(i);
    m(ii, ii) = a.dot(n) + lin.dot(f) + model.bodies[i].armature;
    // Only ancestors couple with joint i. Fingers share no moving body, so entries between
    // different fingers stay zero, and the matrix consists of five 4 x 4 blocks.
    for (int j = model.bodies[i].parent; j >= 0;
         j = model.bodies[static_cast<std::size_t>(j)].parent) {
      const auto ju = static_cast<std::size_t>(j);
      const Vec3& aj = k.axes[ju];
      const double value = aj.dot(n) + k.origins[ju].cross(aj).dot(f);
      m(ii, j) = value;
      m(j, ii) = value;
    }
    if (model.bodies[i].parent >= 0)
      composite[static_cast<std::size_t>(model.bodies[i].parent)].add(composite[i]);
  }
  return m;
}

JointVector bias_torques(const BakedHandModel& model, const KinematicState& k,
                         const JointVector& qd) {
  // Motions and forces as (angular, linear) pairs at the world origin.
  std::array<Vec3, kJoints> vw, vv, fn, ff;
  const Vec3 base_aw = Vec3::Zero();
  // Gravity enters as an upward base acceleration of 9.81, which spreads to the bodies through the
  // recursion; no separate weight force may be added.
  const Vec3 base_av = -vec(model.gravity);
  std::array<Vec3, kJoints> aw, av;
  for (std::size_t i = 0; i < kJoints; ++i) {
    const BakedBody& b = model.bodies[i];
    const Vec3 sw = k.axes[i];
    const Vec3 sv = k.origins[i].cross(sw);
    const double rate = qd[static_cast<Eigen::Index>(i)];
    const bool root = b.parent < 0;
    // The 0 for a root is a placeholder that keeps the cast valid; the root branches below do not
    // read it.
    const auto p = static_cast<std::size_t>(root ? 0 : b.parent);
    const Vec3 pw = root ? Vec3::Zero() : vw[p];
    const Vec3 pv = root ? Vec3::Zero() : vv[p];
    vw[i] = pw + sw * rate;
    vv[i] = pv + sv * rate;
    // a = a_parent + v × (S q̇)
    const Vec3 mw = sw * rate, mv = sv * rate;
    // The velocity here includes the joint's own rate, which adds nothing as its products cancel.
    // A root body therefore keeps exactly the base acceleration.
    aw[i] = (root ? base_aw : aw[p]) + vw[i].cross(mw);
    av[i] = (root ? base_av : av[p]) + vw[i].cross(mv) + vv[i].cross(mw);
    const SpatialInertia inertia = body_inertia(b, k.origins[i], k.rotations[i]);
    Vec3 n_a, f_a, n_v, f_v;
    inertia.apply(aw[i], av[i], n_a, f_a);
    inertia.apply(vw[i], vv[i], n_v, f_v);
    // f = I a + v ×* (I v)
    fn[i] = n_a + vw[i].cross(n_v) + vv[i].cross(f_v);
    ff[i] = f_a + vw[i].cross(f_v);
  }
  JointVector tau;
  // A child's load must reach its parent before the parent's torque is read, hence the descending
  // order.
  for (std::size_t i = kJoints; i-- > 0;) {
    const Vec3& sw = k.axes[i];
    const Vec3 sv = k.origins[i].cross(sw);
    // Projects the load onto the joint's motion. Armature has no part here, since joint
    // accelerations are zero.
    tau[static_cast<Eigen::Index>(i)] = sw.dot(fn[i]) + sv.dot(ff[i]);
    if (model.bodies[i].parent >= 0) {
      const auto p = static_cast<std::size_t>(model.bodies[i].parent);
      fn[p] += fn[i];
      ff[p] += ff[i];
    }
  }
  return tau;
}

PureModel::PureModel(std::uint8_t side) : model_(&baked_hand_model(side)), side_(side) {
  for (std::size_t i = 0; i < kJoints; ++i) column_of_joint_[i] = i;
  // The kinematic state has no initial values of its own; this call makes it readable from
  // construction on.
  update();
}

// Writing through positions() or velocities(), or calling zero_velocities(), leaves the kinematics
// and bias torques at their old values until this runs.
void PureModel::update() {
  forward_kinematics(*model_, positions_, kinematics_);
  // Must follow the kinematics it reads. The namespace qualifier is needed because the member of
  // the same name hides the free function.
  bias_ = opposition::bias_torques(*model_, kinematics_, velocities_);
}

namespace {
void check_body(std::size_t body) {
  if (body >= kJoints) throw std::out_of_range(fmt::format("body id {} is out of range", body));
}
}  // namespace

// The reference is to stored state, so its value changes with the next update; copy it to keep a
// pose.
const Vec3& PureModel::body_position(std::size_t body) const {
  check_body(body);
  return kinematics_.origins[body];
}

const Mat3& PureModel::body_rotation(std::size_t body) const {
  check_body(body);
  return kinematics_.rotations[body];
}

Vec3 PureModel::body_point(std::size_t body) const {
  check_body(body);
  // Body 7 is distal (7 % 4 is 3) and takes tip offset 1, since 7 / 4 is 1.
  const bool distal = body % 4 == 3;
  const Vec3 local =
      distal ? vec(model_->tip_offsets[body / 4]) : vec(model_->bodies[body].center_of_mass);
  return kinematics_.rotations[body] * local + kinematics_.origins[body];
}

std::pair<PointJacobian, PointJacobian> PureModel::point_jacobians(const Vec3& point,
                                                                   const Vec3& direction,
                                                                   std::size_t body) const {
  check_body(body);
  std::pair<PointJacobian, PointJacobian> out{PointJacobian::Zero(), PointJacobian::Zero()};
  // For body 6 this fills columns 6, 5 and 4.
  for (int j = static_cast<int>(body); j >= 0;
       j = model_->bodies[static_cast<std::size_t>(j)].parent) {
    const auto ju = static_cast<std::size_t>(j);
    const Vec3& a = kinematics_.axes[ju];
    // The point must be in world coordinates and is treated as fixed to the body. The direction
    // below needs no origin, as only rotation changes it.
    out.first.col(j) = a.cross(point - kinematics_.origins[ju]);
    out.second.col(j) = a.cross(direction);
  }
  return out;
}

// Recomputed at each call, unlike the bias torques, from the kinematics of the last update.
MassMatrix PureModel::mass_matrix() const { return opposition::mass_matrix(*model_, kinematics_); }

DenseMatrix select_joint_columns(const DenseMatrix& matrix,
                                 const std::array<std::size_t, kJoints>& column_of_joint,
                                 std::span<const std::size_t> joints) {
  // The result type holds at most 20 columns, so the list may have at most 20 entries. A joint
  // listed twice yields its column twice.
  DenseMatrix out(matrix.rows(), static_cast<Eigen::Index>(joints.size()));
  for (std::size_t n = 0; n < joints.size(); ++n) {
    if (joints[n] >= kJoints)
      throw std::out_of_range(fmt::format("joint {} is out of range", joints[n]));
    const std::size_t column = column_of_joint[joints[n]];
    // The matrix may have fewer than 20 columns, so a valid joint can still map outside it.
    if (column >= static_cast<std::size_t>(matrix.cols())) {
      throw std::out_of_range(
          fmt::format("column {} of joint {} is out of range", column, joints[n]));
    }
    out.col(static_cast<Eigen::Index>(n)) = matrix.col(static_cast<Eigen::Index>(column));
  }
  return out;
}

TaskPointOffsets baked_task_point_offsets(const BakedHandModel& model) {
  return {model.task_point_longitudinal_m, model.task_point_lateral_m, model.task_point_depth_m};
}

Result<TaskFrames, std::string> project_task_frames(
    const BakedHandModel& model, const TaskPointOffsets& offsets,
    const std::optional<std::array<Vec3, kFingers>>& base_points) {
  // These checks come before the comparison with the baked offsets, so a NaN or a negative depth
  // is reported as invalid rather than as a refused re-projection.
  for (const double d : offsets.task_point_depth_m) {
    if (!std::isfinite(d) || d < 0) return fail(std::string(kInvalidOffsets));
  }
  for (const auto* row : {&offsets.task_point_longitudinal_m, &offsets.task_point_lateral_m}) {
    for (const double v : *row) {
      if (!std::isfinite(v)) return fail(std::string(kInvalidOffsets));
    }
  }
  const auto baked = baked_task_point_offsets(model);
  const auto same = [](const std::array<double, kFingers>& a,
                       const std::array<double, kFingers>& b) {
    for (std::size_t k = 0; k < kFingers; ++k) {
      if (!(std::abs(a[k] - b[k]) <= 1e-12)) return false;
    }
    return true;
  };
  if (!same(offsets.task_point_longitudinal_m, baked.task_point_longitudinal_m) ||
      !same(offsets.task_point_lateral_m, baked.task_point_lateral_m) ||
      !same(offsets.task_point_depth_m, baked.task_point_depth_m)) {
    return fail(std::string(kReprojectionRefused));
  }
  // The rest pose serves only to choose the sign of each lateral axis, which therefore does not
  // depend on the current joint angles.
  const KinematicState rest = forward_kinematics(model, JointVector::Zero());
  const auto unit_or = [](const Vec3& v, const Vec3& fallback) {
    const double n = v.norm();
    return (n > 1e-12 && std::isfinite(n)) ? Vec3(v / n) : fallback;
  };
  TaskFrames out;
  for (std::size_t k = 0; k < kFingers; ++k) {
    const Vec3 pad = vec(model.pad_points[k]);
    const Vec3 normal = vec(model.pad_normals[k]);
    // Points from the pad towards the distal body's origin, so a positive longitudinal offset
    // moves the task point back along the finger.
    const Vec3 l = unit_or(-pad, Vec3(0, 0, 1));
    Vec3 s = unit_or(normal.cross(l), Vec3(1, 0, 0));
    const std::size_t tip = out.tip_bodies[k];
    // The thumb is compared with body 7, the distal body of finger 1; the other fingers are
    // compared with the thumb's distal body, 3.
    const std::size_t opposing = k == 0 ? 7 : 3;
    // The transpose inverts the rotation, bringing the world difference into the tip's frame,
    // where s is expressed.
    const Vec3 d = rest.rotations[tip].transpose() * (rest.origins[opposing] - rest.origins[tip]);
    // Turns the lateral axis towards the opposing tip, whichever sign the cross product gave.
    if (s.dot(d) < 0) s = -s;
    // Given base points shift the task points only; the axes still come from the baked pads.
    out.base_points[k] = base_points ? (*base_points)[k] : pad;
    // Fingers 1 to 3 move 10 mm along l and 1.5 mm along s. The depth is not applied here; the pad
    // contact points carry it.
    out.task_points[k] = out.base_points[k] + offsets.task_point_longitudinal_m[k] * l +
                         offsets.task_point_lateral_m[k] * s;
    out.pad_points[k] = pad;
    out.pad_contact_points[k] = vec(model.pad_contact_points[k]);
    out.pad_normals[k] = normal;
    out.longitudinal_axes[k] = l;
    out.lateral_axes[k] = s;
  }
  return out;
}

}  // namespace ovix::doctor::opposition
