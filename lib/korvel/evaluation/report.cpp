/*
 * Gathers the results of a calibration into one record, renders it as Markdown and writes it to a
 * file. Building does all the computing: the evaluation comes first because the cost breakdown
 * needs it, and the IK check runs on its own. Rendering only formats the record, section by
 * section, into a single text buffer. Writing renders the text, creates the directory and names
 * the file after the hand and the timestamp. An IK failure becomes part of the report, while
 * failures to write go back to the caller.
 */
#include "korvel/evaluation/report.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <system_error>

#include "base/text/float.hpp"
#include "korvel/fit/params.hpp"
#include "korvel/urdf/joint_limits.hpp"

namespace ovix::korvel {
namespace {

using base::text::fixed;

// Writes the sign even for positive values, so 12.34 with one decimal is "+12.3". Values that are
// not finite are spelled out here and never reach the formatter.
std::string signed_fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "+inf";
  return fmt::format("{:+.{}f}", v, decimals);
}

// In the process's local time zone. `report_file_stem` relies on the single space and the colons
// of this layout.
std::string local_timestamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The text takes 19 characters and a terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One line of the matrix of cost terms against pose kinds, as finished cell texts.
struct Applicability {
  const char* term;
  const char* flat;
  const char* pinch;
  const char* table;
};
// Fixed text that nothing ties to `pose_costs`; a change to the terms of a pose kind there has to
// be repeated here by hand.
constexpr Applicability kApplicability[] = {
    {"FK pos / rot", "✅", "✅", "✅"},
    {"theta_ref penalty (ref = zeros)", "✅", "❌", "❌"},
    {"coplanar (tip y 离 XZ 面)", "✅", "❌", "❌"},
    {"orientation (tip Z 偏离)", "✅", "❌", "❌"},
    {"mcp_x_zero (PIP.x 对齐 meta.x)", "✅", "❌", "✅"},
    {"pinch_contact (tip-to-tip 距离)", "❌", "✅", "❌"},
    {"tabletop_theta ([+90°,0,0,0] 拉)", "❌", "❌", "✅"},
    {"hyperextension (反弓)", "✅", "✅", "✅"},
};

struct GlobalTerm {
  const char* term;
  const char* sigma;
  const char* params;
};
// Listed whatever the weights are, so the two pulls to the base appear here even when their σ has
// removed them from the cost table.
constexpr GlobalTerm kGlobalTerms[] = {
    {"emf_rx_range (四指 RX pos+rot 正则)", "sigma_rx_pos / sigma_rx_rot",
     "fingers[1..5].emf_rx_pos / emf_rx_rpy"},
    {"emf_base_ratio (base→MCP/wrist 比率)", "sigma_emf_base_ratio", "emf_tx + meta_pos"},
    {"emf_base_abs (base→MCP/wrist 距离)", "sigma_emf_base_abs", "emf_tx + meta_pos"},
    {"emf_base_lateral (base.x 对称)", "sigma_emf_base_lateral", "emf_tx_pos.x + 4 指 meta.x"},
    {"emf_base_wrist (base→wrist XZ 距离)", "sigma_emf_base_wrist", "emf_tx_pos"},
    {"emf_tx_rpy 拉向 0 (整体)", "sigma_emf_tx_rpy", "emf_tx_rpy.{roll,pitch,yaw}"},
    {"emf_tx_pos.x 紧拉到 base", "sigma_emf_tx_pos_x", "emf_tx_pos.x"},
    {"emf_tx_pitch 紧拉到 base", "sigma_emf_tx_pitch", "emf_tx_rpy.pitch"},
    {"skeleton_ratio (默认 20 维比例正则)", "sigma_skeleton_ratio",
     "全部 bones；legacy 开关开启后包含 meta_pos.x/z（5 指）"},
};

}  // namespace

// Relies on `to_vec`, `param_name` and `param_unit` sharing one index order.
std::vector<ParamRow> param_rows(const HandModel& initial, const HandModel& calibrated) {
  const std::vector<double> a = initial.to_vec(), b = calibrated.to_vec();
  std::vector<ParamRow> rows;
  // Stops at the shortest of the three lengths, so neither vector is read past its end.
  for (std::size_t i = 0; i < kNumParams && i < a.size() && i < b.size(); ++i) {
    rows.push_back({param_name(i), param_unit(i), a[i], b[i]});
  }
  return rows;
}

// The text and the path are not interchangeable: `ik_check` takes the wrist-base text, whereas the
// file at `urdf_path` is evaluated as a description based at the transmitter.
BasicReport build_basic_report(const HandModel& initial, const HandModel& calibrated,
                               const std::vector<CalibrationPose>& poses,
                               const std::vector<std::array<double, 21>>& angles,
                               const CostWeights& weights, const JointLimitTable& limits,
                               const std::string& urdf_text, const std::string& urdf_path,
                               std::chrono::system_clock::time_point now) {
  BasicReport r;
  r.timestamp = local_timestamp(now);
  const bool left = is_left_hand_urdf(urdf_text);
  // A file that cannot be loaded crashes here rather than yielding a report.
  const std::vector<PoseEvaluation> evals =
      evaluate_poses(urdf_path, calibrated, poses, angles, weights, limits);
  const auto sigmas = sigma_table(weights);
  r.sigma_rows.assign(sigmas.begin(), sigmas.end());
  r.enable_legacy_skeleton_meta_ratio = weights.enable_legacy_skeleton_meta_ratio;
  // Takes the calibrated model first and the initial one second, the reverse of this function's
  // own order. Both have the same type, so a swap would compile.
  r.costs = cost_breakdown(calibrated, initial, poses, angles, weights, limits, evals);
  // A failure here is stored in the section, and the rest of the report is still built.
  r.ik = ik_check(urdf_text, calibrated, poses, weights, limits);
  r.params = param_rows(initial, calibrated);
  r.side = left ? "left" : "right";
  return r;
}

namespace {

// The report's lines, each ended by a newline.
struct Lines {
  std::string text;
  void operator()(const std::string& s) {
    text += s;
    text += '\n';
  }
};

// The title and the hand the report is of.
void render_header(Lines& line, const BasicReport& r) {
  line("# 基础矫正报告");
  line("");
  line("| 字段 | 值 |");
  line("|------|------|");
  line(fmt::format("| Hand | `{}` |", r.side));
  line(fmt::format("| Timestamp | {} |", r.timestamp));
  line("");
}

// Section 1: the weights, the cost switches and which cost terms apply to which pose.
void render_weights(Lines& line, const BasicReport& r) {
  line("## Section 1: Weights & 适用关系");
  line("");
  line(fmt::format("### σ 值表（{} 项）", r.sigma_rows.size()));
  line("");
  line("| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |");
  line("|--------|------|------|------|------|");
  for (const SigmaRow& s : r.sigma_rows) {
    // Wrapping one side in a `string_view` compares characters, not addresses. Angles get degrees
    // as well: 0.1 rad is written as "0.1000 (5.7°)".
    const std::string sigma =
        s.unit == std::string_view("rad")
            ? fixed(s.value, 4) + " (" + fixed(s.value * 180 / std::numbers::pi, 1) + "°)"
            : fixed(s.value, 4);
    // The fourth column is the factor on a squared residual, so σ = 0.5 shows 4.0000 and a smaller
    // σ weighs more.
    line(fmt::format("| `{}` | {} | {} | {} | {} |", s.name, s.unit, sigma,
                     fixed(1 / (s.value * s.value), 4), s.help));
  }
  line("");
  line("### Cost 配置开关");
  line("");
  line("| 字段名 | 当前值 | 含义 |");
  line("|--------|--------|------|");
  line(
      fmt::format("| `enable_legacy_skeleton_meta_ratio` | `{}` | 是否恢复旧的 meta_pos.x/z ÷ "
                  "finger_length 比例项；默认关闭时 skeleton_ratio 为 20 维 |",
                  r.enable_legacy_skeleton_meta_ratio ? "true" : "false"));
  line("");
  line("### Pose × Cost 适用关系矩阵");
  line("");
  line("| Cost 项 | palmFlat | pinchLoop_* | tableTop |");
  line("|---------|:--------:|:-----------:|:--------:|");
  for (const Applicability& a : kApplicability) {
    line(fmt::format("| {} | {} | {} | {} |", a.term, a.flat, a.pinch, a.table));
  }
  line("");
  line("### 全局 cost 项（与 pose 无关）");
  line("");
  line("| Cost 名 | σ 字段 | 涉及参数 |");
  line("|---------|--------|----------|");
  for (const GlobalTerm& g : kGlobalTerms) {
    line(fmt::format("| {} | `{}` | {} |", g.term, g.sigma, g.params));
  }
  line("");
}

// Section 2: each pose's residuals and weighted costs, and their totals.
void render_costs(Lines& line, const BasicReport& r) {
  line("## Section 2: Per-Pose Residual & Weighted Cost");
  line("");
  line("> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。");
  line("");
  for (const PoseCostBreakdown& p : r.costs.poses) {
    line(fmt::format("### Pose: `{}`", p.pose));
    line("");
    line("**表 A：各 cost 项**");
    line("");
    line("| Cost 项 | 原始 residual | 加权 cost | 占比 |");
    line("|---------|--------------|----------|------|");
    for (const CostRow& c : p.rows) {
      // Shares were computed in the breakdown and are just rounded here, so the column may not add
      // up exactly: three equal terms print 33.3% each.
      line(fmt::format("| {} | {} | {} | {}% |", c.name, c.residual, fixed(c.weighted, 4),
                       fixed(c.share_percent, 1)));
    }
    // The 100.0% is fixed text and is printed even for a pose whose total is 0.
    line(fmt::format("| **该 pose 合计** | — | **{}** | **100.0%** |", fixed(p.total, 4)));
    line("");
    line("**表 B：FK pos / rot 按手指展开**");
    line("");
    line(
        "| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK "
        "加权 cost % |");
    line(
        "|--------|-----------|-------------|--------------------------------|----------------"
        "--------|");
    for (const FingerCostRow& f : p.fingers) {
      // The sum is formed from the unrounded costs, so it can differ in the last digit from the
      // two printed beside it.
      line(fmt::format("| {} | {} | {} | {} / {} / {} | {}% |", f.finger, fixed(f.pos_err_mm, 2),
                       fixed(f.rot_err_deg, 2), fixed(f.pos_cost, 4), fixed(f.rot_cost, 4),
                       fixed(f.pos_cost + f.rot_cost, 4), fixed(f.share_percent, 1)));
    }
    line("");
  }
  line("### 全局汇总");
  line("");
  line("| 项 | 加权 cost | 占总 cost % |");
  line("|----|----------|------------|");
  const double total = r.costs.grand_total;
  // Relative to the grand total, unlike the tables above, which refer to a single pose: a pose of
  // 30 in a total of 120 gets 25.0%. A total of 0 gives 0.
  auto share = [total](double v) { return total > 0 ? v / total * 100 : 0.0; };
  for (const PoseCostBreakdown& p : r.costs.poses) {
    line(fmt::format("| pose: `{}` | {} | {}% |", p.pose, fixed(p.total, 4),
                     fixed(share(p.total), 1)));
  }
  // Follows the poses in the same table because the poses and these terms together make up the
  // grand total.
  for (const GlobalCostRow& g : r.costs.globals) {
    line(fmt::format("| global: {} | {} | {}% |", g.name, fixed(g.weighted, 4),
                     fixed(share(g.weighted), 1)));
  }
  line(fmt::format("| **总和** | **{}** | **100.0%** |", fixed(total, 4)));
  line("");
}

// Section 3: the inverse kinematics at each calibration pose.
void render_ik(Lines& line, const BasicReport& r) {
  line("## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)");
  line("");
  // With an error set there are no poses to show, so the message takes the place of the tables.
  if (r.ik.error) {
    line(fmt::format("> **错误**：IK 子流程失败 —— {}", *r.ik.error));
    line("");
  } else {
    for (const IkPoseReport& p : r.ik.poses) {
      line(fmt::format("### Pose: `{}`", p.pose));
      line("");
      line(
          "| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) "
          "|");
      line("|--------|-----------------|--------------|---------------|----------|-------------|");
      for (const IkFingerRow& f : p.fingers) {
        std::string theta;
        for (std::size_t i = 0; i < f.theta_deg.size(); ++i) {
          // Puts the separator before all angles but the first, giving for example "+12.3, -4.0".
          if (i) theta += ", ";
          theta += signed_fixed(f.theta_deg[i], 1);
        }
        line(fmt::format("| {} | {} | {} | {} | {} | [{}] |", f.finger, fixed(f.confidence, 3),
                         fixed(f.pos_err_mm, 2), fixed(f.rot_err_deg, 2), f.hyperext ? "yes" : "—",
                         theta));
      }
      line("");
      // The finger in backquotes is the one with the lowest confidence. The averages weigh all
      // five fingers equally.
      line(fmt::format(
          "**汇总**：avg_conf = {}，min_conf = {}（`{}`），avg_pos = {} mm，avg_rot = {}°",
          fixed(p.avg_confidence, 3), fixed(p.min_confidence, 3), p.min_finger,
          fixed(p.avg_pos_err_mm, 2), fixed(p.avg_rot_err_deg, 2)));
      line("");
    }
  }
}

// Section 4: the hand model's parameters before and after the optimisation.
void render_params(Lines& line, const BasicReport& r) {
  // The 61 is fixed text, 6 transmitter values plus 5 · 11 finger values, and does not follow the
  // number of rows below.
  line("## Section 4: HandModel 决策变量优化前后对比 (61 维)");
  line("");
  line("> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。");
  line("> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。");
  line("");
  line("| 字段名 | 单位 | init | opt | Δ |");
  line("|--------|------|------|-----|---|");
  for (const ParamRow& p : r.params) {
    // The difference is taken before rounding, so it may not match the printed columns: 1.00004
    // and 1.00006 print as 1.0000 and 1.0001 with a Δ of +0.0000.
    line(fmt::format("| `{}` | {} | {} | {} | {} |", p.name, p.unit, fixed(p.init, 4),
                     fixed(p.opt, 4), signed_fixed(p.opt - p.init, 4)));
  }
  line("");
}

}  // namespace

std::string render_basic_report(const BasicReport& r) {
  Lines line;
  render_header(line, r);
  render_weights(line, r);
  render_costs(line, r);
  render_ik(line, r);
  render_params(line, r);
  // A member of a local is not moved implicitly on return, so without `std::move` the whole text
  // would be copied.
  return std::move(line.text);
}

// Turns the space into a hyphen and drops the colons, so a time of "08:05:09" ends the stem as
// "-080509". Two reports for the same hand within one second get the same stem.
std::string report_file_stem(const BasicReport& r) {
  std::string stamp;
  for (char c : r.timestamp) {
    if (c == ' ') {
      stamp += '-';
    } else if (c != ':') {
      stamp += c;
    }
  }
  return std::string(r.side) + "_" + stamp;
}

std::optional<std::string> report_dir() {
  const char* dir = std::getenv("KORVEL_REPORT_DIR");
  // A variable that is set but empty counts as unset.
  if (!dir || !*dir) return std::nullopt;
  // Copied into a string because the environment's storage can change after later calls.
  return std::string(dir);
}

// Returns the path written, or the text of the first failure.
Result<std::string, std::string> write_basic_report(const BasicReport& report,
                                                    const std::string& dir) {
  const std::string text = render_basic_report(report);
  std::error_code ec;
  // A directory that already exists is no error, and missing parents are created too.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const std::string path =
      (std::filesystem::path(dir) / (report_file_stem(report) + ".md")).string();
  // An existing file of the same name is replaced. Binary mode keeps the newlines as rendered on
  // every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // `errno` is read straight after the open, before another call can overwrite it.
  if (!out) return fail(std::string(std::strerror(errno)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a full disk may show up only now; the stream has to be tested
  // after this and not just after the write.
  out.close();
  if (!out) return fail(std::string("write failed"));
  return path;
}

}  // namespace ovix::korvel
