/*
 * Recomputes the cost of a calibrated hand term by term, so that each pose's total and the grand
 * total can be traced to named rows. For each pose the scalar costs are gathered first; their sum
 * becomes the pose total, and the term rows and finger rows are then written as shares of it or of
 * its coil part. The finger rows start from the errors in the evaluations handed in, so poses,
 * angles and evaluations must be in the same order. The global rows depend on the models and
 * weights alone and are added once, after the poses. Nothing is kept between calls.
 */
#include "korvel/evaluation/cost_breakdown.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "base/crash.hpp"
#include "korvel/fit/pose_costs.hpp"
#include "korvel/fit/residuals.hpp"

namespace ovix::korvel {
namespace {

// Applied only to residuals about to be printed; the costs themselves stay in radians. 0.1 rad
// prints as 5.73°.
constexpr double kDeg = 180 / std::numbers::pi;

// NaN fails the first comparison, so zero, negative, infinite and NaN values all give false.
bool positive_finite(double s) { return s > 0 && std::isfinite(s); }

// Swaps the string for a literal with static lifetime, because `FingerCostRow` keeps a bare
// pointer that must outlive the evaluation it was read from.
const char* finger_name(const std::string& name) {
  for (const char* n : {"thumb", "index", "middle", "ring", "pinky"}) {
    if (name == n) return n;
  }
  return "?";
}

// Neither helper converts: the value must already be in millimetres or degrees.
std::string mm(double v) { return fmt::format("{:.2f} mm", v); }
std::string deg(double v) { return fmt::format("{:.2f}°", v); }

/// The scalar costs of one pose, each already weighted; the pose-kind terms are 0 where the
/// pose's kind has none.
struct PoseCosts {
  // Kept for its unweighted squared sums, which `term_rows` needs for the raw residuals. Its own
  // `cost` is not part of `total()`.
  PoseTermResult term;
  double pos = 0, rot = 0, ref = 0;  ///< coil position, coil rotation, theta_ref deviation
  double hyperextension = 0;
  double coplanar = 0, orientation = 0, mcp_x_zero = 0;  ///< palmFlat (mcp_x_zero: tableTop too)
  double pinch = 0;                                      ///< pinchLoop_*
  double tabletop = 0;                                   ///< tableTop

  // Denominator of the shares in `term_rows`. A new term must be added here as well, or its row
  // would show a share of a total that leaves it out.
  double total() const {
    return pos + rot + ref + hyperextension + coplanar + orientation + mcp_x_zero + pinch +
           tabletop;
  }
};

// The pose's name selects the extra terms by exact match; a pose of any other name gets just the
// coil, reference and hyperextension costs.
PoseCosts pose_costs(const HandModel& calibrated, const CalibrationPose& pose,
                     std::span<const double> theta, const CostWeights& w,
                     const JointLimitTable& limits) {
  // A view into the pose's own storage, not a copy; it stays empty when the pose has no reference.
  std::optional<std::span<const double>> ref;
  if (pose.theta_ref) ref = std::span<const double>(*pose.theta_ref);
  PoseCosts c;
  c.term = pose_term(calibrated, pose.observations, theta, ref, w);
  c.hyperextension = hyperextension_cost(theta, w.sigma_hyperext, limits);
  if (pose.name == "palmFlat") {
    c.coplanar = palm_coplanar_term(calibrated, theta, w.sigma_coplanar);
    c.orientation = palm_orientation_term(calibrated, theta, w.sigma_orientation);
    c.mcp_x_zero = mcp_x_zero_term(calibrated, theta, w.sigma_mcp_x_zero);
  } else if (pose.name == "tableTop") {
    c.tabletop = tabletop_theta_cost(theta, w.sigma_tabletop_theta);
    c.mcp_x_zero = mcp_x_zero_term(calibrated, theta, w.sigma_mcp_x_zero);
  } else if (const std::size_t g = pinch_target(pose.name); g != 0) {
    c.pinch = pinch_distance_cost(calibrated, theta, 0, g, w.sigma_contact);
  }
  // The sums are divided by σ² here so that each part can be shown alone: a squared sum of 12 mm²
  // with σ = 2 mm costs 3.
  c.pos = c.term.position_sq_sum / (w.sigma_emf_pos * w.sigma_emf_pos);
  c.rot = c.term.rotation_sq_sum / (w.sigma_emf_rot * w.sigma_emf_rot);
  c.ref = c.term.theta_ref_sq_sum / (w.sigma_theta_ref * w.sigma_theta_ref);
  return c;
}

/// The raw residual of a weighted cost σ-weighted: √(σ² · cost).
double raw_residual(double sigma, double cost) { return std::sqrt(sigma * sigma * cost); }

/// The term rows of a pose: the coil terms, theta_ref and hyperextension always (theta_ref
/// only with a reference), the pose-kind terms where they cost something.
void term_rows(PoseCostBreakdown& b, const CalibrationPose& pose, const PoseCosts& c,
               const CostWeights& w) {
  const double total = c.total();
  // The total is fixed before the first row, so rows can be added in any order. With a total of
  // 12, a cost of 3 gets 25 percent; a total of 0 gives 0 instead of 0/0.
  auto row = [&](const char* name, std::string residual, double weighted) {
    b.rows.push_back({std::move(residual), name, weighted, total > 0 ? weighted / total * 100 : 0});
  };
  // The root of the sum over the fingers, not a mean: errors of 3 mm and 4 mm with the other three
  // at zero print as 5.00 mm.
  row("FK pos (5 指 L2: √Σ‖dp‖²)", mm(std::sqrt(c.term.position_sq_sum)), c.pos);
  row("FK rot (5 指 L2: √Σ‖dr‖²)", deg(std::sqrt(c.term.rotation_sq_sum) * kDeg), c.rot);
  // Depends on the reference being there, not on its cost, so a pose that meets its reference
  // exactly still shows the row with 0.00°.
  if (pose.theta_ref) {
    row("theta_ref deviation", deg(std::sqrt(c.term.theta_ref_sq_sum) * kDeg), c.ref);
  }
  // The cost function returns just the weighted value, so the residual is recovered by undoing the
  // weight: σ = 0.1 and cost 4 give √(0.01 · 4) = 0.2 rad, printed as 11.46°.
  row("hyperextension", deg(raw_residual(w.sigma_hyperext, c.hyperextension) * kDeg),
      c.hyperextension);
  // From here on a row is left out both when the pose's kind lacks the term and when the term
  // costs nothing. The other shares are unaffected, as a hidden row adds 0 to the total.
  if (c.coplanar > 0) {
    row("coplanar (palmFlat)", mm(raw_residual(w.sigma_coplanar, c.coplanar)), c.coplanar);
  }
  if (c.orientation > 0) {
    row("orientation (palmFlat)", deg(raw_residual(w.sigma_orientation, c.orientation) * kDeg),
        c.orientation);
  }
  if (c.mcp_x_zero > 0) {
    row("mcp_x_zero (palmFlat / tableTop)", mm(raw_residual(w.sigma_mcp_x_zero, c.mcp_x_zero)),
        c.mcp_x_zero);
  }
  if (c.pinch > 0) {
    row("pinch_contact (pinchLoop_*)", mm(raw_residual(w.sigma_contact, c.pinch)), c.pinch);
  }
  if (c.tabletop > 0) {
    row("tabletop_theta (tableTop)", deg(raw_residual(w.sigma_tabletop_theta, c.tabletop) * kDeg),
        c.tabletop);
  }
}

/// The coil terms of a pose finger by finger, from its evaluation.
void finger_rows(PoseCostBreakdown& b, const PoseEvaluation& evaluation, const PoseCosts& c,
                 const CostWeights& w) {
  // Finger shares are relative to the coil cost alone, not to the pose total. The denominator
  // comes from `pose_term` and the numerators from the evaluation, so the five shares add up to
  // 100 as far as the two agree.
  const double coil = c.pos + c.rot;
  for (const FingerEvaluation& fe : evaluation.fingers) {
    FingerCostRow r;
    r.finger = finger_name(fe.finger);
    r.pos_err_mm = fe.position_error_mm;
    r.rot_err_deg = fe.rotation_error_deg;
    r.pos_cost = r.pos_err_mm * r.pos_err_mm / (w.sigma_emf_pos * w.sigma_emf_pos);
    // The evaluation holds degrees while the rotation σ is in radians. An error of 5.73° is 0.1
    // rad, which with σ = 0.05 costs 0.01 / 0.0025 = 4.
    const double rr = r.rot_err_deg * std::numbers::pi / 180;
    r.rot_cost = rr * rr / (w.sigma_emf_rot * w.sigma_emf_rot);
    r.share_percent = coil > 0 ? (r.pos_cost + r.rot_cost) / coil * 100 : 0;
    b.fingers.push_back(r);
  }
}

// Both row builders work from the same `PoseCosts`, which keeps the shares consistent with the
// stored total.
PoseCostBreakdown pose_breakdown(const HandModel& calibrated, const CalibrationPose& pose,
                                 std::span<const double> theta, const CostWeights& w,
                                 const JointLimitTable& limits, const PoseEvaluation& evaluation) {
  const PoseCosts c = pose_costs(calibrated, pose, theta, w, limits);
  PoseCostBreakdown b;
  b.pose = pose.name;
  b.total = c.total();
  term_rows(b, pose, c, w);
  finger_rows(b, evaluation, c, w);
  return b;
}

/// The coils of index to pinky against their nominal mounting.
double coil_mount_cost(const HandModel& calibrated, const CostWeights& w) {
  const auto& t = kCoilMountTargetMm;
  double rx = 0;
  // Starts at 1 because the thumb's coil has no part in this term. The other four share one target
  // position, and their rotation is measured from zero.
  for (std::size_t f = 1; f < 5; ++f) {
    const FingerModel& fm = calibrated.finger(f);
    const Vec3& p = fm.emf_rx_pos;
    const Vec3& r = fm.emf_rx_rpy;
    rx += ((p.x() - t[0]) * (p.x() - t[0]) + (p.y() - t[1]) * (p.y() - t[1]) +
           (p.z() - t[2]) * (p.z() - t[2])) /
              (w.sigma_rx_pos * w.sigma_rx_pos) +
          r.squaredNorm() / (w.sigma_rx_rot * w.sigma_rx_rot);
  }
  return rx;
}

/// The EMF base's distances against their reference proportions, and against the references.
void emf_base_rows(std::vector<GlobalCostRow>& out, const HandModel& calibrated,
                   const CostWeights& w) {
  const auto& ref = kEmfBaseReferenceMm;
  const EmfBaseDistances d = emf_base_distances(calibrated);
  // The order must match `kEmfBaseReferenceMm`, whose entry 4 is read as the wrist distance
  // further down.
  const double dist[5] = {d.to_index, d.to_middle, d.to_ring, d.to_pinky, d.to_wrist};
  double s = 0;
  for (std::size_t i = 0; i < 5; ++i) s += ref[i] * dist[i];
  // The least-squares scale from the references to the distances, provided that the constant
  // equals the sum of the squared references.
  s /= kEmfBaseReferenceSquares;
  double ratio = 0, abs_cost = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    // With every distance 1.1 times its reference, s is 1.1 and the ratio cost vanishes, while the
    // absolute cost still charges the 10 percent on each.
    ratio += (dist[i] - s * ref[i]) * (dist[i] - s * ref[i]);
    abs_cost += (dist[i] - ref[i]) * (dist[i] - ref[i]);
  }
  out.push_back({"emf_base_ratio", ratio / (w.sigma_emf_base_ratio * w.sigma_emf_base_ratio)});
  out.push_back({"emf_base_abs", abs_cost / (w.sigma_emf_base_abs * w.sigma_emf_base_abs)});
}

/// The base's x against the metacarpals' mean x, and its XZ distance to the wrist.
void emf_base_position_rows(std::vector<GlobalCostRow>& out, const HandModel& calibrated,
                            const CostWeights& w) {
  // The translation of the inverted transmitter pose. It is the plain negative of `emf_tx_pos`
  // only while the rotation leaves that vector unchanged.
  const Vec3 b = inverse_xyz_rpy(calibrated.emf_tx_pos, calibrated.emf_tx_rpy).first;
  double mean_x = 0;
  for (std::size_t f = 1; f < 5; ++f) mean_x += calibrated.finger(f).meta_pos.x();
  mean_x /= 4;
  out.push_back({"emf_base_lateral", (b.x() - mean_x) * (b.x() - mean_x) /
                                         (w.sigma_emf_base_lateral * w.sigma_emf_base_lateral)});
  // y is left out on purpose of the XZ distance: x = 3 and z = 4 give 5 mm whatever y is. The sign
  // of the difference is lost in the square below.
  const double wrist = std::sqrt(b.x() * b.x() + b.z() * b.z()) - kEmfBaseReferenceMm[4];
  out.push_back(
      {"emf_base_wrist_abs", wrist * wrist / (w.sigma_emf_base_wrist * w.sigma_emf_base_wrist)});
}

/// The transmitter's rotation towards zero and, where weighed, its pulls to the initial model.
void transmitter_rows(std::vector<GlobalCostRow>& out, const HandModel& calibrated,
                      const HandModel& initial, const CostWeights& w) {
  // Written without a check on σ, unlike the two pulls below, so this σ must not be zero.
  out.push_back({"emf_tx_rpy → 0 (整体)",
                 calibrated.emf_tx_rpy.squaredNorm() / (w.sigma_emf_tx_rpy * w.sigma_emf_tx_rpy)});
  // A σ that is not positive and finite switches the pull off and drops its row, so the number of
  // global rows varies from seven to nine.
  if (positive_finite(w.sigma_emf_tx_pos_x)) {
    const double dx = calibrated.emf_tx_pos.x() - initial.emf_tx_pos.x();
    out.push_back({"emf_tx_pos.x → base", dx * dx / (w.sigma_emf_tx_pos_x * w.sigma_emf_tx_pos_x)});
  }
  // Pitch already counts in the overall rotation row, which draws it to zero; this one draws it to
  // the initial model instead.
  if (positive_finite(w.sigma_emf_tx_pitch)) {
    const double dp = calibrated.emf_tx_rpy.y() - initial.emf_tx_rpy.y();
    out.push_back({"emf_tx_pitch → base", dp * dp / (w.sigma_emf_tx_pitch * w.sigma_emf_tx_pitch)});
  }
}

// The push order is the order in which the rows are later listed.
std::vector<GlobalCostRow> global_rows(const HandModel& calibrated, const HandModel& initial,
                                       const CostWeights& w) {
  std::vector<GlobalCostRow> out;
  out.push_back({"emf_rx_range", coil_mount_cost(calibrated, w)});
  emf_base_rows(out, calibrated, w);
  emf_base_position_rows(out, calibrated, w);
  transmitter_rows(out, calibrated, initial, w);
  out.push_back({"skeleton_ratio", bone_ratio_cost(calibrated, initial, w.sigma_skeleton_ratio,
                                                   w.enable_legacy_skeleton_meta_ratio)});
  return out;
}

}  // namespace

// Compares proportions, so scaling a whole hand costs nothing: bones of 40, 25, 20 and of 80, 50,
// 40 have equal ratios. Five fingers with three bone ratios plus five length shares make the 20
// terms; `legacy` adds two per finger.
double bone_ratio_cost(const HandModel& a, const HandModel& b, double sigma, bool legacy) {
  // The small addend keeps the weight finite for σ = 0, where it becomes 1e12.
  const double w = 1 / (sigma * sigma + 1e-12);
  double cost = 0;
  double la[5], lb[5];
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerModel& fa = a.finger(f);
    const FingerModel& fb = b.finger(f);
    la[f] = fa.bones[0] + fa.bones[1] + fa.bones[2];
    lb[f] = fb.bones[0] + fb.bones[1] + fb.bones[2];
    // Avoids dividing by a vanishing length. Both lengths are stored before the skip, so the
    // finger still counts in the sums over the hand below.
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
  // Each finger's share of the summed lengths catches a finger that grew with its own proportions
  // intact: one of 120 among four of 80 has 0.273 instead of 0.2.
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
  // The loop indexes both vectors by pose without a check. Longer vectors are accepted and their
  // extra entries ignored.
  if (angles.size() < poses.size() || evaluations.size() < poses.size()) {
    ovix::base::crash("cost breakdown: a pose has no angles or no evaluation");
  }
  CostBreakdown out;
  double pose_sum = 0;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    PoseCostBreakdown b = pose_breakdown(calibrated, poses[k], std::span<const double>(angles[k]),
                                         w, limits, evaluations[k]);
    pose_sum += b.total;
    out.poses.push_back(std::move(b));
  }
  out.globals = global_rows(calibrated, initial, w);
  double global_sum = 0;
  // Sums the rows themselves, so a pull that was switched off adds nothing to the grand total.
  for (const GlobalCostRow& g : out.globals) global_sum += g.weighted;
  out.grand_total = pose_sum + global_sum;
  return out;
}

}  // namespace ovix::korvel
