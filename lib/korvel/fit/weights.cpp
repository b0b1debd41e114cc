/*
 * Lists the calibration's sigmas in a fixed order with unit, description and current value, and
 * converts a single sigma into the factor that multiplies a residual. The table reports sigmas as
 * set, so an infinite one shows up as infinite and not as weight 0.
 */
#include "korvel/fit/weights.hpp"

#include <cmath>

namespace ovix::korvel {

// Callers may index the rows by position, as the tests do with 0 and 18, so keep the order; the
// size in the return type has to grow with a new row.
std::array<SigmaRow, 19> sigma_table(const CostWeights& w) {
  return {{
      {"sigma_emf_pos", "mm", "EMF 线圈位置（per-pose × 5 指）", w.sigma_emf_pos},
      {"sigma_emf_rot", "rad", "EMF 线圈旋转（per-pose × 5 指）", w.sigma_emf_rot},
      {"sigma_coplanar", "mm", "palmFlat：tip y 离 XZ 平面", w.sigma_coplanar},
      {"sigma_orientation", "rad", "palmFlat：tip Z 轴指向 +Z", w.sigma_orientation},
      {"sigma_contact", "mm", "pinchLoop_*：拇指 tip 到目标指 tip 距离", w.sigma_contact},
      {"sigma_theta_ref", "rad", "palmFlat：theta_ref（ref=zeros）", w.sigma_theta_ref},
      {"sigma_tabletop_theta", "rad", "tableTop：四指 [+90°,0,0,0] 紧拉", w.sigma_tabletop_theta},
      {"sigma_skeleton_ratio", "ratio",
       "默认 20 维 skeleton 比例正则；legacy meta ratio 开启后 30 维（全局）",
       w.sigma_skeleton_ratio},
      {"sigma_hyperext", "rad", "屈伸关节反弓容忍（每 pose）", w.sigma_hyperext},
      {"sigma_rx_pos", "mm", "四指 emf_rx_pos 正则（全局）", w.sigma_rx_pos},
      {"sigma_rx_rot", "rad", "四指 emf_rx_rpy 正则（全局）", w.sigma_rx_rot},
      {"sigma_emf_base_ratio", "mm", "EMF base→MCP/wrist XZ 比率（全局）", w.sigma_emf_base_ratio},
      {"sigma_emf_base_abs", "mm", "EMF base→MCP/wrist 绝对距离（全局）", w.sigma_emf_base_abs},
      {"sigma_emf_base_lateral", "mm", "base.x vs 四指 MCP x 中心（全局）",
       w.sigma_emf_base_lateral},
      {"sigma_emf_base_wrist", "mm", "base→wrist XZ 绝对距离（全局）", w.sigma_emf_base_wrist},
      {"sigma_emf_tx_rpy", "rad", "emf_tx_rpy 整体拉向 0（全局）", w.sigma_emf_tx_rpy},
      {"sigma_emf_tx_pos_x", "mm", "emf_tx_pos.x 紧拉到 base（全局）", w.sigma_emf_tx_pos_x},
      {"sigma_emf_tx_pitch", "rad", "emf_tx_rpy.pitch 紧拉到 base（全局）", w.sigma_emf_tx_pitch},
      {"sigma_mcp_x_zero", "mm", "palmFlat / tableTop：四指 PIP.x 对齐 meta.x", w.sigma_mcp_x_zero},
  }};
}

// Zero, negative, infinite and NaN sigmas all give 0, which switches a term off instead of
// dividing by zero. Since the weight scales the residual, σ = 2 gives 0.5 and the squared cost is
// scaled by 0.25.
double sigma_weight(double sigma) { return (sigma > 0 && std::isfinite(sigma)) ? 1 / sigma : 0; }

}  // namespace ovix::korvel
