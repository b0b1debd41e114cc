// The EMF-IMU rotation identification of the IMU-mount calibration.

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <optional>

#include "sdk/algorithms/kf_calib/kf_calib.hpp"

namespace ovix::sdk::algorithms {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Both frames of a pair must reach this value; exactly 0.85 passes. The tests are written as !(x
// >= min) so that a NaN confidence also fails.
constexpr double kConfidenceMin = 0.85;

// Parallel arrays: index k names the same pair in a, b and w. Both vectors are unit length, so
// speed enters the fit through w alone. Anything appended must go to the three together, since
// size() reads w.
struct Pairs {
  std::vector<Vector3d> a, b;
  std::vector<double> w;
  std::size_t size() const { return w.size(); }
};

// Zero yields plus or minus one by its sign bit, never 0, so a determinant passed through here
// cannot flatten an axis. NaN is passed on.
double signum(double v) {
  if (std::isnan(v)) return v;
  return std::signbit(v) ? -1.0 : 1.0;
}

// The IMU samples with finite values in time order, and their debiased gyro (bias from the
// samples within `bias_window` s of the first).
struct ImuStream {
  std::vector<double> t;
  std::vector<Vector3d> gyro;
};
ImuStream debiased(std::span<const ImuSample> imu, double bias_window) {
  std::vector<ImuSample> s;
  for (const auto& x : imu) {
    // A NaN time would break the ordering the sort relies on, and one NaN rate would spoil the
    // bias and with it the whole stream.
    if (std::isfinite(x.t) && x.gyro.allFinite()) s.push_back(x);
  }
  std::stable_sort(s.begin(), s.end(), [](const auto& l, const auto& r) { return l.t < r.t; });
  ImuStream out;
  if (s.empty()) return out;
  Vector3d bias = Vector3d::Zero();
  std::size_t count = 0;
  for (const auto& x : s) {
    // The mean over this window is taken as the sensor's offset, so the recording has to begin at
    // rest: real motion here would be subtracted from all later samples too.
    if (x.t - s.front().t < bias_window) {
      bias += x.gyro;
      ++count;
    }
  }
  bias /= static_cast<double>(std::max<std::size_t>(count, 1));
  for (const auto& x : s) {
    out.t.push_back(x.t);
    out.gyro.push_back(x.gyro - bias);
  }
  return out;
}

// The frame spacing and IMU-count tests of a frame pair: the mean debiased IMU rate between
// the two frame times, or none.
std::optional<Vector3d> imu_rate_between(const ImuStream& imu, double t0, double t1) {
  const double dt = t1 - t0;
  // Written as a negated range so that a NaN spacing is refused along with repeated or backward
  // times. Frames 0.016 s apart pass; a gap of 0.1 s does not.
  if (!(dt > 0.004 && dt < 0.05)) return std::nullopt;
  // Binary search needs the time order made by debiased(). The span is half open, so a sample
  // exactly at t1 counts for the next pair, not for both.
  const auto i0 =
      static_cast<std::size_t>(std::lower_bound(imu.t.begin(), imu.t.end(), t0) - imu.t.begin());
  const auto i1 =
      static_cast<std::size_t>(std::lower_bound(imu.t.begin(), imu.t.end(), t1) - imu.t.begin());
  // At least two samples are needed: with i0 = 10 and i1 = 12, samples 10 and 11 are averaged.
  if (i1 < i0 + 2) return std::nullopt;
  Vector3d sum = Vector3d::Zero();
  for (std::size_t i = i0; i < i1; ++i) sum += imu.gyro[i];
  return sum / static_cast<double>(i1 - i0);
}

// The magnitude tests; the pair appended when they pass.
bool accept(const Vector3d& emf, const Vector3d& imu, Pairs& pairs) {
  const double e = emf.norm(), i = imu.norm();
  if (!std::isfinite(e) || !std::isfinite(i)) return false;
  // Below 0.8 rad/s the direction of a rate is too easily swamped by noise. This floor also keeps
  // the divisions below away from zero.
  if (e < 0.8 || i < 0.8) return false;
  // The tolerance is 12% of the faster rate, but at least 0.15, which governs below 1.25 rad/s.
  // Rates 2.0 and 1.8 pass (0.2 against 0.24); 2.0 and 1.7 do not.
  if (std::abs(e - i) > std::max(0.12 * std::max(e, i), 0.15)) return false;
  pairs.a.push_back(emf / e);
  pairs.b.push_back(imu / i);
  pairs.w.push_back(std::min(e, i));
  return true;
}

// Angles between a and the rotated b, in the order of fit.kept, so trimmed pairs are left out of
// the reported percentiles. The clamp matters because rounding can push the dot product of unit
// vectors past 1, where acos gives NaN.
std::vector<double> residuals_deg(const Pairs& p, const RotationFit& fit) {
  std::vector<double> out;
  for (std::size_t k : fit.kept) {
    out.push_back(std::acos(std::clamp(p.a[k].dot(fit.rotation * p.b[k]), -1.0, 1.0)) *
                  kCalibDegreesPerRadian);
  }
  return out;
}

Matrix3d rotation_of(const EmfRotationSample& s) {
  return quaternion_to_matrix(s.orientation[0], s.orientation[1], s.orientation[2],
                              s.orientation[3]);
}

bool finite(const EmfRotationSample& s) {
  return std::isfinite(s.t) && std::isfinite(s.confidence) &&
         std::all_of(s.orientation.begin(), s.orientation.end(),
                     [](double v) { return std::isfinite(v); });
}

}  // namespace

// With h the weighted sum of a * b^T, the result is the proper rotation that best carries the b
// vectors onto the a vectors. The singular values are returned too, because their ratios show how
// well the directions spread over several axes.
std::pair<Matrix3d, Vector3d> kabsch_rotation(const Matrix3d& h) {
  Eigen::JacobiSVD<Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // Eigen sorts the singular values in decreasing order, with the vectors reordered alike.
  const Matrix3d u = svd.matrixU(), v = svd.matrixV();
  // When u * v^T is a reflection, d is -1 and the third axis is flipped. That axis has the
  // smallest singular value, so the flip costs the least agreement.
  const double d = signum((u * v.transpose()).determinant());
  const Matrix3d r = u * Eigen::Vector3d(1, 1, d).asDiagonal() * v.transpose();
  return {r, svd.singularValues()};
}

// Fits four times and trims three times, dropping the pairs above the 75th percentile of residual
// after each of the first three fits. With distinct residuals about 42% survive, so 300 pairs end
// near 127. Ties at the percentile stay.
RotationFit robust_rotation_fit(std::span<const Vector3d> a, std::span<const double> w,
                                std::span<const Vector3d> b) {
  const std::size_t n = std::min({a.size(), w.size(), b.size()});
  RotationFit fit;
  for (std::size_t i = 0; i < n; ++i) fit.kept.push_back(i);
  for (int pass = 1;; ++pass) {
    Matrix3d h = Matrix3d::Zero();
    for (std::size_t i : fit.kept) h += w[i] * a[i] * b[i].transpose();
    std::tie(fit.rotation, fit.sigma) = kabsch_rotation(h);
    // Returning after the fit and before another trim keeps rotation and sigma matched to the
    // indices in kept.
    if (pass == 4) return fit;
    std::vector<double> res;
    for (std::size_t i : fit.kept)
      res.push_back(std::acos(std::clamp(a[i].dot(fit.rotation * b[i]), -1.0, 1.0)));
    const double p75 = percentile(res, 75);
    std::vector<std::size_t> kept;
    // res follows positions in fit.kept, not pair indices, hence the lookup through fit.kept[k].
    for (std::size_t k = 0; k < fit.kept.size(); ++k) {
      if (res[k] <= p75) kept.push_back(fit.kept[k]);
    }
    fit.kept = std::move(kept);
  }
}

Result<DirectRxMount, ImuMountError> solve_direct_rx(std::span<const EmfRotationSample> emf_in,
                                                     std::span<const ImuSample> imu_in) {
  std::vector<EmfRotationSample> emf;
  for (const auto& s : emf_in) {
    // Dropping a sample here makes its neighbours adjacent; the spacing test then decides whether
    // they may form a pair. Low confidence is handled later instead, so no pair bridges a doubtful
    // frame.
    if (finite(s)) emf.push_back(s);
  }
  if (emf.size() < 2) return fail(ImuMountError::empty_input("emf"));
  const ImuStream imu = debiased(imu_in, 2.0);
  if (imu.t.empty()) return fail(ImuMountError::empty_input("imu"));
  Pairs pairs;
  for (std::size_t k = 0; k + 1 < emf.size(); ++k) {
    if (!(emf[k].confidence >= kConfidenceMin) || !(emf[k + 1].confidence >= kConfidenceMin))
      continue;
    const auto rate = imu_rate_between(imu, emf[k].t, emf[k + 1].t);
    if (!rate) continue;
    const double dt = emf[k + 1].t - emf[k].t;
    // In R_k^T * R_k+1 a fixed rotation on the left of both orientations cancels, so the choice of
    // EMF reference frame does not affect the rate.
    const Vector3d w_emf =
        mount_rotation_log(rotation_of(emf[k]).transpose() * rotation_of(emf[k + 1])) / dt;
    accept(w_emf, *rate, pairs);
  }
  if (pairs.size() < 300) {
    return fail(ImuMountError::too_few_pairs(
        "direct R_rx_imu: not enough motion, low EMF confidence, or misaligned streams", 300,
        pairs.size()));
  }
  DirectRxMount out;
  RotationFit fit = robust_rotation_fit(pairs.a, pairs.w, pairs.b);
  out.sig21 = fit.sigma(1) / fit.sigma(0);
  // A small second singular value means the rates nearly share one axis, leaving the turn about it
  // poorly determined. Trimming may have removed the off-axis pairs, so the fit is redone on all
  // of them and the fallback is flagged.
  if (out.sig21 < 0.15) {
    Matrix3d h = Matrix3d::Zero();
    fit.kept.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      h += pairs.w[i] * pairs.a[i] * pairs.b[i].transpose();
      fit.kept.push_back(i);
    }
    std::tie(fit.rotation, fit.sigma) = kabsch_rotation(h);
    out.collapsed_fallback = true;
    out.sig21 = fit.sigma(1) / fit.sigma(0);
  }
  const auto res = residuals_deg(pairs, fit);
  out.r_rx_imu = fit.rotation;
  out.n = pairs.size();
  out.n_kept = fit.kept.size();
  out.res_p50_deg = percentile(res, 50);
  out.res_p90_deg = percentile(res, 90);
  return out;
}

Result<PalmPlantedMount, ImuMountError> solve_palm_planted(
    std::span<const std::vector<EmfRotationSample>> fingers, std::span<const ImuSample> palm) {
  if (fingers.empty() || fingers.front().size() < 2) return fail(ImuMountError::empty_input("emf"));
  const ImuStream imu = debiased(palm, 1.5);
  if (imu.t.empty()) return fail(ImuMountError::empty_input("palm imu"));
  const std::size_t frames = fingers.front().size();
  for (const auto& f : fingers) {
    if (f.size() != frames) {
      return fail(
          ImuMountError::message("per-finger EMF streams differ in length (must come from the same "
                                 "emf_poses frame sequence)"));
    }
  }
  PalmPlantedMount out;
  out.used_per_finger.assign(fingers.size(), 0);
  Pairs pairs;
  // The first finger's times serve all fingers, so index k must mean the same frame in each
  // stream.
  const auto& times = fingers.front();
  std::vector<double> frame_steps;
  for (std::size_t k = 0; k + 1 < frames; ++k) frame_steps.push_back(times[k + 1].t - times[k].t);
  for (std::size_t k = 0; k + 1 < frames; ++k) {
    const auto rate = imu_rate_between(imu, times[k].t, times[k + 1].t);
    if (!rate) continue;
    const double dt = times[k + 1].t - times[k].t;
    std::vector<std::pair<std::size_t, Vector3d>> seen;
    for (std::size_t f = 0; f < fingers.size(); ++f) {
      const auto& s0 = fingers[f][k];
      const auto& s1 = fingers[f][k + 1];
      if (!finite(s0) || !finite(s1) || !(s0.confidence >= kConfidenceMin) ||
          !(s1.confidence >= kConfidenceMin)) {
        continue;
      }
      // With the fingertips planted, the apparent finger rotation is the palm's own with the sign
      // reversed. In R1 * R0^T a fixed rotation on the right of both cancels, so how a sensor sits
      // on its finger drops out.
      const Vector3d w = -mount_rotation_log(rotation_of(s1) * rotation_of(s0).transpose()) / dt;
      if (w.allFinite()) seen.emplace_back(f, w);
    }
    // Too few fingers for a consensus; such frames are not counted in cons_rej.
    if (seen.size() < 2) continue;
    // One matching partner is enough to agree. For rates 1.0, 1.1 and 2.0 about one axis, the
    // first two match (0.1 against 0.165) and the third matches neither, so the mean is 1.05.
    std::vector<bool> agrees(seen.size(), false);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      for (std::size_t j = 0; j < seen.size(); ++j) {
        if (i == j) continue;
        const Vector3d& wf = seen[i].second;
        const Vector3d& wg = seen[j].second;
        const double nf = wf.norm(), ng = wg.norm();
        if (nf < 1e-9 || ng < 1e-9) continue;
        const double angle =
            std::acos(std::clamp(wf.dot(wg) / (nf * ng), -1.0, 1.0)) * kCalibDegreesPerRadian;
        if (angle < 10 && std::abs(nf - ng) < 0.15 * std::max(nf, ng)) agrees[i] = true;
      }
    }
    const auto agreeing = static_cast<std::size_t>(std::count(agrees.begin(), agrees.end(), true));
    if (agreeing < 2) {
      ++out.cons_rej;
      continue;
    }
    Vector3d mean = Vector3d::Zero();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (agrees[i]) mean += seen[i].second;
    }
    mean /= static_cast<double>(agreeing);
    if (!accept(mean, *rate, pairs)) continue;
    // Counted after accept(), so the tallies cover just the pairs that reach the fit.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (agrees[i]) ++out.used_per_finger[seen[i].first];
    }
  }
  if (pairs.size() < 300) {
    return fail(ImuMountError::too_few_pairs(
        "not enough motion, fingertips not planted, or low EMF confidence (consensus rejected " +
            std::to_string(out.cons_rej) + ")",
        300, pairs.size()));
  }
  const RotationFit fit = robust_rotation_fit(pairs.a, pairs.w, pairs.b);
  const auto res = residuals_deg(pairs, fit);
  out.sig21 = fit.sigma(1) / fit.sigma(0);
  // Unlike solve_direct_rx, there is no refit here: a poor spread of axes is an error.
  if (out.sig21 < 0.15) return fail(ImuMountError::axis_spread(out.sig21));
  out.sig31 = fit.sigma(2) / fit.sigma(0);
  out.b_palm_planted = fit.rotation;
  out.n_pairs = pairs.size();
  out.n_kept = fit.kept.size();
  out.res_p50_deg = percentile(res, 50);
  out.res_p90_deg = percentile(res, 90);
  double weight_sum = 0;
  for (double w : pairs.w) weight_sum += w;
  // Rate times typical frame step, summed over all accepted pairs, trimmed ones included: 300
  // pairs at 1 rad/s and 0.016 s make 4.8 rad, about 275 degrees.
  out.swept_deg = weight_sum * median(frame_steps) * kCalibDegreesPerRadian;
  return out;
}

}  // namespace ovix::sdk::algorithms
