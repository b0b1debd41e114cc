/*
 * Condenses the per-pose evaluations into one score and letter grade, and separately tests whether
 * a fitted parameter has ended up at one of its bounds. Both functions are pure: they read their
 * arguments and return a new value.
 */
#include "korvel/evaluation/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "korvel/fit/params.hpp"

namespace ovix::korvel {

// The RMS values are averaged over poses, but hyperextended joints are summed. An empty list
// divides 0 by 0, so the score is NaN; every grade comparison then fails and the grade is D.
CalibrationSummary summarize_quality(const std::vector<PoseEvaluation>& evaluations) {
  CalibrationSummary s;
  const double n = static_cast<double>(evaluations.size());
  double p = 0, r = 0;
  std::size_t h = 0;
  for (const PoseEvaluation& e : evaluations) {
    p += e.position_rms_mm;
    r += e.rotation_rms_deg;
    h += e.hyperextension_count;
    s.per_pose.push_back({e.pose, e.position_rms_mm, e.rotation_rms_deg, e.hyperextension_count});
  }
  p /= n;
  r /= n;
  auto share = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const double score = 0.7 * share(1 - p / 5) + 0.15 * share(1 - r / 30) +
                       0.15 * share(1 - static_cast<double>(h) / 15);
  s.quality_score = score;
  s.quality_grade = score >= 0.85 ? "A" : score >= 0.7 ? "B" : score >= 0.5 ? "C" : "D";
  s.position_rms_mm = p;
  s.rotation_rms_deg = r;
  s.hyperext_joints = h;
  return s;
}

std::optional<BoundHit> bound_hit(std::span<const double> x, std::span<const double> lower,
                                  std::span<const double> upper, std::size_t i) {
  // A value outside its bounds gives a negative distance, which also counts as a hit and yields a
  // negative margin. On a tie the lower side is named.
  const double dl = x[i] - lower[i], du = upper[i] - x[i];
  if (dl > 1e-7 && du > 1e-7) return std::nullopt;
  BoundHit hit;
  const bool upper_side = du < dl;
  hit.name = param_name(i);
  hit.unit = param_unit(i);
  hit.detail =
      fmt::format("{} [{:.6f}, {:.6f}]", upper_side ? "upper" : "lower", lower[i], upper[i]);
  hit.value = x[i];
  hit.margin = std::min(dl, du);
  return hit;
}

}  // namespace ovix::korvel
