#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/evaluation/evaluate.hpp"

namespace ovix::korvel {

struct PoseQuality {
  std::string pose;
  double position_rms_mm = 0;
  double rotation_rms_deg = 0;
  std::size_t hyperextension_count = 0;
};

struct CalibrationSummary {
  std::string quality_grade;  ///< "A", "B", "C" or "D"
  std::vector<PoseQuality> per_pose;
  double quality_score = 0;  ///< in [0, 1]
  double position_rms_mm = 0;
  double rotation_rms_deg = 0;
  std::size_t hyperext_joints = 0;
};

/// Score 0.7·(1 − P/5) + 0.15·(1 − R/30) + 0.15·(1 − H/15) (each share clamped to [0, 1]) of
/// the mean position RMS P (mm), mean rotation RMS R (°) and hyperextended joints H; grade A
/// from 0.85, B from 0.7, C from 0.5, else (NaN included) D.
CalibrationSummary summarize_quality(const std::vector<PoseEvaluation>& evaluations);

struct BoundHit {
  std::string name;
  std::string status = "fail";
  std::string unit;
  std::string detail;  ///< "lower [lo, hi]" or "upper [lo, hi]", six decimals
  double value = 0;
  double margin = 0;
};

/// A model parameter (index 6..60) within 1e-7 of a bound.
std::optional<BoundHit> bound_hit(std::span<const double> x, std::span<const double> lower,
                                  std::span<const double> upper, std::size_t index);

}  // namespace ovix::korvel
