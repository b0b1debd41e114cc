/*
 * Renders small hand-filled reports through `render_basic_report` and `report_file_stem` and
 * compares exact pieces of the Markdown text. The tests start from `small_report` and alter one
 * aspect before rendering, so the expected strings depend on the numbers set there. Nothing is
 * fitted and no file is written.
 */
#include "korvel/evaluation/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovix::korvel {
namespace {

// The cost totals keep their defaults, which is how the tests reach the zero-total case. The
// parameter has equal start and fitted values, so its difference prints as +0.0000.
BasicReport small_report() {
  BasicReport r;
  r.timestamp = "2026-03-07 14:05:09";
  PoseCostBreakdown pose;
  pose.pose = "palmFlat";
  pose.rows.push_back(CostRow{"0.00 mm", "FK pos (5 指 L2: √Σ‖dp‖²)", 0, 0});
  r.costs.poses.push_back(pose);
  r.costs.globals.push_back(GlobalCostRow{"skeleton_ratio", 0});
  IkPoseReport ik;
  ik.pose = "palmFlat";
  ik.fingers.push_back(IkFingerRow{{12.34, -0.04, 0.05, 90}, "index", 0.9, 1.5, 2.25, true});
  r.ik.poses.push_back(ik);
  r.params.push_back(ParamRow{"emf_tx_pos.x", "mm", 1.5, 1.5});
  return r;
}

// Plain substring search, so the newlines inside an expected piece also pin where a table row
// ends.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(BasicReport, AngleSignsAndZeroShares) {
  const std::string md = render_basic_report(small_report());
  // Angles carry their sign, zero too; a hyperextended finger says so.
  EXPECT_TRUE(has(md, "| index | 0.900 | 1.50 | 2.25 | yes | [+12.3, -0.0, +0.1, +90.0] |\n"))
      << md;
  // A grand total of 0 gives every share of the summary as 0.0%.
  EXPECT_TRUE(has(md, "| pose: `palmFlat` | 0.0000 | 0.0% |\n"));
  // The total row shows 100.0% although its parts show 0.0%, so it is not their sum.
  EXPECT_TRUE(has(md, "| global: skeleton_ratio | 0.0000 | 0.0% |\n"));
  EXPECT_TRUE(has(md, "| **总和** | **0.0000** | **100.0%** |\n"));
  // A parameter that did not move.
  EXPECT_TRUE(has(md, "| `emf_tx_pos.x` | mm | 1.5000 | 1.5000 | +0.0000 |\n\n"));
}

TEST(BasicReport, FailedIkCheckWritesOneLineAndGoesOn) {
  BasicReport r = small_report();
  r.ik.error = "solver build failed";
  const std::string md = render_basic_report(r);
  EXPECT_TRUE(has(md,
                  "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n"
                  "> **错误**：IK 子流程失败 —— solver build failed\n\n"
                  "## Section 4: HandModel 决策变量优化前后对比 (61 维)\n"))
      << md;
  // The finger row is still in the report data; the error text alone suppresses it.
  EXPECT_FALSE(has(md, "| index | 0.900"));
}

// The date keeps its dashes while the time loses its colons, so 14:05:09 ends the stem as 140509.
TEST(BasicReport, FileStemOfEachSide) {
  BasicReport r = small_report();
  EXPECT_EQ(report_file_stem(r), "right_2026-03-07-140509");
  r.side = "left";
  EXPECT_EQ(report_file_stem(r), "left_2026-03-07-140509");
  EXPECT_TRUE(has(render_basic_report(r), "| Hand | `left` |\n"));
}

// Global costs and the total do not depend on any pose being present.
TEST(BasicReport, NoPosesStillWritesTheSums) {
  BasicReport r = small_report();
  r.costs.poses.clear();
  r.ik.poses.clear();
  const std::string md = render_basic_report(r);
  EXPECT_FALSE(has(md, "### Pose: "));
  EXPECT_TRUE(has(md, "| global: skeleton_ratio | 0.0000 | 0.0% |\n"));
  EXPECT_TRUE(has(md, "| **总和** | **0.0000** | **100.0%** |\n"));
}

}  // namespace
}  // namespace ovix::korvel
