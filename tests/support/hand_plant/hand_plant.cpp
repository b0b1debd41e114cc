/*
 * Integrates twenty motor-driven joints in short substeps while keeping the thumb's pad from
 * closing in on the fingers' pads. A substep first moves the joints as if nothing touched, then
 * compares the pad positions before and after and puts the digits in contact back. Between
 * substeps kinematics_ matches q_ and commanded_points_ matches command_, so code that changes one
 * must refresh its partner. trial_ is scratch space that both the command path and the substep
 * overwrite.
 */
#include "support/hand_plant/hand_plant.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ovix::test {

namespace op = doctor::opposition;

namespace {

/// Pads this much beyond their contact gap still touch.
constexpr double kTouchMargin = 0.0002;
/// Touching pads part once the commanded pose holds them this much beyond their gap.
constexpr double kReleaseMargin = 0.002;

op::JointVector to_vector(const PlantJoints& a) {
  op::JointVector v;
  for (std::size_t i = 0; i < a.size(); ++i) v[static_cast<Eigen::Index>(i)] = a[i];
  return v;
}

}  // namespace

HandPlant::HandPlant(std::uint8_t side, HandPlantSettings settings)
    : model_(&op::baked_hand_model(side)), settings_(settings) {
  auto frames = op::project_task_frames(*model_, op::baked_task_point_offsets(*model_));
  if (!frames) throw std::logic_error("hand plant: " + frames.error());
  frames_ = *frames;
  limit_.fill(1.0);
  op::forward_kinematics(*model_, to_vector(q_), kinematics_);
  commanded_pose();
}

void HandPlant::set_gains(const PlantJoints& kp, const PlantJoints& kd) {
  kp_ = kp;
  kd_ = kd;
}

void HandPlant::set_effort_limits(const PlantJoints& limits) { limit_ = limits; }

void HandPlant::set_enabled(bool enabled) {
  // Only the change from disabled to enabled resets the command; enabling an already enabled hand
  // leaves the held command in force.
  if (enabled && !enabled_) {
    for (std::size_t j = 0; j < q_.size(); ++j) command_[j] = {q_[j], 0, 0};
    commanded_pose();
  }
  enabled_ = enabled;
  if (!enabled_) {
    v_.fill(0);
    tau_.fill(0);
  }
}

void HandPlant::command(const PlantCommandFrame& command) {
  command_ = command;
  commanded_pose();
}

void HandPlant::commanded_pose() {
  op::JointVector q;
  for (std::size_t j = 0; j < command_.size(); ++j)
    q[static_cast<Eigen::Index>(j)] = command_[j].position;
  op::forward_kinematics(*model_, q, trial_);
  task_points(trial_, commanded_points_);
}

void HandPlant::set_positions(const PlantJoints& positions) {
  q_ = positions;
  v_.fill(0);
  // An empty age forces the next enabled substep to take inertia and gravity at the new pose, not
  // the one jumped from.
  dynamics_age_s_.reset();
  for (std::size_t j = 0; j < q_.size(); ++j) command_[j] = {q_[j], 0, 0};
  op::forward_kinematics(*model_, to_vector(q_), kinematics_);
  commanded_pose();
}

void HandPlant::advance(double seconds) {
  // Written as a negation so that NaN is turned away along with zero and negative times.
  if (!(seconds > 0)) return;
  seconds = std::min(seconds, 1.0);
  const double h = settings_.substep_s;
  // The threshold drops the rounding residue of repeated subtraction. substep_s must be positive,
  // or the remaining time would never shrink.
  while (seconds > 1e-12) {
    const double step = std::min(h, seconds);
    substep(step);
    seconds -= step;
  }
}

void HandPlant::task_points(const op::KinematicState& k, std::array<op::Vec3, 5>& out) const {
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t body = frames_.tip_bodies[f];
    out[f] = k.origins[body] + k.rotations[body] * frames_.task_points[f];
  }
}

double HandPlant::contact_gap(std::size_t finger) const {
  return settings_.contact_gap_m + (finger < 5 ? settings_.extra_gap_m[finger] : 0.0);
}

void HandPlant::substep(double h) {
  if (!enabled_) {
    tau_.fill(0);
    return;
  }
  // Must come before the joint loop, which divides by terms built on inertia_. With the default
  // settings the values last about five substeps (0.0025 s / 0.0005 s).
  if (!dynamics_age_s_ || *dynamics_age_s_ >= settings_.dynamics_refresh_s) refresh_dynamics();
  *dynamics_age_s_ += h;
  PlantJoints q_next = q_, v_next = v_, tau = tau_;
  for (std::size_t j = 0; j < q_.size(); ++j) {
    const double inertia = inertia_[j];
    const double g = gravity_[j];
    const double b = settings_.damping;
    const PlantCommand& c = command_[j];
    // Implicit in the spring, damper and viscous terms: stable whatever the gains.
    double v = (inertia * v_[j] +
                h * (kp_[j] * (c.position - q_[j]) + kd_[j] * c.velocity + c.effort - g)) /
               (inertia + h * kd_[j] + h * b + h * h * kp_[j]);
    // The torque is evaluated at the end-of-step position and velocity, so it is the one that
    // produced v.
    double t = kp_[j] * (c.position - q_[j] - h * v) + kd_[j] * (c.velocity - v) + c.effort;
    const double cap = std::max(0.0, limit_[j]);
    // At the cap the torque no longer depends on v, so the velocity is solved again with the gains
    // gone from the denominator. With kp 3 and a limit of 1, a joint near rest saturates at an
    // error of about 0.33 rad.
    if (std::abs(t) > cap) {
      t = std::copysign(cap, t);
      v = (inertia * v_[j] + h * (t - g)) / (inertia + h * b);
    }
    tau[j] = t;
    v_next[j] = v;
    q_next[j] = q_[j] + h * v;
  }
  op::forward_kinematics(*model_, to_vector(q_next), trial_);
  std::array<op::Vec3, 5> before, after;
  task_points(kinematics_, before);
  task_points(trial_, after);
  // Contact: a step that brings a finger's pad closer to the thumb's than the gap does not
  // happen, for the thumb and that finger. Undoing the thumb may bring another finger into
  // contact with where it stays, so check until nothing changes.
  std::array<bool, 5> held{};
  // Flags are only ever set, so the loop ends. The thumb's position is chosen at the start of a
  // pass; once it is held, the following pass tests the remaining fingers against its old place.
  for (bool changed = true; changed;) {
    changed = false;
    const op::Vec3& thumb = held[0] ? before[0] : after[0];
    for (std::size_t f = 1; f < 5; ++f) {
      if (held[f] && held[0]) continue;
      const op::Vec3 d0 = before[0] - before[f];
      const op::Vec3 d1 = thumb - (held[f] ? before[f] : after[f]);
      const double was = d0.norm();
      const double now = d1.norm();
      // Both conditions matter: with a 3.5 mm gap, a step from 3.6 to 3.4 mm is blocked, while 3.3
      // to 3.4 mm passes this test because the pads are separating.
      const bool closer_than_the_gap = now < contact_gap(f) && now < was;
      // Touching pads stick (friction) for as long as the command would keep them together:
      // they let go once the commanded pose takes them apart along the line between them.
      const bool stuck = was <= contact_gap(f) + kTouchMargin && was > 0 &&
                         (commanded_points_[0] - commanded_points_[f]).dot(d0) / was <=
                             contact_gap(f) + kReleaseMargin;
      // A stuck pair is held only if its relative position would change. By default, pads 3.6 mm
      // apart stick while the commanded separation along their line is at most 5.5 mm.
      if (!closer_than_the_gap && !(stuck && d1 != d0)) continue;
      held[0] = held[f] = true;
      changed = true;
    }
  }
  bool any_held = false;
  for (std::size_t f = 0; f < 5; ++f) {
    if (!held[f]) continue;
    any_held = true;
    // Digit f owns joints 4f to 4f+3, and all four go back together. Their torques in tau stay, so
    // a blocked finger still reports its pressing load.
    for (std::size_t j = 4 * f; j < 4 * f + 4; ++j) {
      q_next[j] = q_[j];
      v_next[j] = 0;
    }
  }
  q_ = q_next;
  v_ = v_next;
  tau_ = tau;
  // Held joints make trial_ differ from the final pose, so it is computed afresh; otherwise trial_
  // already describes q_ and a swap saves the work.
  if (any_held) {
    op::forward_kinematics(*model_, to_vector(q_), kinematics_);
  } else {
    std::swap(kinematics_, trial_);
  }
}

void HandPlant::refresh_dynamics() {
  const op::MassMatrix m = op::mass_matrix(*model_, kinematics_);
  // Zero velocity leaves gravity as the only contribution to the bias torques.
  const op::JointVector gravity = op::bias_torques(*model_, kinematics_, op::JointVector::Zero());
  for (std::size_t j = 0; j < q_.size(); ++j) {
    const auto i = static_cast<Eigen::Index>(j);
    inertia_[j] = m(i, i);
    gravity_[j] = gravity[i];
  }
  dynamics_age_s_ = 0.0;
}

PlantJoints HandPlant::currents() const {
  PlantJoints out{};
  if (!enabled_) return out;
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = settings_.current_per_torque * tau_[j];
  return out;
}

double HandPlant::task_point_distance(std::size_t finger) const {
  if (finger < 1 || finger > 4) throw std::out_of_range("finger must be 1 to 4");
  std::array<op::Vec3, 5> points;
  task_points(kinematics_, points);
  return (points[0] - points[finger]).norm();
}

bool HandPlant::touching(std::size_t finger) const {
  return task_point_distance(finger) <= contact_gap(finger) + kTouchMargin;
}

}  // namespace ovix::test
