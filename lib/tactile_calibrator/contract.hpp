#pragma once

// The contact contract: the glove's tactile matrix, the network's state vector, and the joint
// velocity that training and the run-time pipeline both derive from successive positions.

#include <cstddef>
#include <optional>
#include <span>

namespace ovix::tactile {

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 31;
/// Taxels per frame, row-major (index = row * 31 + column); the network's output width.
inline constexpr std::size_t kTactilePixels = kTactileRows * kTactileCols;
/// Joint positions per hand pose.
inline constexpr std::size_t kJoints = 20;
/// The network's input: 20 joint positions, then their 20 velocities.
inline constexpr std::size_t kStateDim = 2 * kJoints;
/// Smallest time difference used as a divisor; smaller, zero, negative or NaN steps use 1.0.
inline constexpr double kMinTimeStep = 1e-6;
inline constexpr double kFallbackTimeStep = 1.0;
/// Symmetric velocity clamp of the run-time pipeline (training applies none).
inline constexpr double kRuntimeVelocityLimit = 50.0;

/// A previous joint-position sample and its time (same unit as the current time).
struct JointSample {
  std::span<const double> qpos;
  double time = 0.0;
};

/// Fills `out` with the velocity of each joint: (current - previous) / dt, where dt is the
/// time difference when above 1e-6 and 1.0 otherwise; all zeros without a previous sample.
/// With `clamp` m (>= 0, not NaN) each velocity is limited to [-m, m]; a NaN velocity stays
/// NaN. `out` must be as long as `current`, and so must the previous positions (broken, the
/// process stops through the crash handler).
void joint_velocity(std::span<const double> current, const std::optional<JointSample>& previous,
                    double current_time, std::optional<double> clamp, std::span<double> out);

}  // namespace ovix::tactile
