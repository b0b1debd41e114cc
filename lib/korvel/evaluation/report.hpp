#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "korvel/evaluation/cost_breakdown.hpp"
#include "korvel/evaluation/evaluate.hpp"

namespace ovix::korvel {

struct ParamRow {
  std::string name;
  const char* unit = "mm";
  double init = 0;
  double opt = 0;
};

struct BasicReport {
  std::string timestamp;  ///< local time, "%Y-%m-%d %H:%M:%S"
  std::vector<SigmaRow> sigma_rows;
  bool enable_legacy_skeleton_meta_ratio = false;
  CostBreakdown costs;
  IkSection ik;
  std::vector<ParamRow> params;
  const char* side = "right";
};

/// The 61 parameters of both models side by side.
std::vector<ParamRow> param_rows(const HandModel& initial, const HandModel& calibrated);

/// Builds the report at time `now`; `urdf_text` is the wrist-base description (a left hand
/// when it holds the left-hand robot tag), `urdf_path` the tx-base file.
BasicReport build_basic_report(const HandModel& initial, const HandModel& calibrated,
                               const std::vector<CalibrationPose>& poses,
                               const std::vector<std::array<double, 21>>& angles,
                               const CostWeights& weights, const JointLimitTable& limits,
                               const std::string& urdf_text, const std::string& urdf_path,
                               std::chrono::system_clock::time_point now);

/// The Markdown text.
std::string render_basic_report(const BasicReport& report);
/// side + "_" + timestamp with blanks as "-" and ":" removed.
std::string report_file_stem(const BasicReport& report);
/// `KORVEL_REPORT_DIR`, none when unset or empty.
std::optional<std::string> report_dir();
/// Creates the directory (and parents) and writes the report as "{stem}.md"; the file's path,
/// or the error text.
Result<std::string, std::string> write_basic_report(const BasicReport& report,
                                                    const std::string& dir);

}  // namespace ovix::korvel
