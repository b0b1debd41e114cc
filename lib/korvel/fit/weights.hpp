#pragma once

#include <array>
#include <limits>
#include <string_view>

namespace ovix::korvel {

/// The sigmas of the calibration cost terms (a term's weighted cost is its raw residual
/// squared over σ²; an infinite σ switches the term off), millimetres and radians. The values
/// are those the calibration uses.
struct CostWeights {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  double sigma_emf_pos = 1.0;
  double sigma_emf_rot = 0.17453292519943295;  // 10°
  double sigma_coplanar = 3.0;
  double sigma_orientation = 0.08726646259971647;  // 5°
  double sigma_contact = 1.0;
  double sigma_theta_ref = 0.17453292519943295;
  double sigma_tabletop_theta = 0.17453292519943295;
  double sigma_skeleton_ratio = 0.075;
  double sigma_hyperext = 0.08726646259971647;
  double sigma_rx_pos = 2.0;
  double sigma_rx_rot = 0.08726646259971647;
  double sigma_emf_base_ratio = kInf;
  double sigma_emf_base_abs = kInf;
  double sigma_emf_base_lateral = kInf;
  double sigma_emf_base_wrist = kInf;
  double sigma_emf_tx_rpy = kInf;
  double sigma_emf_tx_pos_x = kInf;
  double sigma_emf_tx_pitch = kInf;
  double sigma_mcp_x_zero = kInf;
  bool enable_legacy_skeleton_meta_ratio = true;
};

/// One row of the report's sigma table.
struct SigmaRow {
  std::string_view name;
  std::string_view unit;  ///< "mm", "rad" or "ratio"
  std::string_view help;
  double value = 0;
};

/// The 19 sigma rows in field order.
std::array<SigmaRow, 19> sigma_table(const CostWeights& weights);

/// 1/σ for a positive finite σ (subnormal included), else 0.
double sigma_weight(double sigma);

}  // namespace ovix::korvel
