#include "doctor/opposition/control_math.hpp"

#include <algorithm>
#include <cmath>

namespace ovix::doctor::opposition {
namespace {

std::optional<Vec3> unit(const Vec3& v) {
  const double n = v.norm();
  if (!(n > 1e-9) || !std::isfinite(n)) return std::nullopt;
  return Vec3(v / n);
}

}  // namespace

std::array<std::size_t, 8> active_joints(std::size_t f) {
  return {0, 1, 2, 3, 4 * f, 4 * f + 1, 4 * f + 2, 4 * f + 3};
}

CompressionAxis compression_axis(const Vec3& thumb_normal, const Vec3& finger_normal, const Vec3& thumb_link_origin,
                                 const Vec3& finger_link_origin, const OppositionControllerConfig& config) {
  CompressionAxis out;
  const double c = thumb_normal.dot(finger_normal);
  const auto u = unit(thumb_normal - finger_normal);
  const auto v = unit(finger_link_origin - thumb_link_origin);
  if (!u || !v) return out;
  out.alignment = u->dot(*v);
  out.axis = *v;
  out.valid = std::isfinite(c) && c <= config.approach_normal_dot_threshold &&
              out.alignment >= config.compression_axis_alignment_min;
  return out;
}

std::optional<Vec3> filter_pressing_axis(AxisFilter& filter, const CompressionAxis& fresh, double dt,
                                         double filter_time_s) {
  if (!filter.initialised) {
    if (!fresh.valid) return std::nullopt;
    filter = {true, fresh.axis};
    return filter.axis;
  }
  if (fresh.valid) {
    const Vec3 incoming = fresh.axis.dot(filter.axis) < 0 ? Vec3(-fresh.axis) : fresh.axis;
    const double lambda = std::min(dt / filter_time_s, 1.0);
    const Vec3 blend = (1 - lambda) * filter.axis + lambda * incoming;
    const double n = blend.norm();
    if (n > 1e-9 && std::isfinite(n)) filter.axis = blend / n;
  }
  return filter.axis;
}

ReferenceStep advance_reference(ReferenceState& state, const JointArray& target, double dt,
                                const OppositionControllerConfig& config, const std::optional<JointArray>& efforts,
                                std::span<const std::size_t> exact_joints, const JointArray* measured,
                                std::span<const std::size_t> lead_joints) {
  const JointArray previous = state.reference;
  const double reach = config.max_command_speed_rad_s * dt;
  for (std::size_t i = 0; i < kJoints; ++i) {
    state.reference[i] += std::clamp(target[i] - state.reference[i], -reach, reach);
  }
  for (const std::size_t j : exact_joints) state.reference[j] = target[j];
  if (measured != nullptr && !lead_joints.empty()) {
    const double limit = config.reference_lead_limit_rad;
    bool saturated = false;
    for (const std::size_t j : lead_joints) {
      state.reference[j] = std::clamp(state.reference[j], (*measured)[j] - limit, (*measured)[j] + limit);
      if (std::abs(state.reference[j] - (*measured)[j]) >= limit - 1e-12) saturated = true;
    }
    state.lead_saturated = saturated;
  }
  ReferenceStep out;
  out.positions = state.reference;
  for (std::size_t i = 0; i < kJoints; ++i) out.velocities[i] = (state.reference[i] - previous[i]) / dt;
  for (const std::size_t j : exact_joints) out.velocities[j] = 0;
  if (efforts) out.efforts = *efforts;
  return out;
}

JointArray internal_force_efforts(const PointJacobian& thumb, const PointJacobian& finger, std::size_t finger_index,
                                  const Vec3& axis, double force_n) {
  JointArray out{};
  if (force_n == 0) return out;
  for (const std::size_t j : active_joints(finger_index)) {
    const auto col = static_cast<Eigen::Index>(j);
    const double effort = (thumb.col(col) - finger.col(col)).dot(axis) * force_n;
    out[j] = std::clamp(effort, -1.0, 1.0);
  }
  return out;
}

}  // namespace ovix::doctor::opposition
