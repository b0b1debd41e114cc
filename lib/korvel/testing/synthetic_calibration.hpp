#pragma once

// A synthetic calibration: a known hand (bones and coil offsets moved from the default
// skeleton), its six poses, and recorded frames of them with noise. Shared by the calibration
// tests and the fit bench.

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "korvel/fit/calibrate.hpp"
#include "korvel/fit/lm.hpp"
#include "korvel/hand/jacobian.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/urdf/joint_limits.hpp"

namespace ovix::korvel::testing {

inline const JointLimitTable& limits() {
  static const JointLimitTable t = load_joint_limits(JOINT_LIMITS_JSON);
  return t;
}

inline HandModel truth_model() {
  HandModel m = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  const Vec3 bone_moves[5] = {{2, -1.5, 1}, {-1.5, 1, 2}, {1, 2, -1.5}, {2.5, -1, 1}, {-1, 1.5, 2}};
  for (std::size_t f = 0; f < 5; ++f) {
    FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    fm.bones += bone_moves[f];
    fm.emf_rx_pos += f == 0 ? Vec3(1, -1, 1.5) : Vec3(1.5, -1, 1);
  }
  return m;
}

/// A hand the fit's priors describe: each finger's bones scaled together (the skeleton-ratio
/// terms hold a finger's bone proportions), and each coil offset moved its own way (a move shared
/// by every coil would look like a move of the transmitter).
inline HandModel scaled_truth_model() {
  HandModel m = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  const double scales[5] = {1.04, 0.97, 1.03, 0.96, 1.05};
  const Vec3 coil_moves[5] = {
      {1, -1, 1.5}, {1.5, 0.5, -1}, {-1, 1.2, 0.8}, {0.8, -1.3, -1}, {-1.2, -0.6, 1.3}};
  for (std::size_t f = 0; f < 5; ++f) {
    FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    fm.bones *= scales[f];
    fm.emf_rx_pos += coil_moves[f];
  }
  return m;
}

/// Thumb and finger g angles near their start whose tips meet (wrist frame), by our own LM:
/// the tip distance plus a weak pull to the start pose.
inline bool pinch_pose(const HandModel& m, std::array<double, 21>& theta, std::size_t g) {
  const std::size_t o = theta_offset(g);
  std::vector<double> x0(theta.begin(), theta.begin() + 5), lo, hi;
  x0.insert(x0.end(), theta.begin() + static_cast<long>(o),
            theta.begin() + static_cast<long>(o + 4));
  for (const auto& [l, h] : limits()[0]) {
    lo.push_back(l);
    hi.push_back(h);
  }
  for (const auto& [l, h] : limits()[g]) {
    lo.push_back(l);
    hi.push_back(h);
  }
  const std::vector<double> start = x0;
  auto problem = [&](std::span<const double> a, ResidualWorkspace& ws) {
    const FingerFk ft = finger_fk(m, 0, a.first(5), true);
    const FingerFk fg = finger_fk(m, g, a.subspan(5, 4), true);
    const PoseJacobian jt = finger_pose_jacobian(m, ft, 0, 4, 100, 0, true);
    const PoseJacobian jg = finger_pose_jacobian(m, fg, g, 4, 200, 5, true);
    for (int i = 0; i < 3; ++i) {
      ws.residuals.push_back(jt.frame_position[i] - jg.frame_position[i]);
      if (ws.want_jacobian) {
        JacobianRow row;
        for (const JacobianEntry& e : jt.position) {
          if (e.column < 5) row.emplace_back(e.column, e.d[i]);
        }
        for (const JacobianEntry& e : jg.position) {
          if (e.column >= 5 && e.column < 9) row.emplace_back(e.column, -e.d[i]);
        }
        ws.rows.push_back(row);
      }
    }
    for (std::size_t k = 0; k < 9; ++k) {
      ws.residuals.push_back(0.3 * (a[k] - start[k]));
      if (ws.want_jacobian) ws.rows.push_back({{k, 0.3}});
    }
  };
  LmOptions opt;
  auto r = lm_solve(problem, x0, lo, hi, {}, opt, [](std::string_view) {});
  if (!r) return false;
  const Vec3 a = finger_frames_in_wrist(m, 0, std::span(r->x).first(5))[4].position;
  const Vec3 b = finger_frames_in_wrist(m, g, std::span(r->x).subspan(5, 4))[4].position;
  if ((a - b).norm() >= 0.5) return false;
  std::copy_n(r->x.begin(), 5, theta.begin());
  std::copy_n(r->x.begin() + 5, 4, theta.begin() + static_cast<long>(o));
  return true;
}

/// The six poses' angles of `m`; empty when a thumb cannot reach its pinch partner.
inline std::optional<std::array<std::array<double, 21>, 6>> truth_angles(const HandModel& m) {
  std::array<std::array<double, 21>, 6> a{};
  auto set = [](std::array<double, 21>& t, std::array<double, 5> thumb, std::array<double, 4> f) {
    std::copy(thumb.begin(), thumb.end(), t.begin());
    for (std::size_t k = 1; k < 5; ++k) std::copy(f.begin(), f.end(), t.begin() + 1 + 4 * k);
  };
  // The flat hand and the table-top pose as their cost terms describe them (pip and dip just
  // above their 0.5° limit).
  set(a[0], {0, 0, 0, 0, 0}, {0, 0, 0.009, 0.009});
  set(a[5], {0.1, 0.3, 0.1, 0.4, 0.2}, {1.56, 0, 0.009, 0.009});
  for (std::size_t g = 1; g <= 4; ++g) {
    set(a[g], {0.3, 0.6, 0.5, 0.6, 0.4}, {0.2, 0.0, 0.3, 0.2});
    const std::size_t o = theta_offset(g);
    a[g][o] = 0.9;
    a[g][o + 2] = 0.7;
    a[g][o + 3] = 0.4;
    if (!pinch_pose(m, a[g], g)) return std::nullopt;
  }
  return a;
}

/// Recorded frames of the six poses: 0.2 mm and 0.5° noise, some quaternions negated.
inline PoseFrames frames_of(const HandModel& m, const std::array<std::array<double, 21>, 6>& angles,
                            bool mirror) {
  const char* names[6] = {"flat_open",  "pinch_index", "pinch_middle",
                          "pinch_ring", "pinch_pinky", "four_finger_bend_90"};
  std::mt19937 rng(42);
  std::normal_distribution<double> pos(0, 0.2), rot(0, 0.5 * M_PI / 180);
  PoseFrames out;
  for (std::size_t k = 0; k < 6; ++k) {
    for (int n = 0; n < 5; ++n) {
      core::EmfPoseArray frame;
      for (std::size_t f = 0; f < 5; ++f) {
        const Frame coil =
            finger_fk(m, f, std::span(angles[k]).subspan(theta_offset(f), f == 0 ? 5 : 4), false)
                .frames[5];
        Vec3 p = coil.position + Vec3(pos(rng), pos(rng), pos(rng));
        Mat3 r = Eigen::AngleAxisd(rot(rng), Vec3::UnitX()).toRotationMatrix() *
                 Eigen::AngleAxisd(rot(rng), Vec3::UnitY()).toRotationMatrix() *
                 Eigen::AngleAxisd(rot(rng), Vec3::UnitZ()).toRotationMatrix() * coil.rotation;
        if (mirror) {
          const Mat3 s = Vec3(1, -1, 1).asDiagonal();
          p.y() = -p.y();
          r = s * r * s;
        }
        Eigen::Quaterniond q(r);
        if ((n + static_cast<int>(f)) % 3 == 0) q.coeffs() = -q.coeffs();
        core::EmfPose ep;
        ep.pose.position = {static_cast<float>(p.x() / 1000), static_cast<float>(p.y() / 1000),
                            static_cast<float>(p.z() / 1000)};
        ep.pose.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                               static_cast<float>(q.z()), static_cast<float>(q.w())};
        ep.confidence = 1;
        frame.poses.push_back(ep);
      }
      out[names[k]].push_back(frame);
    }
  }
  return out;
}

}  // namespace ovix::korvel::testing
