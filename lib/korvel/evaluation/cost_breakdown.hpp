#pragma once

#include <string>
#include <vector>

#include "korvel/evaluation/evaluate.hpp"

namespace ovix::korvel {

struct CostRow {
  std::string residual;  ///< raw residual with its unit ("3.25 mm", "0.87°")
  const char* name = "";
  double weighted = 0;
  double share_percent = 0;
};

struct FingerCostRow {
  const char* finger = "?";
  double pos_err_mm = 0, rot_err_deg = 0, pos_cost = 0, rot_cost = 0, share_percent = 0;
};

struct PoseCostBreakdown {
  std::string pose;
  std::vector<CostRow> rows;
  std::vector<FingerCostRow> fingers;
  double total = 0;
};

struct GlobalCostRow {
  const char* name = "";
  double weighted = 0;
};

struct CostBreakdown {
  std::vector<PoseCostBreakdown> poses;
  std::vector<GlobalCostRow> globals;
  double grand_total = 0;
};

/// Every term of every pose as raw residual, weighted cost and share, the coil terms by
/// finger, and the global terms of the calibrated model.
CostBreakdown cost_breakdown(const HandModel& calibrated, const HandModel& initial,
                             const std::vector<CalibrationPose>& poses,
                             const std::vector<std::array<double, 21>>& angles,
                             const CostWeights& weights, const JointLimitTable& limits,
                             const std::vector<PoseEvaluation>& evaluations);

/// The skeleton proportion cost of model a against b (20 terms, 30 with `legacy`).
double bone_ratio_cost(const HandModel& a, const HandModel& b, double sigma, bool legacy);

}  // namespace ovix::korvel
