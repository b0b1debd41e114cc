#include "korvel/evaluation/cost_breakdown.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "base/crash.hpp"
#include "korvel/fit/pose_costs.hpp"
#include "korvel/fit/residuals.hpp"

namespace ovix::korvel {
namespace {

constexpr double kDeg = 180 / std::numbers::pi;

bool positive_finite(double s) { return s > 0 && std::isfinite(s); }

const char* finger_name(const std::string& name) {
  for (const char* n : {"thumb", "index", "middle", "ring", "pinky"}) {
    if (name == n) return n;
  }
  return "?";
}

std::string mm(double v) { return fmt::format("{:.2f} mm", v); }
std::string deg(double v) { return fmt::format("{:.2f}°", v); }

}  // namespace

double bone_ratio_cost(const HandModel& a, const HandModel& b, double sigma, bool legacy) {
  const double w = 1 / (sigma * sigma + 1e-12);
  double cost = 0;
  double la[5], lb[5];
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerModel& fa = a.finger(f);
    const FingerModel& fb = b.finger(f);
    la[f] = fa.bones[0] + fa.bones[1] + fa.bones[2];
    lb[f] = fb.bones[0] + fb.bones[1] + fb.bones[2];
    if (la[f] < 1e-12 || lb[f] < 1e-12) continue;
    for (int k = 0; k < 3; ++k) {
      const double d = fa.bones[k] / la[f] - fb.bones[k] / lb[f];
      cost += w * d * d;
    }
    if (legacy) {
      const double dx = fa.meta_pos.x() / la[f] - fb.meta_pos.x() / lb[f];
      const double dz = fa.meta_pos.z() / la[f] - fb.meta_pos.z() / lb[f];
      cost += w * dx * dx;
      cost += w * dz * dz;
    }
  }
  double sa = 0, sb = 0;
  for (int f = 0; f < 5; ++f) {
    sa += la[f];
    sb += lb[f];
  }
  if (sa > 1e-12 && sb > 1e-12) {
    for (int f = 0; f < 5; ++f) {
      const double d = la[f] / sa - lb[f] / sb;
      cost += w * d * d;
    }
  }
  return cost;
}

CostBreakdown cost_breakdown(const HandModel& calibrated, const HandModel& initial,
                             const std::vector<CalibrationPose>& poses,
                             const std::vector<std::array<double, 21>>& angles,
                             const CostWeights& w, const JointLimitTable& limits,
                             const std::vector<PoseEvaluation>& evaluations) {
  if (angles.size() < poses.size() || evaluations.size() < poses.size()) {
    ovix::base::crash("cost breakdown: a pose has no angles or no evaluation");
  }
  CostBreakdown out;
  double pose_sum = 0;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const CalibrationPose& pose = poses[k];
    const std::span<const double> theta(angles[k]);
    std::optional<std::span<const double>> ref;
    if (pose.theta_ref) ref = std::span<const double>(*pose.theta_ref);
    const PoseTermResult term = pose_term(calibrated, pose.observations, theta, ref, w);
    const double h = hyperextension_cost(theta, w.sigma_hyperext, limits);
    double m = 0, l = 0, u = 0, o = 0, t = 0;
    if (pose.name == "palmFlat") {
      m = palm_coplanar_term(calibrated, theta, w.sigma_coplanar);
      l = palm_orientation_term(calibrated, theta, w.sigma_orientation);
      u = mcp_x_zero_term(calibrated, theta, w.sigma_mcp_x_zero);
    } else if (pose.name == "tableTop") {
      t = tabletop_theta_cost(theta, w.sigma_tabletop_theta);
      u = mcp_x_zero_term(calibrated, theta, w.sigma_mcp_x_zero);
    } else if (const std::size_t g = pinch_target(pose.name); g != 0) {
      o = pinch_distance_cost(calibrated, theta, 0, g, w.sigma_contact);
    }
    const double pos = term.position_sq_sum / (w.sigma_emf_pos * w.sigma_emf_pos);
    const double rot = term.rotation_sq_sum / (w.sigma_emf_rot * w.sigma_emf_rot);
    const double ref_cost = term.theta_ref_sq_sum / (w.sigma_theta_ref * w.sigma_theta_ref);
    const double c = pos + rot + ref_cost + h + m + l + u + o + t;
    PoseCostBreakdown b;
    b.pose = pose.name;
    b.total = c;
    auto row = [&](const char* name, std::string residual, double weighted) {
      b.rows.push_back({std::move(residual), name, weighted, c > 0 ? weighted / c * 100 : 0});
    };
    row("FK pos (5 指 L2: √Σ‖dp‖²)", mm(std::sqrt(term.position_sq_sum)), pos);
    row("FK rot (5 指 L2: √Σ‖dr‖²)", deg(std::sqrt(term.rotation_sq_sum) * kDeg), rot);
    if (pose.theta_ref) {
      row("theta_ref deviation", deg(std::sqrt(term.theta_ref_sq_sum) * kDeg), ref_cost);
    }
    row("hyperextension", deg(std::sqrt(w.sigma_hyperext * w.sigma_hyperext * h) * kDeg), h);
    if (m > 0)
      row("coplanar (palmFlat)", mm(std::sqrt(w.sigma_coplanar * w.sigma_coplanar * m)), m);
    if (l > 0) {
      row("orientation (palmFlat)",
          deg(std::sqrt(w.sigma_orientation * w.sigma_orientation * l) * kDeg), l);
    }
    if (u > 0) {
      row("mcp_x_zero (palmFlat / tableTop)",
          mm(std::sqrt(w.sigma_mcp_x_zero * w.sigma_mcp_x_zero * u)), u);
    }
    if (o > 0) {
      row("pinch_contact (pinchLoop_*)", mm(std::sqrt(w.sigma_contact * w.sigma_contact * o)), o);
    }
    if (t > 0) {
      row("tabletop_theta (tableTop)",
          deg(std::sqrt(w.sigma_tabletop_theta * w.sigma_tabletop_theta * t) * kDeg), t);
    }
    for (const FingerEvaluation& fe : evaluations[k].fingers) {
      FingerCostRow r;
      r.finger = finger_name(fe.finger);
      r.pos_err_mm = fe.position_error_mm;
      r.rot_err_deg = fe.rotation_error_deg;
      r.pos_cost = r.pos_err_mm * r.pos_err_mm / (w.sigma_emf_pos * w.sigma_emf_pos);
      const double rr = r.rot_err_deg * std::numbers::pi / 180;
      r.rot_cost = rr * rr / (w.sigma_emf_rot * w.sigma_emf_rot);
      r.share_percent = pos + rot > 0 ? (r.pos_cost + r.rot_cost) / (pos + rot) * 100 : 0;
      b.fingers.push_back(r);
    }
    pose_sum += c;
    out.poses.push_back(std::move(b));
  }
  // Global terms of the calibrated model.
  double rx = 0;
  for (std::size_t f = 1; f < 5; ++f) {
    const FingerModel& fm = calibrated.finger(f);
    const Vec3& p = fm.emf_rx_pos;
    const Vec3& r = fm.emf_rx_rpy;
    rx += (p.x() * p.x() + (p.y() + 5) * (p.y() + 5) + (p.z() - 15) * (p.z() - 15)) /
              (w.sigma_rx_pos * w.sigma_rx_pos) +
          r.squaredNorm() / (w.sigma_rx_rot * w.sigma_rx_rot);
  }
  out.globals.push_back({"emf_rx_range", rx});
  const EmfBaseDistances d = emf_base_distances(calibrated);
  const double dist[5] = {d.to_index, d.to_middle, d.to_ring, d.to_pinky, d.to_wrist};
  constexpr double kRef[5] = {44, 43, 50, 50, 50};
  double s = 0;
  for (int i = 0; i < 5; ++i) s += kRef[i] * dist[i];
  s /= 11285;
  double ratio = 0, abs_cost = 0;
  for (int i = 0; i < 5; ++i) {
    ratio += (dist[i] - s * kRef[i]) * (dist[i] - s * kRef[i]);
    abs_cost += (dist[i] - kRef[i]) * (dist[i] - kRef[i]);
  }
  out.globals.push_back(
      {"emf_base_ratio", ratio / (w.sigma_emf_base_ratio * w.sigma_emf_base_ratio)});
  out.globals.push_back({"emf_base_abs", abs_cost / (w.sigma_emf_base_abs * w.sigma_emf_base_abs)});
  const Vec3 b = inverse_xyz_rpy(calibrated.emf_tx_pos, calibrated.emf_tx_rpy).first;
  double mean_x = 0;
  for (std::size_t f = 1; f < 5; ++f) mean_x += calibrated.finger(f).meta_pos.x();
  mean_x /= 4;
  out.globals.push_back(
      {"emf_base_lateral", (b.x() - mean_x) * (b.x() - mean_x) /
                               (w.sigma_emf_base_lateral * w.sigma_emf_base_lateral)});
  const double wrist = std::sqrt(b.x() * b.x() + b.z() * b.z()) - 50;
  out.globals.push_back(
      {"emf_base_wrist_abs", wrist * wrist / (w.sigma_emf_base_wrist * w.sigma_emf_base_wrist)});
  out.globals.push_back({"emf_tx_rpy → 0 (整体)", calibrated.emf_tx_rpy.squaredNorm() /
                                                      (w.sigma_emf_tx_rpy * w.sigma_emf_tx_rpy)});
  if (positive_finite(w.sigma_emf_tx_pos_x)) {
    const double dx = calibrated.emf_tx_pos.x() - initial.emf_tx_pos.x();
    out.globals.push_back(
        {"emf_tx_pos.x → base", dx * dx / (w.sigma_emf_tx_pos_x * w.sigma_emf_tx_pos_x)});
  }
  if (positive_finite(w.sigma_emf_tx_pitch)) {
    const double dp = calibrated.emf_tx_rpy.y() - initial.emf_tx_rpy.y();
    out.globals.push_back(
        {"emf_tx_pitch → base", dp * dp / (w.sigma_emf_tx_pitch * w.sigma_emf_tx_pitch)});
  }
  out.globals.push_back(
      {"skeleton_ratio", bone_ratio_cost(calibrated, initial, w.sigma_skeleton_ratio,
                                         w.enable_legacy_skeleton_meta_ratio)});
  double global_sum = 0;
  for (const GlobalCostRow& g : out.globals) global_sum += g.weighted;
  out.grand_total = pose_sum + global_sum;
  return out;
}

}  // namespace ovix::korvel
