/*
 * Does the arithmetic for pressing the thumb against one finger, from posing the hand model to
 * producing joint commands. ensure_model has to succeed before finger_task_frame or
 * pressing_posture_command runs, since both dereference the stored model and read it at its last
 * updated positions. The task frames feed the approach system and the pressing posture, while the
 * compression axis passes through a filter that remembers its last direction. Targets become
 * commands in advance_reference, which integrates a reference kept by the caller. Eight-element
 * vectors and matrix columns follow the order of active_joints, thumb first.
 */
#include "doctor/opposition/control_math.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace ovix::doctor::opposition {
namespace {

std::optional<Vec3> unit(const Vec3& v) {
  const double n = v.norm();
  // The negated comparison also rejects a NaN norm, for which every ordering test is false.
  if (!(n > 1e-9) || !std::isfinite(n)) return std::nullopt;
  return Vec3(v / n);
}

}  // namespace

std::array<std::size_t, 8> active_joints(std::size_t f) {
  // For f = 2 this gives 0, 1, 2, 3, 8, 9, 10, 11. approach_system relies on the order: slots 0-3
  // are the thumb and slot 6 is joint 4f + 2.
  return {0, 1, 2, 3, 4 * f, 4 * f + 1, 4 * f + 2, 4 * f + 3};
}

CompressionAxis compression_axis(const Vec3& thumb_normal, const Vec3& finger_normal,
                                 const Vec3& thumb_link_origin, const Vec3& finger_link_origin,
                                 const OppositionControllerConfig& config) {
  CompressionAxis out;
  const double c = thumb_normal.dot(finger_normal);
  const auto u = unit(thumb_normal - finger_normal);
  const auto v = unit(finger_link_origin - thumb_link_origin);
  // Equal normals or coincident origins have no direction, so the result stays invalid with
  // alignment 0.
  if (!u || !v) return out;
  // Stored before the validity test, so a rejected axis still reports how well it lined up.
  out.alignment = u->dot(*v);
  out.axis = *v;
  out.valid = std::isfinite(c) && c <= config.approach_normal_dot_threshold &&
              out.alignment >= config.compression_axis_alignment_min;
  return out;
}

std::optional<Vec3> filter_pressing_axis(AxisFilter& filter, const CompressionAxis& fresh,
                                         double dt, double filter_time_s) {
  if (!filter.initialised) {
    // Nothing is returned until a first valid axis arrives, and that one is adopted unblended.
    if (!fresh.valid) return std::nullopt;
    filter = {true, fresh.axis};
    return filter.axis;
  }
  if (fresh.valid) {
    // Without the flip, opposite axes would cancel: z and -z at weight 0.5 blend to zero. After it
    // the two unit vectors are at most 90 degrees apart, so the blend keeps a usable length.
    const Vec3 incoming = fresh.axis.dot(filter.axis) < 0 ? Vec3(-fresh.axis) : fresh.axis;
    const double lambda = std::min(dt / filter_time_s, 1.0);
    const Vec3 blend = (1 - lambda) * filter.axis + lambda * incoming;
    const double n = blend.norm();
    // A degenerate or non-finite blend leaves the last axis in place.
    if (n > 1e-9 && std::isfinite(n)) filter.axis = blend / n;
  }
  return filter.axis;
}

ReferenceStep advance_reference(ReferenceState& state, const JointArray& target, double dt,
                                const OppositionControllerConfig& config,
                                const std::optional<JointArray>& efforts,
                                std::span<const std::size_t> exact_joints,
                                const JointArray* measured,
                                std::span<const std::size_t> lead_joints) {
  // Kept so that the velocities reflect the whole move, including the exact and lead corrections
  // below.
  const JointArray previous = state.reference;
  // dt must be positive: a negative reach would invert the clamp bounds, and the velocities divide
  // by dt.
  const double reach = config.max_command_speed_rad_s * dt;
  for (std::size_t i = 0; i < kJoints; ++i) {
    state.reference[i] += std::clamp(target[i] - state.reference[i], -reach, reach);
  }
  for (const std::size_t j : exact_joints) state.reference[j] = target[j];
  if (measured != nullptr && !lead_joints.empty()) {
    const double limit = config.reference_lead_limit_rad;
    bool saturated = false;
    for (const std::size_t j : lead_joints) {
      // Runs last, so the lead limit overrides both the speed limit and an exact target. It can
      // pull the reference back by more than reach in one step.
      state.reference[j] =
          std::clamp(state.reference[j], (*measured)[j] - limit, (*measured)[j] + limit);
      // The tolerance absorbs rounding, as (measured + limit) - measured can come out just under
      // limit.
      if (std::abs(state.reference[j] - (*measured)[j]) >= limit - 1e-12) saturated = true;
    }
    // Written only when lead joints and measurements are given; otherwise the flag keeps its
    // earlier value.
    state.lead_saturated = saturated;
  }
  ReferenceStep out;
  out.positions = state.reference;
  for (std::size_t i = 0; i < kJoints; ++i)
    out.velocities[i] = (state.reference[i] - previous[i]) / dt;
  // An exact joint may jump; going from -0.012 to -1.0 in 10 ms would otherwise be reported as
  // about -99 rad/s.
  for (const std::size_t j : exact_joints) out.velocities[j] = 0;
  if (efforts) out.efforts = *efforts;
  return out;
}

JointArray internal_force_efforts(const PointJacobian& thumb, const PointJacobian& finger,
                                  std::size_t finger_index, const Vec3& axis, double force_n) {
  JointArray out{};
  if (force_n == 0) return out;
  for (const std::size_t j : active_joints(finger_index)) {
    const auto col = static_cast<Eigen::Index>(j);
    // Transposed-Jacobian mapping of a force pair: +force_n along the axis at the thumb point and
    // the opposite at the finger point. A thumb column of 0.02 along the axis with force 4 gives
    // 0.08.
    const double effort = (thumb.col(col) - finger.col(col)).dot(axis) * force_n;
    out[j] = std::clamp(effort, -1.0, 1.0);
  }
  return out;
}

}  // namespace ovix::doctor::opposition

namespace ovix::doctor::opposition {
namespace {

DenseMatrix active_columns(const PointJacobian& j, std::size_t finger) {
  DenseMatrix out(3, 8);
  const auto joints = active_joints(finger);
  for (std::size_t m = 0; m < 8; ++m)
    out.col(static_cast<Eigen::Index>(m)) = j.col(static_cast<Eigen::Index>(joints[m]));
  return out;
}

}  // namespace

Result<void, std::string> ensure_model(ControllerModel& state, std::uint8_t side,
                                       const OppositionControllerConfig& config) {
  // Sides compare as zero or nonzero, so 1 and 9 match. A kept model also keeps its positions,
  // frames and signs, even if the offsets in config differ.
  if (state.model && (state.model->side() != 0) == (side != 0)) return {};
  PureModel model(side);
  model.zero_velocities();
  model.update();
  const TaskPointOffsets offsets{config.task_point_longitudinal_m, config.task_point_lateral_m,
                                 config.task_point_depth_m};
  auto frames = project_task_frames(model.model(), offsets);
  if (!frames) return fail(std::move(frames.error()));
  std::array<double, kFingers> signs{1, 1, 1, 1, 1};
  const Vec3 thumb_origin = model.body_position(frames->tip_bodies[0]);
  for (std::size_t f = 1; f < kFingers; ++f) {
    const std::size_t link = frames->tip_bodies[f];
    const Vec3 o0 = model.body_position(link);
    const auto joint = static_cast<Eigen::Index>(4 * f + 1);
    // Nudges one joint and takes a finite difference of the link origin. If the origin moves along
    // +x while the thumb lies toward -x, the dot product is negative and the sign is -1; a zero
    // product gives +1.
    model.positions()[joint] = 0.001;
    model.update();
    const Vec3 o1 = model.body_position(link);
    // Restored and updated so that the next finger, and the stored model, start from the zero
    // pose.
    model.positions()[joint] = 0;
    model.update();
    const Vec3 d = (o1 - o0) / 0.001;
    signs[f] = d.dot(thumb_origin - o0) < 0 ? -1.0 : 1.0;
  }
  // State is assigned only after everything has succeeded, so a failed projection leaves the
  // earlier model intact.
  state.model = std::move(model);
  state.frames = std::move(*frames);
  state.park_signs = signs;
  return {};
}

TaskFrame finger_task_frame(const ControllerModel& state, std::size_t finger) {
  const PureModel& model = *state.model;
  const std::size_t link = state.frames.tip_bodies[finger];
  const Mat3& r = model.body_rotation(link);
  TaskFrame out;
  out.point = model.body_position(link) + r * state.frames.task_points[finger];
  out.normal = r * state.frames.pad_normals[finger];
  const double n = out.normal.norm();
  // Normalised before the Jacobian call, which takes the normal as input.
  if (n > 1e-12) out.normal /= n;
  std::tie(out.point_jacobian, out.normal_jacobian) =
      model.point_jacobians(out.point, out.normal, link);
  return out;
}

ApproachSystem approach_system(const TaskFrame& thumb, const TaskFrame& finger,
                               std::size_t finger_index, const JointArray& regularization_reference,
                               const JointArray& measured,
                               const OppositionControllerConfig& config) {
  const bool normal_row = config.normal_opposition_weight > 0;
  const Eigen::Index rows = normal_row ? 12 : 11;
  ApproachSystem s{DenseMatrix::Zero(rows, 8), DenseVector::Zero(rows)};
  // Rows are scaled by square roots because least squares squares them, which restores the
  // configured weight.
  const double wp = std::sqrt(config.position_weight);
  s.a.topRows(3) = wp * active_columns(thumb.point_jacobian - finger.point_jacobian, finger_index);
  // Asks for the joint step that cancels the current gap between the task points.
  s.b.head(3) = -wp * (thumb.point - finger.point);
  const auto joints = active_joints(finger_index);
  for (std::size_t m = 0; m < 8; ++m) {
    double w = config.regularization_weight;
    // m is a slot, not a joint number. The scales multiply, so slot 2 receives both thumb factors.
    if (m == 6) w *= config.finger_pip_regularization_scale;
    if (m < 4) w *= config.thumb_regularization_scale;
    if (m == 2) w *= config.thumb_mcp_regularization_scale;
    const double root = std::sqrt(w);
    const auto row = static_cast<Eigen::Index>(3 + m);
    s.a(row, static_cast<Eigen::Index>(m)) = root;
    s.b[row] = root * (regularization_reference[joints[m]] - measured[joints[m]]);
  }
  if (normal_row) {
    const double wn = std::sqrt(config.normal_opposition_weight);
    // Product rule for the change of the dot product of the two normals. The right side drives it
    // to -1: at -0.8 the requested change is -0.2.
    const DenseRowVector row =
        thumb.normal.transpose() * active_columns(finger.normal_jacobian, finger_index) +
        finger.normal.transpose() * active_columns(thumb.normal_jacobian, finger_index);
    s.a.row(11) = wn * row;
    s.b[11] = -wn * (1 + thumb.normal.dot(finger.normal));
  }
  return s;
}

JointArray pressing_posture_command(const ControllerModel& state, const JointArray& measured,
                                    std::size_t finger, const CompressionAxis& axis,
                                    const Vec3& entry_difference, const Vec3& current_difference,
                                    const JointArray& preparation_target,
                                    const JointArray& entry_positions,
                                    const OppositionControllerConfig& config) {
  JointArray out = preparation_target;
  const auto joints = active_joints(finger);
  if (!axis.valid || !config.pressing_position_control) {
    for (const std::size_t j : joints) out[j] = measured[j];
    return out;
  }
  const TaskFrame thumb = finger_task_frame(state, 0);
  const TaskFrame other = finger_task_frame(state, finger);
  const DenseMatrix jr = active_columns(thumb.point_jacobian - other.point_jacobian, finger);
  // Removes the part along the axis, which must be unit length. With axis z, an error of (0.001,
  // 0, 0.002) becomes (0.001, 0, 0), so distance along the pressing direction is not corrected.
  const Mat3 p = Mat3::Identity() - axis.axis * axis.axis.transpose();
  const Vec3 e = p * (entry_difference - current_difference);
  const MassMatrix full = state.model->mass_matrix();
  DenseMatrix m8(8, 8);
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::size_t c = 0; c < 8; ++c) {
      m8(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
          full(static_cast<Eigen::Index>(joints[r]), static_cast<Eigen::Index>(joints[c]));
    }
  }
  const double rcond = config.task_pseudoinverse_rcond;
  DenseMatrix inverse;
  // Solves for inverse mass times the transposed Jacobian, giving a mass-weighted pseudoinverse.
  // If the solve fails or the result is not finite, the plain pseudoinverse is used.
  const auto x = lu_solve(m8, jr.transpose());
  if (!x) {
    inverse = pinv(jr, rcond);
  } else {
    inverse = *x * pinv(jr * *x, rcond);
    if (!inverse.allFinite()) inverse = pinv(jr, rcond);
  }
  const DenseVector tangential = config.tangential_position_gain * (inverse * e);
  DenseVector drift(8);
  for (std::size_t m = 0; m < 8; ++m)
    drift[static_cast<Eigen::Index>(m)] = entry_positions[joints[m]] - measured[joints[m]];
  // Projects the pull toward the entry posture onto joint motions that, to first order, leave the
  // relative task point still, so it does not fight the tangential correction.
  const DenseMatrix null = DenseMatrix::Identity(8, 8) - inverse * jr;
  const DenseVector posture = config.posture_position_gain * (null * drift);
  DenseVector offset = config.alpha * (tangential + posture);
  // Scales the vector in place by one factor, preserving the direction of the correction where
  // clamping each joint would bend it.
  limit_max_abs(std::span<double>(offset.data(), static_cast<std::size_t>(offset.size())),
                config.pressing_position_offset_limit_rad);
  for (std::size_t m = 0; m < 8; ++m)
    out[joints[m]] = measured[joints[m]] + offset[static_cast<Eigen::Index>(m)];
  return out;
}

}  // namespace ovix::doctor::opposition
