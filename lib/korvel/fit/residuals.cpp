/*
 * Turns a calibration vector into a flat list of weighted residuals and, on request, one sparse
 * derivative row per residual. evaluate_residuals rebuilds the hand model from the first 61
 * values, then walks the poses, where the forward kinematics of the fingers feed the coil,
 * reference-angle, joint-limit and pose-kind terms, and it ends with terms that depend on no pose.
 * The terms write through one Sink, which fills the workspace in call order, so the order of calls
 * fixes the index of a residual. Columns 0 to 5 are the transmitter, 11 follow per finger from 6 +
 * 11f, and 21 angles per pose start at 61 + 21k.
 */
#include "korvel/fit/residuals.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <string>

#include "base/crash.hpp"
#include "korvel/fit/pose_costs.hpp"
#include "korvel/hand/jacobian.hpp"

namespace ovix::korvel {
namespace {

constexpr std::size_t kFlexThumb[3] = {1, 3, 4};
constexpr std::size_t kFlexFinger[3] = {0, 2, 3};
// Ties the header's constant to these tables: 3 thumb joints plus 4 · 3 finger joints make 15.
static_assert(std::size(kFlexThumb) + 4 * std::size(kFlexFinger) == kFlexJointsPerHand);

/// Appends residuals and, when wanted, their rows; one scratch row is refilled per residual.
class Sink {
 public:
  // The workspace is held by reference and must outlive the sink. The 64 reserved entries survive
  // clear(), so refilling the row allocates only when it grows past them.
  explicit Sink(ResidualWorkspace& ws) : ws_(ws) { scratch_.reserve(64); }
  bool rows() const { return ws_.want_jacobian; }
  // Hands out the shared scratch row emptied, so a second call before push() drops what the first
  // one gathered.
  JacobianRow& row() {
    scratch_.clear();
    return scratch_;
  }
  // Keeps rows index-aligned with residuals: a residual pushed without a filled row still gets an
  // empty one. The final clear() stops entries from leaking into a later residual that never calls
  // row().
  void push(double value) {
    ws_.residuals.push_back(value);
    if (ws_.want_jacobian) ws_.rows.emplace_back(scratch_.begin(), scratch_.end());
    scratch_.clear();
  }

 private:
  ResidualWorkspace& ws_;
  JacobianRow scratch_;
};

// The thumb has 5 angles and each other finger 4, which makes 5 + 4 · 4 = 21 per pose.
std::span<const double> finger_slice(std::span<const double> theta, std::size_t f) {
  return theta.subspan(theta_offset(f), f == 0 ? 5 : 4);
}

// Pushes 6 residuals per finger, 30 per pose: three of position, then three of rotation. A weight
// of 0 still pushes them as zeros, so the indices of later residuals do not move.
void coil_terms(Sink& out, const HandModel& model, const std::array<FingerFk, 5>& fk_tx,
                const CalibrationPose& pose, std::size_t theta_col, const CostWeights& w) {
  const double wp = sigma_weight(w.sigma_emf_pos), wr = sigma_weight(w.sigma_emf_rot);
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerObservation& o = pose.observations[f];
    // The chain and the last flag belong together: fk_tx was built with false, so false is passed
    // here too. The two column bases say where this finger's model values and angles sit; finger 1
    // of pose 0 has 17 and 66.
    const PoseJacobian jac =
        finger_pose_jacobian(model, fk_tx[f], f, 5, 6 + 11 * f, theta_col + theta_offset(f), false);
    for (int i = 0; i < 3; ++i) {
      if (out.rows()) {
        JacobianRow& r = out.row();
        for (const JacobianEntry& e : jac.position) r.emplace_back(e.column, e.d[i] * wp);
      }
      out.push((jac.frame_position[i] - o.position[i]) * wp);
    }
    // The rotation vector from the observed to the modelled orientation: zero when they agree,
    // otherwise as long as the angle between them in radians.
    const Vec3 omega = rotation_log(jac.frame_rotation * o.rotation.transpose());
    Mat3 m = Mat3::Identity();
    if (out.rows()) {
      const double th = omega.norm();
      // m becomes the inverse left Jacobian of SO(3), which maps a small rotation applied on the
      // left of frame_rotation to the change of omega. The closed form is inf − inf at th = 0, so
      // small angles take its limit 1/12 ≈ 0.0833; at th = 1 the formula gives about 0.0848.
      const double beta =
          th < 1e-6 ? 1.0 / 12 : 1 / (th * th) - (1 + std::cos(th)) / (2 * th * std::sin(th));
      const Mat3 k = skew(omega);
      m = Mat3::Identity() - 0.5 * k + beta * k * k;
    }
    for (int i = 0; i < 3; ++i) {
      if (out.rows()) {
        JacobianRow& r = out.row();
        for (const JacobianEntry& e : jac.rotation) {
          r.emplace_back(e.column, m.row(i).dot(e.d) * wr);
        }
      }
      out.push(omega[i] * wr);
    }
  }
}

// Pushes the x gap between frames 2 and 0 of the four fingers. Unlike the coil terms, a zero
// weight leaves the residuals out altogether, so switching this term on lengthens the vector by 4
// per call.
void mcp_x_zero(Sink& out, const HandModel& model, const std::array<FingerFk, 5>& fk_w,
                std::size_t theta_col, const CostWeights& w) {
  const double wm = sigma_weight(w.sigma_mcp_x_zero);
  if (wm == 0) return;
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t tb = theta_col + theta_offset(f);
    const PoseJacobian j2 = finger_pose_jacobian(model, fk_w[f], f, 2, 6 + 11 * f, tb, true);
    const PoseJacobian j0 = finger_pose_jacobian(model, fk_w[f], f, 0, 6 + 11 * f, tb, true);
    if (out.rows()) {
      JacobianRow& r = out.row();
      for (const JacobianEntry& e : j2.position) r.emplace_back(e.column, e.d.x() * wm);
      // Frame 0 is subtracted, hence the minus sign. A column that moves both frames appears
      // twice, and its entries add up to the net effect.
      for (const JacobianEntry& e : j0.position) r.emplace_back(e.column, -e.d.x() * wm);
    }
    out.push((j2.frame_position.x() - j0.frame_position.x()) * wm);
  }
}

/// The EMF base b = −Rᵀt and its derivatives by the six transmitter values.
struct EmfBase {
  Vec3 b;
  // In column order: 0 to 2 by the position, 3 to 5 by the rotation about x, y and z.
  std::array<Vec3, 6> d;
};

EmfBase emf_base(const HandModel& m) {
  const Vec3& rpy = m.emf_tx_rpy;
  const Mat3 rx = rot_x(rpy.x()), ry = rot_y(rpy.y()), rz = rot_z(rpy.z());
  const Mat3 r = rz * ry * rx;
  EmfBase out;
  out.b = -(r.transpose() * m.emf_tx_pos);
  // b is linear in the position, so its derivative by component c is minus column c of Rᵀ.
  for (int c = 0; c < 3; ++c) out.d[c] = -r.transpose().col(c);
  // The derivative of a rotation factor is that factor times the skew matrix of its axis, on
  // either side since the two commute. The x axis can therefore sit at the far right and z at the
  // far left, while y has to stay between ry and rx.
  const Mat3 dr[3] = {r * skew(Vec3::UnitX()), rz * ry * skew(Vec3::UnitY()) * rx,
                      skew(Vec3::UnitZ()) * r};
  for (int c = 0; c < 3; ++c) out.d[3 + c] = -(dr[c].transpose() * m.emf_tx_pos);
  return out;
}

/// The receiver coils of the four fingers held near their nominal mounting.
void coil_mount_terms(Sink& out, const HandModel& model, const CostWeights& w) {
  // Pushes 24 residuals even at weight 0, position and rotation alternating for each axis. The
  // loop starts at 1, so the thumb's coil is not held here. Finger 1 has b = 17, which puts its
  // position in columns 22 to 24 and its rotation in 25 to 27.
  const double wp = sigma_weight(w.sigma_rx_pos), wr = sigma_weight(w.sigma_rx_rot);
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t b = 6 + 11 * f;
    const FingerModel& fm = model.finger(f);
    for (std::size_t j = 0; j < 3; ++j) {
      if (out.rows()) out.row().emplace_back(b + 5 + j, wp);
      out.push((fm.emf_rx_pos[static_cast<int>(j)] - kCoilMountTargetMm[j]) * wp);
      if (out.rows()) out.row().emplace_back(b + 8 + j, wr);
      out.push(fm.emf_rx_rpy[static_cast<int>(j)] * wr);
    }
  }
}

/// XZ distances of the EMF base to the four metacarpals and to the wrist, with their rows.
struct BaseDistances {
  double d[5];
  // Unweighted; the terms that use them apply their own weight through add_scaled.
  JacobianRow rows[5];
};

BaseDistances base_distances(const HandModel& model, const EmfBase& base) {
  BaseDistances out;
  for (std::size_t i = 0; i < 5; ++i) {
    // The wrist, index 4, is the origin, so its distance depends on the transmitter columns alone.
    const Vec3 m = i < 4 ? model.fingers[i].meta_pos : Vec3::Zero();
    const double dz = base.b.z() - m.z(), dx = base.b.x() - m.x();
    const double d = std::sqrt(dz * dz + dx * dx);
    out.d[i] = d;
    for (std::size_t c = 0; c < 6; ++c) {
      // Chain rule for the square root: with dz = 3 and dx = 4, d is 5 and the entry is 0.6 of the
      // base's z change plus 0.8 of its x change.
      out.rows[i].emplace_back(c, (dz * base.d[c].z() + dx * base.d[c].x()) / d);
    }
    if (i < 4) {
      // model.fingers leaves out the thumb, so its entry i is finger i + 1 in the column layout.
      // The signs are negative because dx and dz subtract the metacarpal.
      const std::size_t b = 6 + 11 * (i + 1);
      out.rows[i].emplace_back(b, -dx / d);
      out.rows[i].emplace_back(b + 1, -dz / d);
    }
  }
  return out;
}

// Appends without merging, so calling it for several sources leaves repeated columns that the
// reader of the row has to sum.
void add_scaled(JacobianRow& r, const JacobianRow& src, double s) {
  for (const auto& [c, v] : src) r.emplace_back(c, v * s);
}

/// The five distances against the reference proportions, scaled by their best common factor.
void base_ratio_terms(Sink& out, const BaseDistances& bd, double w) {
  const auto& ref = kEmfBaseReferenceMm;
  double s = 0;
  for (std::size_t j = 0; j < 5; ++j) s += bd.d[j] * ref[j];
  // Least-squares scale, which requires the constant to equal Σ ref². The residuals then vanish
  // when the five distances are a pure enlargement of the reference.
  s /= kEmfBaseReferenceSquares;
  for (std::size_t i = 0; i < 5; ++i) {
    if (out.rows()) {
      JacobianRow& r = out.row();
      add_scaled(r, bd.rows[i], w);
      for (std::size_t j = 0; j < 5; ++j) {
        // s moves with all five distances, so the row of residual i also needs the derivative of
        // −ref[i] · s, spread over the rows of every distance j.
        add_scaled(r, bd.rows[j], -w * ref[i] * ref[j] / kEmfBaseReferenceSquares);
      }
    }
    out.push((bd.d[i] - ref[i] * s) * w);
  }
}

// Compares the same distances without a free scale, so size counts here as well as proportion.
void base_absolute_terms(Sink& out, const BaseDistances& bd, double w) {
  for (std::size_t i = 0; i < 5; ++i) {
    if (out.rows()) add_scaled(out.row(), bd.rows[i], w);
    out.push((bd.d[i] - kEmfBaseReferenceMm[i]) * w);
  }
}

// Holds index 4, the wrist, by a weight of its own; with base_absolute_terms also on, that
// distance is penalised twice.
void base_wrist_term(Sink& out, const BaseDistances& bd, double w) {
  if (out.rows()) add_scaled(out.row(), bd.rows[4], w);
  out.push((bd.d[4] - kEmfBaseReferenceMm[4]) * w);
}

/// The base's x against the mean x of the four metacarpals.
void base_lateral_term(Sink& out, const HandModel& model, const EmfBase& base, double w) {
  double mean = 0;
  for (int i = 0; i < 4; ++i) mean += model.fingers[static_cast<std::size_t>(i)].meta_pos.x();
  mean /= 4;
  if (out.rows()) {
    JacobianRow& r = out.row();
    for (std::size_t c = 0; c < 6; ++c) r.emplace_back(c, base.d[c].x() * w);
    // Each metacarpal x is the first column of its finger's block and carries a quarter of the
    // mean.
    for (std::size_t f = 1; f < 5; ++f) r.emplace_back(6 + 11 * f, -0.25 * w);
  }
  out.push((base.b.x() - mean) * w);
}

/// The EMF base against the knuckles and the wrist.
void emf_base_terms(Sink& out, const HandModel& model, const CostWeights& w) {
  const double w_ratio = sigma_weight(w.sigma_emf_base_ratio);
  const double w_abs = sigma_weight(w.sigma_emf_base_abs);
  const double w_wrist = sigma_weight(w.sigma_emf_base_wrist);
  const double w_lat = sigma_weight(w.sigma_emf_base_lateral);
  if (w_ratio == 0 && w_abs == 0 && w_wrist == 0 && w_lat == 0) return;
  // base_distances reads fingers 0 to 3 and writes to fixed columns, so another count would break
  // its indexing. With all four weights at 0 the return above comes first and the count is not
  // checked.
  if (model.fingers.size() != 4) ovix::base::crash("EMF base terms need exactly four fingers");
  const EmfBase base = emf_base(model);
  const BaseDistances bd = base_distances(model, base);
  // A disabled term adds no residuals; with all four on they add 5 + 5 + 1 + 1 = 12.
  if (w_ratio != 0) base_ratio_terms(out, bd, w_ratio);
  if (w_abs != 0) base_absolute_terms(out, bd, w_abs);
  if (w_wrist != 0) base_wrist_term(out, bd, w_wrist);
  if (w_lat != 0) base_lateral_term(out, model, base, w_lat);
}

/// Transmitter rotation to zero, and the two pulls to the starting model.
void transmitter_terms(Sink& out, std::span<const double> x, const HandModel& tmpl,
                       const CostWeights& w) {
  // These three residuals are pushed even at weight 0, whereas the two pulls below appear only
  // when switched on and so change the residual count.
  const double w_rpy = sigma_weight(w.sigma_emf_tx_rpy);
  for (std::size_t c = 3; c < 6; ++c) {
    if (out.rows()) out.row().emplace_back(c, w_rpy);
    out.push(x[c] * w_rpy);
  }
  if (const double wx = sigma_weight(w.sigma_emf_tx_pos_x); wx != 0) {
    if (out.rows()) out.row().emplace_back(0, wx);
    out.push((x[0] - tmpl.emf_tx_pos.x()) * wx);
  }
  if (const double wpitch = sigma_weight(w.sigma_emf_tx_pitch); wpitch != 0) {
    if (out.rows()) out.row().emplace_back(4, wpitch);
    out.push((x[4] - tmpl.emf_tx_rpy.y()) * wpitch);
  }
}

/// Shorter than this (mm), a finger or a hand has no proportions to hold.
constexpr double kMinLengthMm = 1e-12;
/// Added to σ² of the skeleton terms, so that σ = 0 weighs them finitely.
constexpr double kSigmaSquaredFloor = 1e-12;

double finger_length(const FingerModel& f) { return f.bones[0] + f.bones[1] + f.bones[2]; }

/// Each bone's share of its finger against the starting model's.
void bone_share_terms(Sink& out, const FingerModel& a, const FingerModel& a0, std::size_t b,
                      double ws) {
  // Shares ignore scale: bones of 50, 30, 20 and of 100, 60, 40 both give 0.5, 0.3, 0.2.
  // skeleton_terms has already ruled out lengths near zero, by which this divides.
  const double l = finger_length(a), l0 = finger_length(a0);
  for (int k = 0; k < 3; ++k) {
    if (out.rows()) {
      JacobianRow& r = out.row();
      for (int j = 0; j < 3; ++j) {
        // Quotient rule: with bones 50, 30, 20 the first share changes by 1/100 − 50/10000 = 0.005
        // per mm of its own bone and by −0.005 per mm of either other bone.
        r.emplace_back(b + 2 + static_cast<std::size_t>(j),
                       ((k == j ? 1 / l : 0) - a.bones[k] / (l * l)) * ws);
      }
    }
    out.push((a.bones[k] / l - a0.bones[k] / l0) * ws);
  }
}

/// The metacarpal's x and z over the finger's length against the starting model's.
void meta_share_terms(Sink& out, const FingerModel& a, const FingerModel& a0, std::size_t b,
                      double ws) {
  const double l = finger_length(a), l0 = finger_length(a0);
  const double comps[2] = {a.meta_pos.x(), a.meta_pos.z()};
  const double comps0[2] = {a0.meta_pos.x(), a0.meta_pos.z()};
  for (std::size_t k = 0; k < 2; ++k) {
    if (out.rows()) {
      JacobianRow& r = out.row();
      r.emplace_back(b + k, ws / l);
      // The bones act only through the length, so all three have the same derivative.
      for (std::size_t j = 0; j < 3; ++j) r.emplace_back(b + 2 + j, -comps[k] * ws / (l * l));
    }
    out.push((comps[k] / l - comps0[k] / l0) * ws);
  }
}

/// Each finger's share of the hand's summed length against the starting model's.
void finger_share_terms(Sink& out, const double (&lengths)[5], const double (&lengths0)[5],
                        double ws) {
  double s = 0, s0 = 0;
  for (int f = 0; f < 5; ++f) {
    s += lengths[f];
    s0 += lengths0[f];
  }
  // Written as a negated test so that a NaN sum also returns here, before any share is pushed.
  if (!(s > kMinLengthMm && s0 > kMinLengthMm)) return;
  for (std::size_t f = 0; f < 5; ++f) {
    if (out.rows()) {
      JacobianRow& r = out.row();
      for (std::size_t g = 0; g < 5; ++g) {
        for (std::size_t j = 0; j < 3; ++j) {
          // Every bone of the hand changes the sum, so a row has 15 entries; the bones of finger f
          // itself also raise the numerator.
          r.emplace_back(6 + 11 * g + 2 + j, ((f == g ? 1 / s : 0) - lengths[f] / (s * s)) * ws);
        }
      }
    }
    out.push((lengths[f] / s - lengths0[f] / s0) * ws);
  }
}

/// Skeleton proportions against the starting model.
void skeleton_terms(Sink& out, const HandModel& model, const HandModel& tmpl,
                    const CostWeights& w) {
  const double sigma = w.sigma_skeleton_ratio;
  // sigma_weight would turn σ = 0 into weight 0; here it gives 1/√1e-12 = 1e6, a very stiff hold.
  // An infinite σ gives 0, and the residuals are still pushed as zeros.
  const double ws = 1 / std::sqrt(sigma * sigma + kSigmaSquaredFloor);
  double lengths[5], lengths0[5];
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerModel& a = model.finger(f);
    const FingerModel& a0 = tmpl.finger(f);
    lengths[f] = finger_length(a);
    lengths0[f] = finger_length(a0);
    // Skips the terms that divide by this finger's length. The length is already stored, so it
    // still counts in finger_share_terms.
    if (lengths[f] < kMinLengthMm || lengths0[f] < kMinLengthMm) continue;
    const std::size_t b = 6 + 11 * f;
    bone_share_terms(out, a, a0, b, ws);
    if (w.enable_legacy_skeleton_meta_ratio) meta_share_terms(out, a, a0, b, ws);
  }
  finger_share_terms(out, lengths, lengths0, ws);
}

void global_terms(Sink& out, std::span<const double> x, const HandModel& model,
                  const HandModel& tmpl, const CostWeights& w) {
  coil_mount_terms(out, model, w);
  emf_base_terms(out, model, w);
  transmitter_terms(out, x, tmpl, w);
  skeleton_terms(out, model, tmpl, w);
}

}  // namespace

std::span<const std::size_t> flex_joints(std::size_t finger) {
  return finger == 0 ? std::span<const std::size_t>(kFlexThumb)
                     : std::span<const std::size_t>(kFlexFinger);
}

void evaluate_residuals(std::span<const double> x, const HandModel& tmpl,
                        const std::vector<CalibrationPose>& poses, const CostWeights& weights,
                        const JointLimitTable& limits, ResidualWorkspace& workspace) {
  // The spans cut from x below do not check their range. With 21 angles per pose, six poses need
  // 61 + 126 = 187 values; a longer vector passes and its tail is not read.
  if (x.size() < kThetaSize * poses.size() + 61) {
    ovix::base::crash("calibration vector too short for its poses");
  }
  // The flexion indices reach 4 for the thumb and 3 for the other fingers, hence at least 5 and 4
  // entries.
  if (limits.size() < 5 || limits[0].size() < 5) ovix::base::crash("joint limit table too small");
  for (std::size_t f = 1; f < 5; ++f) {
    if (limits[f].size() < 4) ovix::base::crash("joint limit table too small");
  }
  const HandModel model = HandModel::from_vec(x.first(61), tmpl);
  Sink out(workspace);
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const CalibrationPose& pose = poses[k];
    const std::size_t theta_col = 61 + 21 * k;
    const std::span<const double> theta = x.subspan(theta_col, 21);
    // Two chains of the same angles, built with opposite flags: the coil terms use fk_tx, the
    // pose-kind terms fk_w. Each later Jacobian call must repeat the flag of the chain it
    // receives.
    std::array<FingerFk, 5> fk_tx, fk_w;
    for (std::size_t f = 0; f < 5; ++f) {
      fk_tx[f] = finger_fk(model, f, finger_slice(theta, f), false);
      fk_w[f] = finger_fk(model, f, finger_slice(theta, f), true);
    }
    coil_terms(out, model, fk_tx, pose, theta_col, weights);
    if (pose.theta_ref) {
      const double w = sigma_weight(weights.sigma_theta_ref);
      for (std::size_t j = 0; j < 21; ++j) {
        if (out.rows()) out.row().emplace_back(theta_col + j, w);
        out.push((theta[j] - (*pose.theta_ref)[j]) * w);
      }
    }
    const double wh = sigma_weight(weights.sigma_hyperext);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j : flex_joints(f)) {
        const std::size_t at = theta_offset(f) + j;
        const double lower = limits[f][j].first;
        // Only a joint strictly below its limit adds a residual, so the length of the output
        // depends on x. A limit of −0.2 and an angle of −0.3 give −0.1 · wh.
        if (theta[at] < lower) {
          if (out.rows()) out.row().emplace_back(theta_col + at, wh);
          out.push((theta[at] - lower) * wh);
        }
      }
    }
    if (pose.name == "palmFlat") {
      const double wc = sigma_weight(weights.sigma_coplanar);
      const double wo = sigma_weight(weights.sigma_orientation);
      for (std::size_t f = 0; f < 5; ++f) {
        const PoseJacobian j = finger_pose_jacobian(model, fk_w[f], f, 4, 6 + 11 * f,
                                                    theta_col + theta_offset(f), true);
        if (out.rows()) {
          JacobianRow& r = out.row();
          for (const JacobianEntry& e : j.position) r.emplace_back(e.column, e.d.y() * wc);
        }
        out.push(j.frame_position.y() * wc);
        const Mat3& rm = j.frame_rotation;
        // Rounding can carry the entry slightly past ±1, where acos would return NaN.
        const double z = std::clamp(rm(2, 2), -1.0, 1.0);
        const double s = std::sqrt(std::max(1 - z * z, 0.0));
        // The derivative of acos divides by s, which vanishes when the frame's z axis is parallel
        // to Z; the row then stays empty while the residual is still pushed. For a tilt of 0.1
        // about x, rm(1, 2) is −s, so the angle grows by 1 per radian about x, times wo.
        if (out.rows() && s > 1e-12) {
          JacobianRow& r = out.row();
          for (const JacobianEntry& e : j.rotation) {
            r.emplace_back(e.column, -wo * (e.d.x() * rm(1, 2) - e.d.y() * rm(0, 2)) / s);
          }
        }
        out.push(std::acos(z) * wo);
      }
      mcp_x_zero(out, model, fk_w, theta_col, weights);
    } else if (pose.name == "tableTop") {
      const double w = sigma_weight(weights.sigma_tabletop_theta);
      for (std::size_t f = 1; f < 5; ++f) {
        const std::size_t o = theta_offset(f);
        for (std::size_t j = 0; j < 4; ++j) {
          if (out.rows()) out.row().emplace_back(theta_col + o + j, w);
          // Joint 0 is drawn to 90° and the other three to 0, which gives 16 residuals over the
          // four fingers.
          out.push((theta[o + j] - (j == 0 ? std::numbers::pi / 2 : 0.0)) * w);
        }
      }
      mcp_x_zero(out, model, fk_w, theta_col, weights);
    } else if (const std::size_t g = pinch_target(pose.name); g != 0) {
      const double w = sigma_weight(weights.sigma_contact);
      const PoseJacobian jt =
          finger_pose_jacobian(model, fk_w[0], 0, 4, 6, theta_col + theta_offset(0), true);
      const PoseJacobian jg =
          finger_pose_jacobian(model, fk_w[g], g, 4, 6 + 11 * g, theta_col + theta_offset(g), true);
      for (int i = 0; i < 3; ++i) {
        if (out.rows()) {
          JacobianRow& r = out.row();
          for (const JacobianEntry& e : jt.position) r.emplace_back(e.column, e.d[i] * w);
          for (const JacobianEntry& e : jg.position) r.emplace_back(e.column, -e.d[i] * w);
        }
        out.push((jt.frame_position[i] - jg.frame_position[i]) * w);
      }
    }
  }
  global_terms(out, x, model, tmpl, weights);
}

// Takes the 21 angles of one pose and uses the same joints and strict comparison as
// evaluate_residuals. For a positive finite sigma it equals the sum of squares of that pose's
// hyperextension residuals.
double hyperextension_cost(std::span<const double> theta, double sigma,
                           const JointLimitTable& limits) {
  const double k = 1 / (sigma * sigma);
  double cost = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j : flex_joints(f)) {
      const double v = theta[theta_offset(f) + j];
      const double lower = limits[f][j].first;
      if (v < lower) cost += k * (v - lower) * (v - lower);
    }
  }
  return cost;
}

}  // namespace ovix::korvel
