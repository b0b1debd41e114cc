/*
 * Turns one finger's IMU recording into the rotation from sensor to bone frame, with figures on
 * how the sweeps went. The stream is first cut into rests and motion phases, after the gyro bias
 * is estimated from slow samples. The flexion axis is fitted to one phase, and the abduction axis
 * to the later one once the flexion is taken out. Each sweep's first direction gives its axis a
 * sign, and gravity may then turn the result by 180 degrees. The steps share one
 * MotionSegmentation whose indices point into the filtered samples, and the flexion axis needs its
 * sign before the abduction steps are built.
 */
#include "sdk/algorithms/kf_calib/kf_calib.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/log/log.hpp"
#include "base/sums.hpp"

namespace ovix::sdk::algorithms {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// In rad/s, about 34 degrees per second. Rest ends at 0.12, so speeds between the two count
// neither as rest nor as sweep motion.
constexpr double kPhaseSpeed = 0.6;
// The shortest run of resting samples that becomes a rest segment and so separates two phases. The
// phase-count error quotes it.
constexpr double kRestSeconds = 1.2;
// The angle a sweep must pass for its first direction to count: 12 degrees for the flexion,
// 6 for the abduction (radians).
constexpr double kFlexionOnsetRad = 0.20943951023931956;
constexpr double kAbductionOnsetRad = 0.10471975511965978;
// Abduction samples whose flexion angle strays further from the rest between the sweeps are
// dropped (degrees); at least this many must remain.
constexpr double kMaxStrayDeg = 15;
constexpr std::size_t kMinAbductionPairs = 50;
// Abduction steps shorter than this share of their median (and than the floor) are dropped.
constexpr double kStepShareOfMedian = 0.25;
constexpr double kMinStep = 1e-6;
// A shorter abduction axis left once the flexion axis is taken out counts as parallel to it.
constexpr double kMinAxisNorm = 1e-6;
// The shortest leading rest that anchors gravity (seconds), the share of it averaged, and the
// fewest samples averaged.
constexpr double kMinLeadingRestSeconds = 1.0;
// For a leading rest of 400 samples these shares average samples 80 to 319, which leaves out the
// settling at the start and the onset of motion at the end.
constexpr double kGravityWindowStart = 0.2;
constexpr double kGravityWindowEnd = 0.8;
constexpr std::size_t kMinGravitySamples = 5;
// |grav_y| at or under this cannot arbitrate the orientation.
constexpr double kWeakGravity = 0.5;

// Works on a copy, so the caller's series keeps its time order. The values must hold no NaN, which
// would break the ordering std::sort relies on.
std::vector<double> sorted(std::span<const double> values) {
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  return v;
}

bool finite(const ImuSample& s) {
  return std::isfinite(s.t) && s.gyro.allFinite() && s.accel.allFinite();
}

// The weighted sweep of a range of speeds in degrees, and whether some speed exceeded 0.6.
std::pair<double, bool> sweep_of(std::span<const double> speed, double dt) {
  const bool moved =
      std::any_of(speed.begin(), speed.end(), [](double s) { return s > kPhaseSpeed; });
  return {base::weighted_sum_above(speed, kPhaseSpeed, dt) * kCalibDegreesPerRadian, moved};
}

// Times relative to the first sample, and the angular velocities.
struct GyroStream {
  std::vector<double> t;
  std::vector<Vector3d> gyro;
};

// The solve and the progress summary both enter segment_motion through this. The first time is
// read inside the loop, so an empty input gives an empty stream.
GyroStream gyro_stream(std::span<const ImuSample> samples) {
  GyroStream out;
  for (const auto& s : samples) {
    out.t.push_back(s.t - samples.front().t);
    out.gyro.push_back(s.gyro);
  }
  return out;
}

// Rebuilds the corrected gyro, the speeds and the rest mask from the raw gyro and the current
// `m.gyro_bias`. It starts from raw data each time, so it can run again after the bias changes
// without subtracting twice. `m.dt` must already be set and above 0.
void unbias(MotionSegmentation& m, std::span<const Vector3d> gyro) {
  m.gyro_unbiased.resize(gyro.size());
  m.speed.resize(gyro.size());
  for (std::size_t i = 0; i < gyro.size(); ++i) {
    m.gyro_unbiased[i] = gyro[i] - m.gyro_bias;
    m.speed[i] = m.gyro_unbiased[i].norm();
  }
  // A quarter of a second in samples, about 50 at 5 ms steps. A step longer than 0.25 s would give
  // 0, which moving_average cannot take, hence the minimum of 1.
  const auto w = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(0.25 / m.dt)));
  // Smoothing keeps a single noisy sample from splitting a rest in two. Near the ends of the
  // stream the window is partly empty but still divided by its full width, so speeds there read
  // lower.
  m.rest_mask = rest_mask(moving_average(m.speed, w));
}

}  // namespace

std::string ImuMountError::display() const {
  switch (kind) {
    case Kind::Message:
      return fmt::format("identification failed: {}", text);
    case Kind::TooFewPairs:
      return fmt::format("identification failed: only {} valid sample pairs (need {}): {}", got,
                         need, text);
    case Kind::AxisSpread:
      return fmt::format(
          "identification failed: axis spread sigma2/sigma1={:.2f} (< 0.15), single-axis blind "
          "spot; add pitch, roll "
          "and twist motion",
          ratio);
    case Kind::EmptyInput:
      return fmt::format("failed: empty input stream: {}", text);
  }
  return text;
}

double median(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  const auto v = sorted(values);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// For {1, 2, 3, 10} and p = 75 the position is 2.25, so the result lies a quarter of the way from
// 3 to 10, at 4.75.
double percentile(std::span<const double> values, double p) {
  if (values.empty()) return std::nan("");
  const auto v = sorted(values);
  const std::size_t n = v.size();
  const double x = p * static_cast<double>(n - 1) / 100;
  // The floor at 0 comes before the cast because converting a negative double to an unsigned type
  // is undefined. The cap at n - 1 keeps p = 100 on the last value.
  const auto k = std::min(static_cast<std::size_t>(std::max(0.0, std::floor(x))), n - 1);
  return v[k] + (v[std::min(k + 1, n - 1)] - v[k]) * (x - static_cast<double>(k));
}

// Prefix sums make the cost independent of `w`, which must be at least 1 since w - 1 is unsigned.
// With w = 3 and {3, 3, 3, 3} the first window holds two values, so it gives 6 / 3 = 2.
std::vector<double> moving_average(std::span<const double> values, std::size_t w) {
  const std::size_t n = values.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
  std::vector<double> out(n, 0.0);
  const std::size_t half = (w - 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = i + half;
    const std::size_t hi = std::min(n - 1, j);
    // Compares before subtracting, as j + 1 - w would wrap around for windows that begin before
    // the series.
    const std::size_t lo = j + 1 >= w ? j + 1 - w : 0;
    out[i] = lo <= hi ? (prefix[hi + 1] - prefix[lo]) / static_cast<double>(w) : 0.0;
  }
  return out;
}

// Settles which way a sweep went first. An empty series gives 0, so callers must check for that
// before they index with the result.
std::size_t first_significant(std::span<const double> series, double threshold) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (std::abs(series[i]) > threshold) return i;
    // The strict comparison keeps the earliest index when two magnitudes are equal.
    if (std::abs(series[i]) > std::abs(series[best])) best = i;
  }
  return best;
}

Matrix3d axis_angle_matrix(const Vector3d& axis, double angle) {
  const Vector3d a = axis.normalized();
  Matrix3d k;
  // The cross-product matrix of `a`: k * v equals a × v, which is what the Rodrigues sum below is
  // built from.
  k << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
  return Matrix3d::Identity() + std::sin(angle) * k + (1 - std::cos(angle)) * k * k;
}

Vector3d mount_rotation_log(const Matrix3d& r) {
  // Rounding can push the cosine slightly outside [-1, 1], where acos would return NaN.
  const double angle = std::acos(std::clamp((r.trace() - 1) / 2, -1.0, 1.0));
  // The antisymmetric part, equal to 2 sin(angle) times the unit axis. For a turn of 0.4 its
  // length is about 0.779, and the last line scales that back to 0.4.
  const Vector3d v(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  // Near zero the factor angle / (2 sin(angle)) tends to one half, and computing it directly would
  // end in 0 / 0.
  if (angle < 1e-9) return v * 0.5;
  return v * angle / (2 * std::sin(angle));
}

Matrix3d quaternion_to_matrix(double x, double y, double z, double w) {
  // Eigen's constructor takes w first, unlike the argument order of this function.
  return Eigen::Quaterniond(w, x, y, z).normalized().toRotationMatrix();
}

std::vector<double> minus_reference(std::span<const double> values, double reference) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(v - reference);
  return out;
}

std::vector<bool> rest_mask(std::span<const double> speeds) {
  std::vector<bool> out;
  out.reserve(speeds.size());
  for (double s : speeds) out.push_back(s < 0.12);
  return out;
}

// Works in stages that build on each other: the time step, a rough gyro bias, a refined bias from
// the rests that the rough one reveals, the rest segments, and finally the phases cut between the
// middles of those segments.
Result<MotionSegmentation, ImuMountError> segment_motion(std::span<const double> t,
                                                         std::span<const Vector3d> gyro) {
  const std::size_t n = std::min(t.size(), gyro.size());
  MotionSegmentation m;
  std::vector<double> steps;
  for (std::size_t i = 0; i + 1 < n; ++i) steps.push_back(t[i + 1] - t[i]);
  // The median ignores a few gaps, such as those left by dropped samples. Later integrals use this
  // one step for each sample, not the actual time differences.
  m.dt = median(steps);
  // Written as a negation so that the NaN median of fewer than two samples fails here too.
  if (!(m.dt > 0)) return fail(ImuMountError::message("IMU sample times do not increase"));
  gyro = gyro.first(n);

  Vector3d sum = Vector3d::Zero();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The first guess averages the samples of the first two seconds that turn slower than 0.5
    // rad/s, a bound loose enough for a gyro with some bias.
    if (t[i] - t[0] < 2.0 && gyro[i].norm() < 0.5) {
      sum += gyro[i];
      ++count;
    }
  }
  // With 20 slow samples or fewer, the guess comes from the slowest fifth of the whole stream
  // instead.
  if (count <= 20) {
    std::vector<double> norms;
    for (const auto& g : gyro) norms.push_back(g.norm());
    const double p20 = percentile(norms, 20);
    sum.setZero();
    count = 0;
    for (const auto& g : gyro) {
      if (g.norm() < p20) {
        sum += g;
        ++count;
      }
    }
    // If the norms are all equal, none lies below the percentile. The count of 1 then avoids a
    // division by zero and leaves the bias at zero.
    count = std::max<std::size_t>(count, 1);
  }
  m.gyro_bias = sum / static_cast<double>(count);
  unbias(m, gyro);
  const auto rest_count =
      static_cast<std::size_t>(std::count(m.rest_mask.begin(), m.rest_mask.end(), true));
  // What remains on average over the resting samples is the error of the first guess, so it is
  // added to the bias. With 50 resting samples or fewer, the first guess stands.
  if (rest_count > 50) {
    Vector3d mean = Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      if (m.rest_mask[i]) mean += m.gyro_unbiased[i];
    }
    m.gyro_bias += mean / static_cast<double>(rest_count);
    // The speeds and the mask still reflect the old bias, and the segments below are read from
    // them.
    unbias(m, gyro);
  }

  // Walks the runs of resting samples as half-open ranges. At 5 ms steps a run needs about 240
  // samples to be kept.
  for (std::size_t i = 0; i < n;) {
    if (!m.rest_mask[i]) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n && m.rest_mask[e]) ++e;
    if (static_cast<double>(e - i) * m.dt >= kRestSeconds) m.rest_segments.emplace_back(i, e);
    i = e;
  }
  if (m.rest_segments.empty()) {
    // Keeps the list from being empty: gravity_direction reads its front, and the phase error
    // prints its entries.
    m.rest_segments.emplace_back(0, 1);
  } else if (static_cast<double>(m.rest_segments.front().first) * m.dt > 0.5) {
    // When the first rest starts later than 0.5 s, the stretch before it becomes the front entry,
    // so the list begins at sample 0.
    m.rest_segments.insert(m.rest_segments.begin(), {0, m.rest_segments.front().first});
  }

  // Cutting in the middle of each rest gives a phase its sweep plus half a rest on either side.
  // Rests [0, 400) and [800, 1200) in 1600 samples give the cuts 0, 200, 1000 and 1600, so a sweep
  // between the rests lies within [200, 1000).
  std::vector<std::size_t> bounds{0};
  for (const auto& [s, e] : m.rest_segments) bounds.push_back((s + e) / 2);
  bounds.push_back(n);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::size_t a = bounds[k], b = bounds[k + 1];
    // The placeholder segment (0, 1) has its middle at 0, which makes the first range empty.
    if (b <= a) continue;
    const auto [sweep, moved] = sweep_of(std::span<const double>(m.speed).subspan(a, b - a), m.dt);
    // Both tests must pass: some speed above 0.6 rad/s and a sweep of at least 30 degrees. Ranges
    // that hold just rest or a small twitch are left out.
    if (moved && sweep >= 30) m.phases.push_back({a, b, sweep});
  }
  return m;
}

// Reports on a recording by the same segmentation as the solve. Times that do not increase give
// the default figures, not an error.
MotionProgress summarize_motion(std::span<const ImuSample> samples) {
  MotionProgress p;
  if (samples.size() <= 1) return p;
  const GyroStream stream = gyro_stream(samples);
  auto m = segment_motion(stream.t, stream.gyro);
  if (!m) return p;
  for (const auto& ph : m->phases) p.phase_sweeps_deg.push_back(ph.sweep_deg);
  p.phase_count = m->phases.size();
  // Taken over the whole stream, so motion too small to form a phase counts as well.
  p.swept_deg = std::max(0.0, sweep_of(m->speed, m->dt).first);
  std::size_t trailing = 0;
  // Counts back from the end of the mask, not the segments, so the figure grows from the first
  // resting sample without waiting for 1.2 s. For example, 500 samples at 5 ms give 2.5 s.
  for (auto it = m->rest_mask.rbegin(); it != m->rest_mask.rend() && *it; ++it) ++trailing;
  p.trailing_rest_s = static_cast<double>(trailing) * m->dt;
  return p;
}

// Finds the line that the weighted vectors lie along. A vector and its opposite add the same to
// the matrix, so the outward and return strokes of a sweep support one axis.
AxisFit fit_axis(std::span<const Vector3d> vectors, std::span<const double> weights) {
  const std::size_t n = std::min(vectors.size(), weights.size());
  AxisFit fit;
  double total = 0;
  Matrix3d m = Matrix3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    total += weights[i];
    m += weights[i] * vectors[i] * vectors[i].transpose();
  }
  const double w = std::max(total, 1e-12);
  m /= w;
  Eigen::SelfAdjointEigenSolver<Matrix3d> eig(m);
  // Eigen sorts the eigenvalues in increasing order, so the last column belongs to the largest.
  // Its sign is arbitrary.
  const Vector3d u = eig.eigenvectors().col(2);
  // Each vector is turned to the side of `u` before summing, since opposite strokes would
  // otherwise cancel. The sum follows the sign of `u`, so flexion_angle and abduction_axis settle
  // the direction afterwards.
  Vector3d s = Vector3d::Zero();
  for (std::size_t i = 0; i < n; ++i)
    s += (u.dot(vectors[i]) >= 0 ? 1.0 : -1.0) * weights[i] * vectors[i];
  // The lower bound avoids dividing by zero. With no vectors the axis comes out as the zero
  // vector, the coherence as 0, and the cone stays at 90.
  fit.axis = s / std::max(s.norm(), 1e-12);
  fit.coherence = s.norm() / w;
  if (n == 0) return fit;
  std::vector<std::pair<double, double>> cone;
  for (std::size_t i = 0; i < n; ++i) {
    cone.emplace_back(
        std::acos(std::min(1.0, std::abs(fit.axis.dot(vectors[i])))) * kCalibDegreesPerRadian,
        weights[i]);
  }
  // Sorted by angle so that the weights can be added from the tightest vectors outwards. Angles 1,
  // 2 and 10 with weights 5, 4 and 1 reach 90 percent of the total at the second, giving 2
  // degrees.
  std::stable_sort(cone.begin(), cone.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  double acc = 0;
  fit.cone_p90_deg = cone.back().first;
  for (const auto& [angle, weight] : cone) {
    acc += weight;
    if (acc >= 0.9 * total) {
      fit.cone_p90_deg = angle;
      break;
    }
  }
  return fit;
}

namespace {

// The flexion and abduction phases: the first two, or of more the two with the largest sweep
// in their order of time.
Result<std::pair<MotionPhase, MotionPhase>, ImuMountError> flexion_and_abduction(
    const MotionSegmentation& m, std::span<const double> t) {
  std::vector<MotionPhase> phases = m.phases;
  const std::size_t n = t.size();
  if (phases.size() < 2) {
    std::string list = "[";
    for (std::size_t k = 0; k < m.rest_segments.size(); ++k) {
      const auto [s, e] = m.rest_segments[k];
      // The end is exclusive, so the printed time is that of the last sample inside the segment.
      const std::size_t last = e > 0 ? e - 1 : 0;
      list += fmt::format("{}\"{:.1f}-{:.1f}s\"", k == 0 ? "" : ", ", t[std::min(s, n - 1)],
                          t[std::min(last, n - 1)]);
    }
    list += "]";
    return fail(ImuMountError::message(
        fmt::format("only {} motion phase(s) detected (need 2: flexion then abduction); check that "
                    "the rest between phases is >= "
                    "{:.1f}s and the motion is large enough; rest segments: {}",
                    phases.size(), kRestSeconds, list)));
  }
  if (phases.size() > 2) {
    OVIX_LOG_WARN(
        kKfCalibTarget,
        "imu_mount calib: {} motion phases detected, keeping the 2 with the largest sweep",
        phases.size());
    std::stable_sort(phases.begin(), phases.end(),
                     [](const auto& a, const auto& b) { return a.sweep_deg > b.sweep_deg; });
    phases.resize(2);
    // Sorting by sweep lost the time order, which is what tells flexion from abduction. Sweeps of
    // 60, 35 and 120 degrees leave 120 and 60, swapped back to 60 and 120.
    if (phases[1].start < phases[0].start) std::swap(phases[0], phases[1]);
  }
  return std::pair{phases[0], phases[1]};
}

// The flexion axis from the directions of the phase's fast samples, weighted by their speed.
AxisFit flexion_axis(const MotionSegmentation& m, const MotionPhase& f) {
  std::vector<Vector3d> units;
  std::vector<double> weights;
  for (std::size_t i = f.start; i < f.end; ++i) {
    if (m.speed[i] > kPhaseSpeed) {
      units.push_back(m.gyro_unbiased[i] / m.speed[i]);
      // Gyro noise tilts the direction of a fast sample less than that of a slow one, so fast
      // samples weigh more.
      weights.push_back(m.speed[i]);
    }
  }
  return fit_axis(units, weights);
}

// The angle about `axis_n` integrated over the whole stream (radians); `axis_n` and the angle
// are turned so that the flexion sweep first goes negative.
std::vector<double> flexion_angle(const MotionSegmentation& m, const MotionPhase& f,
                                  Vector3d& axis_n) {
  const std::size_t n = m.gyro_unbiased.size();
  std::vector<double> theta(n);
  double acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += m.gyro_unbiased[i].dot(axis_n);
    theta[i] = m.dt * acc;
  }
  // Measured from the start of the phase, since the running integral may already have drifted by
  // then.
  const auto rel = minus_reference(std::span<const double>(theta).subspan(f.start, f.end - f.start),
                                   theta[f.start]);
  const std::size_t k = first_significant(rel, kFlexionOnsetRad);
  if (!rel.empty() && rel[k] > 0) {
    // Axis and angle are negated together so that they still describe the same motion. The
    // caller's axis changes through the reference, and the later steps rely on that sign.
    axis_n = -axis_n;
    for (double& v : theta) v = -v;
  }
  return theta;
}

// The flexion angle of the rest between the sweeps: the mean over the second half of that
// rest, else the angle at the abduction's start.
double rest_angle(const MotionSegmentation& m, std::span<const double> theta, const MotionPhase& f,
                  const MotionPhase& a) {
  double o = theta[a.start];
  const std::pair<std::size_t, std::size_t>* between = nullptr;
  for (const auto& rs : m.rest_segments) {
    if (rs.first + 1 >= f.end && rs.second <= a.start + 1) between = &rs;
  }
  if (between) {
    const std::size_t lo = (between->first + between->second) / 2, hi = between->second;
    if (hi > lo) o = base::float_sum(theta.subspan(lo, hi - lo)) / static_cast<double>(hi - lo);
  }
  return o;
}

// The abduction's steps across `axis_n`, each turned back by `rho` of its flexion angle, as
// unit directions weighted by their length. A sample strays from the rest by |theta - o|.
struct AbductionSteps {
  std::vector<Vector3d> units;
  std::vector<double> weights;
  std::size_t dropped = 0;   ///< fast samples dropped for straying from the rest angle
  double stray_max_deg = 0;  ///< the largest stray of the abduction's samples (degrees)
};

AbductionSteps abduction_steps(const MotionSegmentation& m, const MotionPhase& a,
                               std::span<const double> theta, double o, const Vector3d& axis_n,
                               double rho) {
  AbductionSteps out;
  std::vector<std::size_t> candidates;
  for (std::size_t i = a.start; i < a.end; ++i) {
    const double stray = std::abs(theta[i] - o) * kCalibDegreesPerRadian;
    // Updated before the speed and stray tests, so the figure covers slow and dropped samples and
    // can exceed 15 degrees.
    out.stray_max_deg = std::max(out.stray_max_deg, stray);
    if (!(m.speed[i] > kPhaseSpeed)) continue;
    if (stray > kMaxStrayDeg) {
      ++out.dropped;
      continue;
    }
    candidates.push_back(i);
  }
  std::vector<Vector3d> d(candidates.size());
  std::vector<double> d_norms;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const Vector3d v = m.dt * m.gyro_unbiased[candidates[c]];
    // Takes out the part of the step along `axis_n`, which must have unit length for this to leave
    // nothing of it. A step of pure flexion shrinks to almost zero.
    d[c] = v - v.dot(axis_n) * axis_n;
    d_norms.push_back(d[c].norm());
  }
  // A median step of 0.004 rad sets the limit at 0.001. The fixed minimum matters when the sweep
  // was pure flexion: the steps are then rounding leftovers, whose median would let many of them
  // through.
  const double threshold =
      d_norms.empty() ? kMinStep : std::max(kStepShareOfMedian * median(d_norms), kMinStep);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (!(d_norms[c] > threshold)) continue;
    out.units.push_back(axis_angle_matrix(axis_n, rho * (theta[candidates[c]] - o)) *
                        (d[c] / d_norms[c]));
    out.weights.push_back(d_norms[c]);
  }
  return out;
}

// The abduction axis made orthogonal to `axis_n` and turned so that the sweep first goes
// positive; fails when it is parallel to `axis_n`. Sets `out.sep_deg`.
Result<Vector3d, ImuMountError> abduction_axis(const MotionSegmentation& m, const MotionPhase& a,
                                               const AxisFit& abd_fit, const Vector3d& axis_n,
                                               FingerMount& out) {
  // Set before the check below, so the error text can quote it. The absolute value folds the angle
  // into 0 to 90 degrees.
  out.sep_deg =
      std::acos(std::min(1.0, std::abs(axis_n.dot(abd_fit.axis)))) * kCalibDegreesPerRadian;
  Vector3d axis_m = abd_fit.axis - axis_n.dot(abd_fit.axis) * axis_n;
  // The negated comparison also rejects a NaN length.
  if (!(axis_m.norm() >= kMinAxisNorm) || !axis_m.allFinite()) {
    return fail(ImuMountError::message(
        fmt::format("abduction axis is parallel to the flexion axis (sep {:.1f} deg); sweep the "
                    "finger sideways, not up and down",
                    out.sep_deg)));
  }
  axis_m.normalize();
  // Integrates from the start of the phase, so unlike the flexion angle it needs no reference
  // taken off. The sign rule is the opposite one: this sweep must first go positive.
  std::vector<double> phi;
  double sum = 0;
  for (std::size_t k = a.start; k < a.end; ++k) {
    sum += m.gyro_unbiased[k].dot(axis_m);
    phi.push_back(m.dt * sum);
  }
  const std::size_t k = first_significant(phi, kAbductionOnsetRad);
  if (!phi.empty() && phi[k] < 0) axis_m = -axis_m;
  return axis_m;
}

// The unit gravity direction: the mean acceleration over the middle of the leading rest.
Vector3d gravity_direction(std::span<const ImuSample> samples, const MotionSegmentation& m) {
  const std::size_t n = samples.size();
  const auto [gs, ge] = m.rest_segments.front();
  const double lead = static_cast<double>(ge - gs) * m.dt;
  // A short rest is logged but does not fail the solve.
  if (lead < kMinLeadingRestSeconds) {
    OVIX_LOG_WARN(kKfCalibTarget,
                  "imu_mount calib: leading rest only {:.1f}s (< 1s): gravity anchor unreliable; "
                  "roll source and gravity "
                  "self-check are not trustworthy",
                  lead);
  }
  const std::size_t lo =
      gs + static_cast<std::size_t>(std::floor(kGravityWindowStart * static_cast<double>(ge - gs)));
  // At least five samples are averaged, even if that reaches past the end of a very short rest,
  // and the range stops at the end of the stream. The one-sample placeholder gives samples 0 to 4.
  const std::size_t hi =
      std::min(n, std::max(gs + static_cast<std::size_t>(
                                    std::floor(kGravityWindowEnd * static_cast<double>(ge - gs))),
                           lo + kMinGravitySamples));
  Vector3d grav = Vector3d::Zero();
  for (std::size_t i = lo; i < hi; ++i) grav += samples[i].accel;
  grav /= static_cast<double>(std::max<std::size_t>(hi > lo ? hi - lo : 0, 1));
  // The lower bound turns an all-zero acceleration into a zero vector instead of NaN, and
  // bone_rotation then reports weak gravity.
  grav /= std::max(grav.norm(), 1e-9);
  return grav;
}

// `r_dh_imu` from the two axes, turned 180 degrees about the flexion axis when gravity says the
// first abduction went the wrong way. Sets `grav_y`, `grav_flip` and `grav_weak`.
Matrix3d bone_rotation(const Vector3d& axis_n, const Vector3d& axis_m, const Vector3d& grav,
                       double grav_up_sign, FingerMount& out) {
  // The rows are the two axes and their cross product, all in the IMU frame, so `r` takes an IMU
  // vector to its coordinates along them. The axes must be perpendicular unit vectors, or this is
  // no rotation.
  Matrix3d r;
  r.row(0) = axis_n.transpose();
  r.row(1) = axis_m.transpose();
  r.row(2) = axis_n.cross(axis_m).transpose();
  out.grav_y = grav_up_sign * axis_m.dot(grav);
  if (out.grav_y < -kWeakGravity) {
    // Negating two rows is a half turn about the first one, so the matrix stays a rotation and the
    // flexion axis keeps its direction. `grav_y` changes sign with the second row: -0.9 becomes
    // 0.9.
    r = Eigen::Vector3d(1, -1, -1).asDiagonal() * r;
    out.grav_y = -out.grav_y;
    out.grav_flip = true;
    OVIX_LOG_INFO(kKfCalibTarget,
                  "imu_mount calib: gravity arbitration: first abduction direction disagrees with "
                  "the protocol, flipping "
                  "n/bone axes 180 deg about the flexion axis");
  } else if (std::abs(out.grav_y) <= kWeakGravity) {
    out.grav_weak = true;
    OVIX_LOG_WARN(kKfCalibTarget,
                  "imu_mount calib: weak gravity projection on n (grav_y={:+.3f}), orientation "
                  "cannot be arbitrated; n "
                  "relies entirely on the first abduction being toward the thumb",
                  out.grav_y);
  }
  Matrix3d p;
  // Reorders and negates the rows: bone x is minus the cross product, y minus the abduction axis
  // and z minus the flexion axis. Its determinant is +1.
  p << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  return p * r;
}

}  // namespace

// Runs the steps in a fixed order, each using the results before it, and returns the first error
// met.
Result<FingerMount, ImuMountError> solve_finger_mount(std::span<const ImuSample> input,
                                                      double grav_up_sign, double rho) {
  std::vector<ImuSample> samples;
  for (const auto& s : input) {
    if (finite(s)) samples.push_back(s);
  }
  // One usable sample is treated like none, since it gives no time step.
  if (samples.size() < 2) return fail(ImuMountError::empty_input("imu"));
  const GyroStream stream = gyro_stream(samples);
  auto seg = segment_motion(stream.t, stream.gyro);
  if (!seg) return fail(std::move(seg.error()));
  const MotionSegmentation& m = *seg;
  auto phases = flexion_and_abduction(m, stream.t);
  if (!phases) return fail(std::move(phases.error()));
  const auto [f, a] = *phases;

  const AxisFit flex_fit = flexion_axis(m, f);
  // A copy, because flexion_angle may negate it. The cone figure in `flex_fit` uses absolute
  // cosines, so the sign does not affect it.
  Vector3d axis_n = flex_fit.axis;
  const std::vector<double> theta = flexion_angle(m, f, axis_n);
  const double o = rest_angle(m, theta, f, a);

  const AbductionSteps steps = abduction_steps(m, a, theta, o, axis_n, rho);
  if (steps.units.size() < kMinAbductionPairs) {
    return fail(ImuMountError::too_few_pairs(
        fmt::format("abduction axis: {} samples dropped for |S~| > {:.0f} deg; keep the finger "
                    "straight while sweeping "
                    "sideways",
                    steps.dropped, kMaxStrayDeg),
        kMinAbductionPairs, steps.units.size()));
  }
  const AxisFit abd_fit = fit_axis(steps.units, steps.weights);
  FingerMount out;
  auto axis_m = abduction_axis(m, a, abd_fit, axis_n, out);
  if (!axis_m) return fail(std::move(axis_m.error()));

  // Must get the filtered samples: the segment indices in `m` count those, not the entries of
  // `input`.
  const Vector3d grav = gravity_direction(samples, m);
  out.r_dh_imu = bone_rotation(axis_n, *axis_m, grav, grav_up_sign, out);
  out.swept_flex_deg = f.sweep_deg;
  out.swept_abd_deg = a.sweep_deg;
  out.cone_flex_p90_deg = flex_fit.cone_p90_deg;
  out.cone_abd_p90_deg = abd_fit.cone_p90_deg;
  out.stray_max_deg = steps.stray_max_deg;
  return out;
}

}  // namespace ovix::sdk::algorithms
