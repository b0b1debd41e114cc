#pragma once

#include <array>
#include <optional>
#include <span>

#include "korvel/fit/pose.hpp"
#include "korvel/fit/weights.hpp"
#include "korvel/hand/hand_model.hpp"

namespace ovix::korvel {

// Scalar costs of one pose for a candidate model (mm and rad); each weighs a squared raw
// residual by 1/σ². They explain a fit in the evaluation and the report.

struct PoseTermResult {
  double cost = 0;
  double position_sq_sum = 0;             ///< Σ ‖p − p_obs‖² over the five coils, mm²
  double rotation_sq_sum = 0;             ///< Σ ‖log(R·R_obsᵀ)‖², rad²
  double theta_ref_sq_sum = 0;            ///< Σ (θ − θ_ref)², 0 without a reference
  std::array<double, 5> finger_errors{};  ///< √(‖dp‖² + ‖dr‖²)
};

/// The coil fit of a pose and its joint-angle reference term. θ must hold 21 values
/// ("expected flat 21-DOF theta slice"), a reference too ("... theta_ref slice").
PoseTermResult pose_term(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                         std::span<const double> theta,
                         std::optional<std::span<const double>> theta_ref,
                         const CostWeights& weights);

/// Σ y² / σ² of the five fingertips in the wrist frame.
double palm_coplanar_term(const HandModel& model, std::span<const double> theta, double sigma);
/// Σ a² / σ², a the angle between each fingertip's z axis and +Z (wrist frame).
double palm_orientation_term(const HandModel& model, std::span<const double> theta, double sigma);
/// Σ over index..pinky of (x of the PIP frame − x of the metacarpal frame)² / σ².
double mcp_x_zero_term(const HandModel& model, std::span<const double> theta, double sigma);
/// `pose_term` against zeros plus the three flat-hand terms.
double palm_flat_cost(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                      std::span<const double> theta, const CostWeights& weights);
/// Σ over index..pinky of ((mcp_flex − π/2)² + mcp_abd² + pip² + dip²) / σ².
double tabletop_theta_cost(std::span<const double> theta, double sigma);
/// `pose_term` without reference + `tabletop_theta_cost` + `mcp_x_zero_term`.
double tabletop_pose_cost(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                          std::span<const double> theta, const CostWeights& weights);
/// `pose_term` without reference + the thumb-to-`finger` fingertip distance term.
double pinch_pose_cost(const HandModel& model, const std::array<FingerObservation, 5>& obs,
                       std::span<const double> theta, const CostWeights& weights,
                       std::size_t finger);

/// Reference XZ distances (mm) of the EMF base to the index, middle, ring and pinky
/// metacarpals and to the wrist, and the sum of their squares (44² + 43² + 3 · 50²), by which
/// the ratio terms divide.
inline constexpr std::array<double, 5> kEmfBaseReferenceMm{44, 43, 50, 50, 50};
inline constexpr double kEmfBaseReferenceSquares = 11285;

/// Nominal receiver-coil position in a finger's fingertip frame (mm), toward which the fit pulls
/// the coils of index to pinky.
inline constexpr std::array<double, 3> kCoilMountTargetMm{0, -5, 15};

/// XZ-plane distances from the EMF base to the four metacarpals and to the wrist (mm).
struct EmfBaseDistances {
  double to_index = 0, to_middle = 0, to_ring = 0, to_pinky = 0, to_wrist = 0;
};
EmfBaseDistances emf_base_distances(const HandModel& model);

}  // namespace ovix::korvel
