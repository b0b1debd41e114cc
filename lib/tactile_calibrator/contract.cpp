/*
 * Derives per-joint velocities from two position samples, stopping the process on mismatched
 * lengths or an invalid clamp and substituting a fixed divisor when the time step is unusable.
 */
#include "tactile_calibrator/contract.hpp"

#include <cmath>

#include "base/crash.hpp"

namespace ovix::tactile {

void joint_velocity(std::span<const double> current, const std::optional<JointSample>& previous,
                    double current_time, std::optional<double> clamp, std::span<double> out) {
  if (out.size() != current.size()) base::crash("velocity output length mismatch");
  if (!previous) {
    for (double& v : out) v = 0.0;
    return;
  }
  if (previous->qpos.size() != current.size()) base::crash("prev qpos length mismatch");
  // Negating `>=` also catches a NaN clamp, for which a plain `< 0.0` test would be false.
  if (clamp && !(*clamp >= 0.0)) base::crash("velocity clamp must be >= 0 and not NaN");
  const double dt = current_time - previous->time;
  // `dt > kMinTimeStep` is false for NaN too.
  const double divisor = dt > kMinTimeStep ? dt : kFallbackTimeStep;
  for (std::size_t i = 0; i < current.size(); ++i) {
    // For example, moving from 1.0 to 3.0 in 0.01 gives 200, which a clamp of 50 cuts to 50; with
    // equal times the divisor is 1.0 and the result is 2.
    double v = (current[i] - previous->qpos[i]) / divisor;
    if (clamp) {
      // Comparisons keep a NaN velocity as it is.
      if (v < -*clamp) v = -*clamp;
      if (v > *clamp) v = *clamp;
    }
    out[i] = v;
  }
}

}  // namespace ovix::tactile
