/*
 * Turns pressure frames into residuals and z-scores, and z-scores into contact flags. A frame
 * passes through joint velocity, the normalised state, the network, a clamped residual and the EMA
 * in step; detect then applies a threshold, a neighbourhood vote and a debounce to z. Both classes
 * carry state from frame to frame, so frames must arrive in time order. A value of −1 marks
 * negative pressure in the output of step, and detect passes the mark on.
 */
#include "tactile_calibrator/pipeline.hpp"

#include <algorithm>
#include <cmath>

namespace ovix::tactile {
namespace {

// Normalised state entry: the division in double precision, the clamp to [-5, 5] after
// narrowing (a NaN stays NaN).
float normalise(double value, double mean, double stdev) {
  // The floor keeps an entry with zero deviation from dividing by zero: an offset of 0.002 then
  // gives 2. fmax also picks 0.001 when the deviation is NaN.
  const auto v = static_cast<float>((value - mean) / std::fmax(stdev, 0.001));
  return std::clamp(v, -5.0f, 5.0f);
}

// A value limited to [-2, 2] that keeps NaN.
float clamp2(float v) { return v < -2.0f ? -2.0f : (v > 2.0f ? 2.0f : v); }

}  // namespace

// step writes residual_ and z_ by index, so they need their full size now; forward_into resizes
// the other five, for which capacity is enough.
ResidualPipeline::ResidualPipeline(ContactModel model) : model_(std::move(model)) {
  residual_.assign(kTactilePixels, 0.0f);
  z_.assign(kTactilePixels, 0.0f);
  mu_.reserve(kTactilePixels);
  sigma_.reserve(kTactilePixels);
  head_raw_.reserve(kTactilePixels);
  hidden1_.reserve(kHidden);
  hidden2_.reserve(kHidden);
}

// The old position and time stay in their fields; has_prev_ keeps step from reading them.
void ResidualPipeline::reset() {
  has_prev_ = false;
  ema_.reset();
}

std::optional<ResidualOutput> ResidualPipeline::step(
    std::span<const float> pressure, const std::optional<std::array<double, kJoints>>& qpos,
    std::uint64_t timestamp_us) {
  if (pressure.size() != kTactilePixels || !qpos) {
    // Without this, the next good frame would take its velocity across the gap and blend into an
    // EMA from before it.
    reset();
    return std::nullopt;
  }
  const double t = static_cast<double>(timestamp_us) * 1e-6;
  std::optional<JointSample> prev;
  // Copied before the fields are overwritten below, or the velocity would compare the frame with
  // itself.
  if (has_prev_) prev = JointSample{prev_qpos_, prev_time_};
  joint_velocity(*qpos, prev, t, kRuntimeVelocityLimit, velocity_);
  has_prev_ = true;
  prev_qpos_ = *qpos;
  prev_time_ = t;

  const ContactParams& p = model_.params;
  for (std::size_t i = 0; i < kJoints; ++i) {
    state_[i] = normalise((*qpos)[i], p.state_mean[i], p.state_std[i]);
    // Positions fill the first 20 entries and velocities the next 20, the same layout as
    // state_mean and state_std.
    state_[kJoints + i] =
        normalise(velocity_[i], p.state_mean[kJoints + i], p.state_std[kJoints + i]);
  }
  model_.network->forward_into(state_, hidden1_, hidden2_, mu_, sigma_, head_raw_);

  for (std::size_t c = 0; c < kTactilePixels; ++c) {
    if (p.valid_mask[c] == 0) {
      residual_[c] = 0.0f;
      continue;
    }
    // clamp2 lets NaN through, and a NaN that reached the EMA would stay in it until a reset, so a
    // NaN expectation counts as 0.
    const float m = std::isnan(mu_[c]) ? 0.0f : clamp2(mu_[c]);
    const float v = pressure[c];
    residual_[c] = std::isfinite(v) && v >= 0.0f ? clamp2(v - m) : 0.0f;
  }
  if (!ema_) {
    ema_.emplace(kTactilePixels);
    // The first frame seeds the EMA at full value; starting from 0 would show only 40 % of it.
    for (std::size_t c = 0; c < kTactilePixels; ++c) (*ema_)[c] = residual_[c] - p.bias_offset[c];
  } else {
    for (std::size_t c = 0; c < kTactilePixels; ++c) {
      (*ema_)[c] = 0.6f * (*ema_)[c] + 0.4f * (residual_[c] - p.bias_offset[c]);
    }
  }
  for (std::size_t c = 0; c < kTactilePixels; ++c) {
    // As fmax, NaN-ignoring: a NaN ema gives 0, a NaN sigma counts as 1e-6.
    const float e = (*ema_)[c], s = sigma_[c];
    z_[c] = (e > 0.0f ? e : 0.0f) / (s > 1e-6f ? s : 1e-6f);
    // Done after the smoothing, which subtracts the offset itself; any earlier and it would count
    // twice in the EMA.
    if (p.valid_mask[c] != 0) residual_[c] -= p.bias_offset[c];
  }
  ResidualOutput out{std::vector<float>(kTactilePixels), std::vector<float>(kTactilePixels)};
  for (std::size_t c = 0; c < kTactilePixels; ++c) {
    const bool negative = pressure[c] < 0.0f;
    // The mark goes on the output copies only, so the EMA is not drawn towards −1.
    out.residual[c] = negative ? -1.0f : residual_[c];
    out.z[c] = negative ? -1.0f : z_[c];
  }
  return out;
}

ResidualOutput fallback_residual_output(std::span<const float> pressure) {
  const std::size_t n = std::min(pressure.size(), kTactilePixels);
  ResidualOutput out{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i)
    out.residual[i] = out.z[i] = pressure[i] < 0.0f ? -1.0f : 0.0f;
  return out;
}

BinaryContactDetector::BinaryContactDetector(const ContactParams& params)
    : z_threshold_(params.z_threshold), thr_scale_user_(params.thr_scale_user) {}

void BinaryContactDetector::set_params(const ContactParams& params) {
  z_threshold_ = params.z_threshold;
  thr_scale_user_ = params.thr_scale_user;
  // A contact in progress needs two more supported frames under the new thresholds before it is
  // reported again.
  counters_.fill(0);
}

std::vector<float> BinaryContactDetector::detect(std::span<const float> z) {
  // More sensitivity lowers the threshold: with a user scale of 1, sensitivity 2 halves it. The
  // floor prevents a division by zero.
  const float f = thr_scale_user_ / std::fmax(sensitivity_, 0.001f);
  const std::size_t n = std::min({z_threshold_.size(), z.size(), raw_.size()});
  for (std::size_t i = 0; i < n; ++i) raw_[i] = z[i] >= 0.0f && z[i] > z_threshold_[i] * f;
  spatial_.fill(0);
  constexpr int kRows = static_cast<int>(kTactileRows), kCols = static_cast<int>(kTactileCols);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      // The vote reads raw_ and writes spatial_, so the result does not depend on the scan order.
      if (!raw_[static_cast<std::size_t>(r * kCols + c)]) continue;
      const int r0 = std::max(r - 1, 0), r1 = std::min(r + 1, kRows - 1);
      const int c0 = std::max(c - 1, 0), c1 = std::min(c + 1, kCols - 1);
      const int cells = (r1 - r0 + 1) * (c1 - c0 + 1);
      int on = 0;
      for (int rr = r0; rr <= r1; ++rr) {
        for (int cc = c0; cc <= c1; ++cc) on += raw_[static_cast<std::size_t>(rr * kCols + cc)];
      }
      // Integer form of 4·cells/9 rounded up, with the taxel itself counted: 4 of 9 inside the
      // grid, 3 of 6 at an edge, 2 of 4 in a corner.
      const int need = std::max((4 * cells + 8) / 9, 1);
      spatial_[static_cast<std::size_t>(r * kCols + c)] = on >= need;
    }
  }
  for (std::size_t i = 0; i < kTactilePixels; ++i) {
    if (spatial_[i]) {
      // Stops at 255, because wrapping to 0 would interrupt a lasting contact.
      if (counters_[i] < 255) ++counters_[i];
      output_[i] = counters_[i] >= 2;
    } else {
      // Only the onset is debounced: a single unsupported frame ends the contact at once.
      counters_[i] = 0;
      output_[i] = 0;
    }
  }
  std::vector<float> out(kTactilePixels);
  for (std::size_t i = 0; i < kTactilePixels; ++i) {
    const float zi = i < z.size() ? z[i] : 0.0f;
    // The sign is tested first, so a taxel without data gives −1 whatever its flag says.
    out[i] = zi < 0.0f ? -1.0f : (output_[i] ? 1.0f : 0.0f);
  }
  return out;
}

}  // namespace ovix::tactile
