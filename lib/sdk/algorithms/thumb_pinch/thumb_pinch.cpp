/*
 * Detects thumb-to-finger pinches live and solves the thumb IMU's mount rotation from a recording
 * of pinches. Both parts rest on nearest(), which measures the thumb tip against the other four
 * fingertips. The solver turns the recording into a series of gaps, picks windows with enough
 * pinching, rebuilds the thumb's orientation in each from an anchor frame, and then adjusts the
 * mount until the thumb tip computed from that orientation meets the touched fingertip. The result
 * is refused if it is not a rotation or if the gap grew.
 */
#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"

#include <fmt/format.h>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/sums.hpp"
#include "base/text/float.hpp"
#include "sdk/algorithms/kf_calib/kf_calib.hpp"

namespace ovix::sdk::algorithms {
namespace {

// Gaps are in millimetres. The release limit lies above the start limit so that jitter does not
// toggle a pinch: a gap of 30 neither starts one nor ends one.
constexpr double kStartGap = 25;
constexpr double kReleaseGap = 35;
constexpr double kConfidence = 0.85;
constexpr double kHold = 0.3;
constexpr double kWindowConfidence = 0.9;
constexpr std::size_t kWindowPinchFrames = 20;
constexpr double kDegrees = 57.29577951308232;

using ThumbC = Eigen::Matrix<double, 5, 3>;
using ThumbP = Eigen::Matrix<double, 3, 5>;

// a < b in the total order of doubles for the values met here (a NaN gap is never preferred).
bool less_total(double a, double b) {
  // With a NaN in b any real gap wins, so a detector whose finger 1 gives NaN can still move on to
  // finger 2.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Chains follow the order of kFingerNames, and the code below relies on slot 0 being the thumb.
// The first finger that fails to parse ends the whole call with its error.
Result<std::array<FingerChain, 5>, std::string> chains_of(std::string_view urdf) {
  std::array<FingerChain, 5> chains;
  for (std::size_t f = 0; f < 5; ++f) {
    auto c = FingerChain::from_urdf(urdf, kFingerNames[f]);
    if (!c) return fail(std::move(c.error()));
    chains[f] = std::move(*c);
  }
  return chains;
}

// Angles come in five slots per finger, but a chain reads only its movable_count first ones.
Vec3 tip_of(const FingerChain& chain, const std::array<double, 5>& q) {
  return tip_and_jacobian(chain, std::span<const double>(q.data(), chain.movable_count)).first;
}

// The finger is 1 to 4, as 0 is the thumb, and the gap is in millimetres.
struct Nearest {
  std::size_t finger;
  double gap;
  Vec3 tip;
};
// The solver starts from +∞ (finger 1 by default); the detector from finger 1's own gap.
Nearest nearest(const std::array<FingerChain, 5>& chains, const PinchAngles& q, bool detector) {
  const Vec3 thumb = tip_of(chains[0], q[0]);
  Nearest best{1, std::numeric_limits<double>::infinity(), Vec3::Zero()};
  for (std::size_t f = 1; f < 5; ++f) {
    const Vec3 tip = tip_of(chains[f], q[f]);
    const double gap = (thumb - tip).norm() * 1000;
    // The comparison is strict, so on a tie the lower finger stays. If the solver meets only NaN
    // gaps it keeps an infinite gap, which never counts as a pinch.
    if ((detector && f == 1) || less_total(gap, best.gap)) best = {f, gap, tip};
  }
  return best;
}

// The matrix form of the cross product: skew(v) * u equals v × u.
Mat3 skew(const Vec3& v) {
  Mat3 k;
  k << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return k;
}

// The cofactor inverse; for a zero determinant the SVD pseudo-inverse (singular values at or
// under 1e-9 dropped); the zero matrix if that is not finite either.
Mat3 inverse3(const Mat3& m) {
  const double det = m.determinant();
  if (det != 0 && std::isfinite(det)) return m.inverse();
  Eigen::JacobiSVD<Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Vec3 s = svd.singularValues();
  // Dropped directions get 0 instead of a huge factor, so singular values (2, 1, 0) become (0.5,
  // 1, 0) and a solve makes no step along the lost direction.
  for (int i = 0; i < 3; ++i) s(i) = s(i) > 1e-9 ? 1 / s(i) : 0;
  const Mat3 pinv = svd.matrixV() * s.asDiagonal() * svd.matrixU().transpose();
  return pinv.allFinite() ? pinv : Mat3::Zero();
}

// r, flagged and target run in parallel, one entry per frame from just after the anchor to the
// last pinch frame. Only flagged frames are scored.
struct Window {
  double start = 0;
  Vec3 theta0 = Vec3::Zero();
  std::vector<Mat3> r;
  std::vector<bool> flagged;
  std::vector<Vec3> target;
};

// Each scored frame adds three residuals in millimetres and, on request, three matching Jacobian
// rows. gap is the mean of the windows' medians.
struct Evaluation {
  std::vector<double> residuals;
  std::vector<Eigen::RowVector3d> jacobian;
  std::vector<std::pair<double, std::size_t>> medians;
  double gap = 0;
  double sum_squares() const {
    double s = 0;
    for (double r : residuals) s += r * r;
    return s;
  }
};

// Three parameters θ drive the thumb's five joints through c. The chain is held by reference and
// must outlive the problem.
struct Problem {
  const FingerChain& thumb;
  ThumbC c;
  Mat3 side;  // S · K

  Eigen::Matrix<double, 5, 1> joints(const Vec3& theta) const { return c * theta; }

  // The distal rotation at θ and its 3 × 3 Jacobian with respect to θ.
  std::pair<Mat3, Mat3> orientation(const Vec3& theta) const {
    const Eigen::Matrix<double, 5, 1> q = joints(theta);
    // The span points into q, so q has to be a named local that lives through the loop.
    const std::span<const double> qs(q.data(), 5);
    Mat3 j;
    Mat3 r;
    for (int i = 0; i < 3; ++i) {
      // Column i of c is how fast the joints move per unit of θ(i), so the angular rate that comes
      // back is column i of the Jacobian.
      const Eigen::Matrix<double, 5, 1> rates = c.col(i);
      auto [ri, w] = distal_kinematics(thumb, qs, std::span<const double>(rates.data(), 5));
      r = ri;
      j.col(i) = w;
    }
    return {r, j};
  }

  Evaluation evaluate(const Mat3& x, const std::vector<Window>& windows, bool with_jacobian) const {
    Evaluation e;
    const Mat3 mount = side * x;
    double median_sum = 0;
    for (const Window& w : windows) {
      // θ carries over from frame to frame, so each solve starts close to its answer. That is why
      // unscored frames are solved too: skipping them would leave a jump for the next one.
      Vec3 theta = w.theta0;
      std::vector<double> gaps;
      for (std::size_t k = 0; k < w.r.size(); ++k) {
        const Mat3 target = w.r[k] * mount.transpose();
        for (int it = 0; it < 8; ++it) {
          auto [r, j] = orientation(theta);
          // The remaining error as a rotation vector. Newton steps shrink it until it is under
          // 1e-10 rad or eight steps are used.
          const Vec3 err = rotation_log(target.transpose() * r);
          const double phi = err.norm();
          if (phi < 1e-10) break;
          // The second-order factor of the inverse right Jacobian of the rotation log, about
          // 0.0847 at φ = 1. The formula divides by φ² and sin φ, so tiny angles use 0, where the
          // term it multiplies is negligible anyway.
          const double cc =
              phi < 1e-6 ? 0.0 : 1 / (phi * phi) - (1 + std::cos(phi)) / (2 * phi * std::sin(phi));
          const Mat3 ex = skew(err);
          const Mat3 d = Mat3::Identity() + ex / 2 + cc * ex * ex;
          theta -= inverse3(d * j) * err;
        }
        if (!w.flagged[k]) continue;
        const Eigen::Matrix<double, 5, 1> q = joints(theta);
        auto [p, jp] = tip_and_jacobian(thumb, std::span<const double>(q.data(), 5));
        const Vec3 res = (p - w.target[k]) * 1000;
        for (int i = 0; i < 3; ++i) e.residuals.push_back(res(i));
        gaps.push_back(res.norm());
        if (with_jacobian) {
          auto [r, j] = orientation(theta);
          // How θ must change to keep matching the orientation when the mount is turned by a small
          // rotation applied on its left. solve_mount applies its step on the same side, and the
          // two must stay in step.
          const Mat3 sens = -inverse3(j) * (x * w.r[k].transpose() * r).transpose();
          const Eigen::Matrix3d rows = 1000 * (jp * c) * sens;
          for (int i = 0; i < 3; ++i) e.jacobian.push_back(rows.row(i));
        }
      }
      // A window ends at its last pinch frame, so at least one gap is present here.
      const double med = median(gaps);
      e.medians.emplace_back(med, gaps.size());
      // Averaging medians gives each window the same say, however many pinch frames it has, and
      // keeps single bad frames from dominating.
      median_sum += med;
    }
    e.gap = median_sum / static_cast<double>(std::max<std::size_t>(windows.size(), 1));
    return e;
  }
};

}  // namespace

Result<PinchDetector, std::string> PinchDetector::create(std::string_view urdf) {
  auto chains = chains_of(urdf);
  if (!chains) return fail(std::move(chains.error()));
  return PinchDetector(std::move(*chains));
}

// Fast motion cancels only a pinch still being held. One already counted keeps waiting for its
// release.
void PinchDetector::on_imu(const Vec3& rate) {
  if (state_ == 0 && rate.norm() >= 0.3) state_ = 2;
}

// State 0 is a pinch being held, 1 one already counted and waiting for release, and 2 idle. The
// result is true with the finger as 0 to 3 in the one call that completes a hold, and otherwise
// false with the state. With calls at 2.0, 2.2 and 2.4 s on one steady pinch, the last one counts
// it.
std::pair<bool, unsigned> PinchDetector::update(double time, double confidence,
                                                const PinchAngles& angles) {
  const Nearest n = nearest(chains_, angles, true);
  if (state_ == 0) {
    // Low confidence, an opened gap or a different nearest finger each end the hold.
    if (confidence < kConfidence || n.gap > kReleaseGap || n.finger != held_) state_ = 2;
  } else if (state_ == 1) {
    // Confidence plays no part here, so a tracking dropout cannot make one long pinch count twice.
    if (n.gap > kReleaseGap) state_ = 2;
  }
  // A hold dropped just above can restart in the same call. If the nearest finger changes from 1
  // to 2 at a gap of 20, the timer begins again for finger 2.
  if (confidence >= kConfidence && n.gap < kStartGap && state_ == 2) {
    held_ = static_cast<unsigned>(n.finger);
    start_ = time;
    state_ = 0;
  } else if (state_ != 0) {
    return {false, state_};
  }
  if (time - start_ >= kHold) {
    state_ = 1;
    ++counts_[held_ - 1];
    return {true, held_ - 1};
  }
  return {false, state_};
}

namespace {

// The EMF/QP frames of a run, their times from the first, and the nearest finger to the thumb
// at each.
struct PinchSeries {
  // qp, rel and near share the index m, which counts EmfQp frames and not positions in the
  // recording. Go through qp[m] to reach the frame itself.
  std::vector<std::size_t> qp;  // indices of the EmfQp frames
  std::vector<double> rel;
  std::vector<Nearest> near;
  double duration = 0;
  double pinch_frac = 0;

  std::size_t size() const { return qp.size(); }
  bool is_pinch(std::size_t m) const { return near[m].gap < kStartGap; }
  // Whether frame m falls in the pinch part of the window that starts at t.
  bool pinch_in_window(std::size_t m, double t) const {
    return rel[m] >= t + 0.3 && rel[m] <= t + 3.0 && is_pinch(m);
  }
  std::size_t count_before(double t) const {
    // The count is also the index of the first frame at or after t. The binary search needs frame
    // times in ascending order.
    return static_cast<std::size_t>(std::lower_bound(rel.begin(), rel.end(), t) - rel.begin());
  }
};

Result<PinchSeries, std::string> pinch_series(const std::array<FingerChain, 5>& chains,
                                              std::span<const PinchFrame> frames) {
  PinchSeries s;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].kind == PinchFrame::Kind::EmfQp) s.qp.push_back(i);
  }
  const std::size_t n = s.qp.size();
  // The minimum also guarantees the first and last entries read below.
  if (n < 100) return fail(fmt::format("too few EMF/QP frames ({})", n));
  s.rel.resize(n);
  for (std::size_t m = 0; m < n; ++m) s.rel[m] = frames[s.qp[m]].time - frames[s.qp[0]].time;
  s.duration = s.rel.back();
  s.near.resize(n);
  std::size_t pinch_count = 0;
  for (std::size_t m = 0; m < n; ++m) {
    s.near[m] = nearest(chains, frames[s.qp[m]].angles, false);
    pinch_count += s.near[m].gap < kStartGap ? 1 : 0;
  }
  s.pinch_frac = static_cast<double>(pinch_count) / static_cast<double>(n);
  return s;
}

// The window starts, every 1.5 s from 0.5 s, with enough pinch frames in their first 3 s and a
// confident frame at their start.
std::vector<double> window_starts(const PinchSeries& s, std::span<const PinchFrame> frames) {
  const std::size_t n = s.size();
  std::vector<double> starts;
  // For a recording of 6 s the starts tried are 0.5, 2.0 and 3.5, as 5.0 is no longer under 6 - 1.
  // Windows may overlap, since each looks 3 s ahead.
  for (int k = 0;; ++k) {
    const double t = 0.5 + 1.5 * k;
    if (!(t < s.duration - 1.0)) break;
    const std::size_t v = s.count_before(t);
    std::size_t pinches = 0;
    for (std::size_t m = 0; m < n; ++m) pinches += s.pinch_in_window(m, t);
    if (pinches >= kWindowPinchFrames &&
        frames[s.qp[std::min(v, n - 1)]].confidence >= kWindowConfidence) {
      starts.push_back(t);
    }
  }
  return starts;
}

// The thumb's orientation relative to the palm at each EMF/QP frame, from the filter run over
// the whole recording with the EMF trusted only before `t`; the IMUs are taken at 5 of every 8
// samples.
std::vector<Mat3> relative_orientations(const ThumbPinchInput& in, const FingerChain& thumb,
                                        const PinchSeries& s, double t) {
  // The filter is run afresh for each window, because the point where EMF confidence drops to 0
  // depends on t.
  JointKf kf(in.dt, true);
  kf.set_chain(thumb);
  kf.set_r_rx_imu(in.r_rx_imu);
  if (in.b_palm_planted) kf.set_b_palm_planted(*in.b_palm_planted);
  double thumb_acc = 0, palm_acc = 0;
  std::vector<Mat3> q_of(s.size());
  std::size_t m = 0;
  for (const PinchFrame& f : in.frames) {
    switch (f.kind) {
      case PinchFrame::Kind::ThumbImu:
        // The factor 5/8 is exact in binary, so the sum does not drift: from 0, samples 2, 4, 5, 7
        // and 8 of every eight reach 1 and step the filter. The palm has its own sum because its
        // samples arrive separately.
        thumb_acc += 0.625;
        if (thumb_acc >= 1.0) {
          thumb_acc -= 1.0;
          kf.step_finger_imu(f.accel, f.gyro);
        }
        break;
      case PinchFrame::Kind::PalmImu:
        palm_acc += 0.625;
        if (palm_acc >= 1.0) {
          palm_acc -= 1.0;
          kf.step_palm_imu(f.accel, f.gyro);
        }
        break;
      case PinchFrame::Kind::EmfQp:
        // A frame exactly at t already gets confidence 0. m advances once per EmfQp frame, which
        // keeps q_of aligned with the series.
        kf.update_emf(f.quaternion, s.rel[m] < t ? f.confidence : 0.0);
        q_of[m] = kf.relative_orientation();
        ++m;
        break;
    }
  }
  return q_of;
}

// The window that starts at `t`: its anchor is the last confident frame before it, its targets
// the pinch frames after; none without either.
std::optional<Window> pinch_window(const ThumbPinchInput& in, const FingerChain& thumb,
                                   const ThumbP& p, const PinchSeries& s, double t,
                                   const Mat3& r_rx) {
  const std::size_t n = s.size();
  const std::size_t v = s.count_before(t);
  std::optional<std::size_t> anchor;
  // Counts down from v - 1 to 0 without wrapping the unsigned index, and does nothing when no
  // frame precedes t.
  for (std::size_t m = v; m-- > 0;) {
    if (in.frames[s.qp[m]].confidence >= kConfidence) {
      anchor = m;
      break;
    }
  }
  if (!anchor) return std::nullopt;
  std::vector<bool> flagged(n, false);
  std::optional<std::size_t> last;
  for (std::size_t m = v; m < n; ++m) {
    if (s.pinch_in_window(m, t)) {
      flagged[m] = true;
      last = m;
    }
  }
  if (!last) return std::nullopt;

  // The filter pass over the whole recording comes after both early returns, so rejected windows
  // do not pay for it.
  const std::vector<Mat3> q_of = relative_orientations(in, thumb, s, t);
  const std::size_t a = *anchor;
  const PinchFrame& af = in.frames[s.qp[a]];
  // tx is dereferenced without a check here, as solve_thumb_pinch has already refused a model
  // without it.
  const Mat3 anchor_rot = thumb.tx->rotation * xyzw_rotation(af.quaternion) * r_rx;
  Window w;
  w.start = t;
  for (std::size_t k = a + 1; k <= *last; ++k) {
    // Only the filter's rotation since the anchor is used, so a constant offset on the left of its
    // orientations cancels out. At k = a the product would be anchor_rot itself.
    w.r.push_back(anchor_rot * q_of[a].transpose() * q_of[k]);
    w.flagged.push_back(flagged[k]);
    w.target.push_back(s.near[k].tip);
  }
  Eigen::Matrix<double, 5, 1> q0;
  for (int j = 0; j < 5; ++j) q0(j) = af.angles[0][static_cast<std::size_t>(j)];
  // The anchor's five joint angles are reduced to the three parameters, as the first guess for the
  // orientation solve.
  w.theta0 = p * q0;
  return w;
}

// The mount that minimises the pinch gaps, by damped Gauss-Newton steps on the rotation from
// `start` (at most 30, until a step is under 0.05 degrees).
Mat3 solve_mount(const Problem& problem, const std::vector<Window>& windows, const Mat3& start,
                 Evaluation current, unsigned& iterations) {
  constexpr double kStepStopRad = 8.726646259971648e-4;
  Mat3 x = start;
  double loss = current.sum_squares();
  double lambda = 0.01;
  for (int it = 0; it < 30; ++it) {
    // Rejected steps count as well, both here and towards the limit of 30.
    ++iterations;
    Mat3 h = Mat3::Zero();
    Vec3 grad = Vec3::Zero();
    const std::size_t rows = std::min(current.jacobian.size(), current.residuals.size());
    for (std::size_t i = 0; i < rows; ++i) {
      h += current.jacobian[i].transpose() * current.jacobian[i];
      grad += current.jacobian[i].transpose() * current.residuals[i];
    }
    Mat3 damped = h;
    // Damping scales with each diagonal entry, so it suits axes of different sensitivity. The
    // added 1e-9 keeps the matrix invertible when an axis has no effect at all.
    for (int i = 0; i < 3; ++i) damped(i, i) += lambda * h(i, i) + 1e-9;
    const Vec3 delta = -inverse3(damped) * grad;
    const Mat3 trial = rotation_exp(delta) * x;
    Evaluation next = problem.evaluate(trial, windows, true);
    const double s = next.sum_squares();
    // Written as a negation so that a NaN loss is rejected too. x and its Jacobian then stay as
    // they are, and the next round tries a shorter step with ten times the damping.
    if (!(s < loss)) {
      lambda *= 10;
      if (lambda > 1e8) break;
      continue;
    }
    x = trial;
    loss = s;
    current = std::move(next);
    // Tested after the step is taken, so the final small improvement is kept.
    if (delta.norm() < kStepStopRad) break;
    lambda *= 0.3;
  }
  return x;
}

// Why a solved mount is refused: not a finite rotation, or gaps that are not finite or got worse.
std::optional<std::string> refused_solution(const Mat3& x, const Evaluation& first,
                                            const Evaluation& best) {
  if (!x.allFinite()) return std::string("solved thumb mount is not finite");
  // The first test alone would let a reflection through, which the determinant rules out.
  const double e = (x.transpose() * x - Mat3::Identity()).norm();
  if (e > 1e-6 || std::abs(x.determinant() - 1) > 1e-6) {
    return fmt::format("solved thumb mount is not a rotation (|RᵀR−I| {})",
                       base::text::exponent(e, 1));
  }
  if (!std::isfinite(first.gap) || !std::isfinite(best.gap)) {
    return fmt::format("pinch gap not finite (init {}, best {})", base::text::plain(first.gap),
                       base::text::plain(best.gap));
  }
  // An equal gap passes, so a start that could not be improved is returned unchanged. The loss
  // being minimised is a sum of squares, so a lower loss does not by itself mean a lower median
  // gap.
  if (best.gap > first.gap) {
    return fmt::format(
        "pinch gap got worse ({:.1f} → {:.1f} mm); redo the pinch step with steadier pinches",
        first.gap, best.gap);
  }
  return std::nullopt;
}

}  // namespace

Result<ThumbPinchResult, std::string> solve_thumb_pinch(const ThumbPinchInput& in) {
  auto chains = chains_of(in.hand_model);
  if (!chains) return fail(std::move(chains.error()));
  const FingerChain& thumb = (*chains)[0];
  if (!thumb.tx) return fail(std::string("hand model has no emf_tx_base_fixed joint"));
  // This filter never sees a sample. It only supplies the joint coupling and the projection.
  const JointKf coupling(in.dt, true);
  Problem problem{thumb, coupling.coupling(), dh_mount_of(Mat3::Identity(), in.is_right)};
  const ThumbP p = coupling.projection();

  auto series = pinch_series(*chains, in.frames);
  if (!series) return fail(std::move(series.error()));
  const PinchSeries& s = *series;
  const std::vector<double> starts = window_starts(s, in.frames);
  if (starts.empty()) {
    return fail(fmt::format(
        "no usable pinch window (need thumb EMF conf ≥ {} and ≥ {} pinch frames within "
        "3 s; pinch frames {:.0f}% of {:.1f} s)",
        base::text::plain(kWindowConfidence), kWindowPinchFrames, 100 * s.pinch_frac, s.duration));
  }

  const Mat3 r_rx = row_major_matrix(in.r_rx_imu);
  std::vector<Window> windows;
  for (double t : starts) {
    // A start without a confident frame before it, or without a pinch after it, is left out and
    // the others still count.
    if (auto w = pinch_window(in, thumb, p, s, t, r_rx)) windows.push_back(std::move(*w));
  }
  if (windows.empty()) return fail(std::string("no pinch window with a clean anchor frame"));

  const Mat3 start = row_major_matrix(in.r_dh_imu);
  // The Jacobian is requested because solve_mount takes its first step from this evaluation. The
  // final one needs only the gaps.
  const Evaluation first = problem.evaluate(start, windows, true);
  unsigned iterations = 0;
  const Mat3 x = solve_mount(problem, windows, start, first, iterations);
  const Evaluation best = problem.evaluate(x, windows, false);
  if (auto refused = refused_solution(x, first, best)) return fail(std::move(*refused));

  ThumbPinchResult out;
  out.r_dh_imu = x;
  // The angle between the starting mount and the solved one.
  out.delta_deg = rotation_log(x * start.transpose()).norm() * kDegrees;
  out.init_mm = first.gap;
  out.best_mm = best.gap;
  out.iterations = iterations;
  out.duration_s = s.duration;
  out.pinch_frac = s.pinch_frac;
  // Medians were added in window order, so index k refers to the same window in first and best.
  for (std::size_t k = 0; k < windows.size(); ++k) {
    out.windows.push_back({windows[k].start, static_cast<std::uint64_t>(first.medians[k].second),
                           first.medians[k].first, best.medians[k].first});
  }
  return out;
}

}  // namespace ovix::sdk::algorithms
