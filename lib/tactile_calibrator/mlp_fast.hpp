#pragma once

// The run-time form of the contact network: plain parameter vectors and a forward pass that
// works in caller-owned buffers.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "tactile_calibrator/error.hpp"
#include "tactile_calibrator/mlp_tensors.hpp"

namespace ovix::tactile {

/// Immutable once built; may be read by several threads at once.
class BaselineMlpFast {
 public:
  /// Builds the network from the complete bytes of a safetensors file holding the eight
  /// parameter tensors (F32, exact shapes; other tensors and metadata ignored). Every defect
  /// is a `ModelParse` "baseline_mlp_fast: ..." error; `in_dim`, `out_dim` and `sigma_min`
  /// come from the arguments.
  static Result<BaselineMlpFast, CalibratorError> from_safetensors(
      std::span<const std::uint8_t> bytes, std::size_t in_dim, std::size_t out_dim,
      float sigma_min);
  /// Every parameter 0: mu = 0 and sigma = ln 2 + sigma_min for any input.
  static BaselineMlpFast zeros(std::size_t in_dim, std::size_t out_dim, float sigma_min);
  /// From parameter vectors in `Param` order with the sizes of `param_shape` (a programming
  /// error otherwise).
  static BaselineMlpFast from_params(std::array<std::vector<float>, kParamCount> params,
                                     std::size_t in_dim, std::size_t out_dim, float sigma_min);

  /// One forward pass of `input` (exactly `in_dim` values; another length stops the
  /// process). The buffers are resized to 256, 256, out_dim, out_dim, out_dim and
  /// overwritten: hidden activations, mu, sigma and the raw spread-head output. Allocates
  /// nothing once the buffers have reached their sizes.
  void forward_into(std::span<const float> input, std::vector<float>& hidden1,
                    std::vector<float>& hidden2, std::vector<float>& mu, std::vector<float>& sigma,
                    std::vector<float>& head_raw) const;

  const std::vector<float>& param(Param p) const { return params_[p]; }
  std::size_t in_dim() const { return in_dim_; }
  std::size_t out_dim() const { return out_dim_; }
  float sigma_min() const { return sigma_min_; }

 private:
  BaselineMlpFast() = default;
  std::array<std::vector<float>, kParamCount> params_;
  std::size_t in_dim_ = 0;
  std::size_t out_dim_ = 0;
  float sigma_min_ = 0.0f;
};

/// y = W·x for a row-major [y.size(), x.size()] matrix W.
void matvec_f32(std::span<const float> w, std::span<const float> x, std::span<float> y);
/// v[i] = max(v[i] + b[i], 0) over the shorter of the two; a NaN sum becomes 0.
void add_bias_relu(std::span<float> v, std::span<const float> b);
/// v[i] += b[i] over the shorter of the two.
void add_bias(std::span<float> v, std::span<const float> b);
/// sigma = max(r, 0) + log1p(exp(-|r|)) + sigma_min, the overflow-free softplus.
float softplus_sigma(float r, float sigma_min);

}  // namespace ovix::tactile
