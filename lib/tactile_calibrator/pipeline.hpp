#pragma once

// The run-time side of the contact model: per-frame residuals and one-sided z-scores
// (`ResidualPipeline`), and per-taxel contact decisions from them (`BinaryContactDetector`).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/loader.hpp"

namespace ovix::tactile {

/// Residual and z of one frame; both -1 for a taxel whose pressure is negative.
struct ResidualOutput {
  std::vector<float> residual;
  std::vector<float> z;
};

/// Compares each frame's pressure with the network's expectation for the joint state,
/// smooths the bias-corrected residual (EMA 0.6 / 0.4) and divides by the expected spread.
/// Owned by one task; works in buffers reserved at construction.
class ResidualPipeline {
 public:
  explicit ResidualPipeline(ContactModel model);

  /// One frame: `pressure` (744 values), joint positions (20, or absent) and the frame time in
  /// microseconds. A frame of another length or without positions resets the pipeline and
  /// gives nothing. Allocates only the two output vectors (and the first EMA).
  std::optional<ResidualOutput> step(std::span<const float> pressure,
                                     const std::optional<std::array<double, kJoints>>& qpos,
                                     std::uint64_t timestamp_us);
  /// Forgets the previous frame and the EMA.
  void reset();

  const ContactModel& model() const { return model_; }

 private:
  ContactModel model_;
  bool has_prev_ = false;
  std::array<double, kJoints> prev_qpos_{};
  double prev_time_ = 0.0;
  std::array<double, kJoints> velocity_{};
  std::array<float, kStateDim> state_{};
  std::vector<float> residual_;
  std::vector<float> z_;
  std::vector<float> mu_, sigma_, hidden1_, hidden2_, head_raw_;
  std::optional<std::vector<float>> ema_;
};

/// What the residual handler publishes when `step` gives nothing: for each of the first 744
/// values, -1 where negative and 0 otherwise, in both vectors.
ResidualOutput fallback_residual_output(std::span<const float> pressure);

/// Turns z-scores into contact: a threshold from the model (scaled by the user scale over
/// the sensitivity), spatial support on the 24 × 31 grid and a two-frame debounce.
class BinaryContactDetector {
 public:
  explicit BinaryContactDetector(const ContactParams& params);

  /// After a model reload: new thresholds and user scale, counters cleared; flags and the
  /// sensitivity stay.
  void set_params(const ContactParams& params);
  void set_sensitivity(float sensitivity) { sensitivity_ = sensitivity; }
  float sensitivity() const { return sensitivity_; }

  /// 744 values: -1 (z negative: no data), 1 (contact) or 0.
  std::vector<float> detect(std::span<const float> z);

  std::span<const std::uint8_t> counters() const { return counters_; }

 private:
  std::vector<float> z_threshold_;
  float thr_scale_user_ = 1.0f;
  float sensitivity_ = 1.0f;
  std::array<std::uint8_t, kTactilePixels> raw_{};
  std::array<std::uint8_t, kTactilePixels> spatial_{};
  std::array<std::uint8_t, kTactilePixels> output_{};
  std::array<std::uint8_t, kTactilePixels> counters_{};
};

}  // namespace ovix::tactile
