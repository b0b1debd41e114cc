/*
 * Computes scalar costs of one hand pose from a model, 21 joint angles and, for the coil fit, the
 * measured coil poses. pose_term compares the five coils with their observations, and the palm,
 * tabletop and pinch totals add terms for the hand shape wanted in that pose. The functions work
 * from their arguments alone and keep no state, so they may be called in any order. Millimetres
 * and radians meet in one sum because each squared total is divided by its own sigma squared.
 */
#include "korvel/fit/pose_costs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/crash.hpp"

namespace ovix::korvel {
namespace {

std::span<const double> slice(std::span<const double> theta, std::size_t f) {
  // The thumb has 5 angles and the other fingers 4 each: 5 + 4·4 = 21.
  return theta.subspan(theta_offset(f), f == 0 ? 5 : 4);
}

void require_theta(std::span<const double> theta) {
  if (theta.size() != 21) ovix::base::crash("expected flat 21-DOF theta slice");
}

}  // namespace

PoseTermResult pose_term(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                         std::span<const double> theta,
                         std::optional<std::span<const double>> theta_ref, const CostWeights& w) {
  require_theta(theta);
  if (theta_ref && theta_ref->size() != 21) {
    ovix::base::crash("expected flat 21-DOF theta_ref slice");
  }
  PoseTermResult r;
  for (std::size_t f = 0; f < 5; ++f) {
    // Frame 5 is the coil; the palm terms below read frame 4, the fingertip.
    const Frame coil = finger_fk(model, f, slice(theta, f), false).frames[5];
    const double dp = (coil.position - obs[f].position).squaredNorm();
    // The product is the identity when both rotations agree, and its logarithm is then zero.
    // Otherwise the norm is the angle between them in radians.
    const double dr = rotation_log(coil.rotation * obs[f].rotation.transpose()).squaredNorm();
    // Adds mm² and rad² unweighted; the cost below is built from the two separate sums instead.
    r.finger_errors[f] = std::sqrt(dp + dr);
    r.position_sq_sum += dp;
    r.rotation_sq_sum += dr;
  }
  if (theta_ref) {
    for (std::size_t j = 0; j < 21; ++j) {
      const double d = theta[j] - (*theta_ref)[j];
      r.theta_ref_sq_sum += d * d;
    }
  }
  r.cost = r.theta_ref_sq_sum / (w.sigma_theta_ref * w.sigma_theta_ref) +
           r.rotation_sq_sum / (w.sigma_emf_rot * w.sigma_emf_rot) +
           r.position_sq_sum / (w.sigma_emf_pos * w.sigma_emf_pos);
  return r;
}

double palm_coplanar_term(const HandModel& model, std::span<const double> theta, double sigma) {
  require_theta(theta);
  double s = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    // Measured from the wrist plane y = 0, not from a fitted plane: five fingertips at y = 2 still
    // cost 5·4 / σ².
    const double y = finger_frames_in_wrist(model, f, slice(theta, f))[4].position.y();
    s += y * y;
  }
  return s / (sigma * sigma);
}

double palm_orientation_term(const HandModel& model, std::span<const double> theta, double sigma) {
  require_theta(theta);
  double s = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    const Mat3 r = finger_frames_in_wrist(model, f, slice(theta, f))[4].rotation;
    // Rounding can leave r(2, 2) slightly above 1, where acos returns NaN; the clamp turns that
    // into an angle of 0.
    const double a = std::acos(std::clamp(r(2, 2), -1.0, 1.0));
    s += a * a;
  }
  return s / (sigma * sigma);
}

double mcp_x_zero_term(const HandModel& model, std::span<const double> theta, double sigma) {
  require_theta(theta);
  double s = 0;
  for (std::size_t f = 1; f < 5; ++f) {
    const auto frames = finger_frames_in_wrist(model, f, slice(theta, f));
    const double d = frames[2].position.x() - frames[0].position.x();
    s += d * d;
  }
  return s / (sigma * sigma);
}

double palm_flat_cost(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                      std::span<const double> theta, const CostWeights& w) {
  static constexpr std::array<double, 21> kZeros{};
  // The zero reference makes theta_ref_sq_sum the plain sum of squared joint angles.
  return pose_term(model, obs, theta, std::span<const double>(kZeros), w).cost +
         palm_coplanar_term(model, theta, w.sigma_coplanar) +
         palm_orientation_term(model, theta, w.sigma_orientation) +
         mcp_x_zero_term(model, theta, w.sigma_mcp_x_zero);
}

double tabletop_theta_cost(std::span<const double> theta, double sigma) {
  // A longer vector passes here, while the terms that use require_theta demand exactly 21 values.
  if (theta.size() < 21) ovix::base::crash("expected flat 21-DOF theta slice");
  double s = 0;
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t o = theta_offset(f);
    // A flex of about 1.6708 with the finger's other angles at 0 adds 0.1² = 0.01, a cost of 1 for
    // σ = 0.1.
    const double flex = theta[o] - 1.5707963267948966;
    s += flex * flex + theta[o + 1] * theta[o + 1] + theta[o + 2] * theta[o + 2] +
         theta[o + 3] * theta[o + 3];
  }
  return s / (sigma * sigma);
}

double tabletop_pose_cost(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                          std::span<const double> theta, const CostWeights& w) {
  // No reference is passed: a pull toward zero angles would work against the π/2 flex target of
  // the next term.
  return pose_term(model, obs, theta, std::nullopt, w).cost +
         tabletop_theta_cost(theta, w.sigma_tabletop_theta) +
         mcp_x_zero_term(model, theta, w.sigma_mcp_x_zero);
}

double pinch_pose_cost(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                       std::span<const double> theta, const CostWeights& w, std::size_t finger) {
  return pose_term(model, obs, theta, std::nullopt, w).cost +
         pinch_distance_cost(model, theta, 0, finger, w.sigma_contact);
}

EmfBaseDistances emf_base_distances(const HandModel& model) {
  if (model.fingers.size() < 4) ovix::base::crash("EMF base distances need four fingers");
  const Vec3 b = inverse_xyz_rpy(model.emf_tx_pos, model.emf_tx_rpy).first;
  // The y coordinate is left out, so (3, 9, 4) and (0, 0, 0) are 5 apart.
  auto to = [&b](const Vec3& m) {
    return std::sqrt((b.z() - m.z()) * (b.z() - m.z()) + (b.x() - m.x()) * (b.x() - m.x()));
  };
  return {to(model.fingers[0].meta_pos), to(model.fingers[1].meta_pos),
          to(model.fingers[2].meta_pos), to(model.fingers[3].meta_pos),
          std::sqrt(b.z() * b.z() + b.x() * b.x())};
}

}  // namespace ovix::korvel
