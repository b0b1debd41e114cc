#pragma once

// The contact network's eight parameter tensors: names (as stored in contact.safetensors),
// shapes and initialisation bounds, shared by the trainable and the run-time forms.

#include <array>
#include <cstdint>
#include <string_view>

namespace ovix::tactile {

/// Width of both hidden layers.
inline constexpr std::size_t kHidden = 256;
/// Added to every sigma.
inline constexpr float kSigmaMin = 0.1f;
inline constexpr float kDropout = 0.2f;

/// Parameter order: the order the network creates them in and the run-time form stores them.
enum Param : std::size_t { kFc1W, kFc1B, kFc2W, kFc2B, kMuW, kMuB, kLsW, kLsB, kParamCount };

inline constexpr std::array<std::string_view, kParamCount> kParamNames = {"fc1.weight",
                                                                          "fc1.bias",
                                                                          "fc2.weight",
                                                                          "fc2.bias",
                                                                          "mu_head.weight",
                                                                          "mu_head.bias",
                                                                          "log_sigma_head.weight",
                                                                          "log_sigma_head.bias"};

/// Rows and columns of a parameter (columns 1 for a bias). Weights are row-major with one row
/// per output unit: a layer computes y = W·x + b.
struct ParamShape {
  std::size_t rows = 0;
  std::size_t cols = 1;
  bool is_bias = false;
  std::size_t size() const { return rows * cols; }
};

constexpr ParamShape param_shape(std::size_t p, std::size_t in_dim, std::size_t out_dim) {
  switch (p) {
    case kFc1W:
      return {kHidden, in_dim, false};
    case kFc2W:
      return {kHidden, kHidden, false};
    case kMuW:
    case kLsW:
      return {out_dim, kHidden, false};
    case kFc1B:
    case kFc2B:
      return {kHidden, 1, true};
    default:
      return {out_dim, 1, true};
  }
}

}  // namespace ovix::tactile
