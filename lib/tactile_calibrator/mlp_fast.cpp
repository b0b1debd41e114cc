/*
 * Loads a network with two hidden layers from safetensors bytes or ready-made vectors, and runs
 * its forward pass. Both ways in check each parameter against param_shape, because matvec_f32
 * takes its dimensions from the x and y spans and never compares them with the weights. Bad file
 * bytes come back as errors, while wrongly sized vectors or inputs stop the process. Two weight,
 * bias and relu stages lead to hidden2, from which both heads are computed; softplus then turns
 * the raw spread into sigma.
 */
#include "tactile_calibrator/mlp_fast.hpp"

#include <fmt/format.h>

#include <Eigen/Core>
#include <cmath>
#include <cstring>

#include "base/crash.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"

namespace ovix::tactile {
namespace {

namespace st = safetensors;

Result<std::vector<float>, std::string> load_f32_tensor(const st::File& file, std::string_view name,
                                                        const ParamShape& shape) {
  auto t = file.tensor(name);
  if (!t) return fail(fmt::format("baseline_mlp_fast: tensor {}: {}", name, t.error()));
  // A bias is stored with one dimension, so its column count of 1 is left out: fc1.bias must be
  // [256], not [256, 1].
  std::vector<std::uint64_t> expected{shape.rows};
  if (!shape.is_bias) expected.push_back(shape.cols);
  if ((*t)->shape != expected) {
    return fail(fmt::format("baseline_mlp_fast: tensor {} shape {} != expected {}", name,
                            st::shape_text((*t)->shape), st::shape_text(expected)));
  }
  if ((*t)->dtype != st::Dtype::F32) {
    return fail(fmt::format("baseline_mlp_fast: tensor {} dtype {} != F32", name,
                            st::to_string((*t)->dtype)));
  }
  const auto data = (*t)->data;
  // The vector holds whole floats but the memcpy copies data.size() bytes: 10 bytes would get room
  // for 8.
  if (data.size() % 4 != 0) {
    return fail(fmt::format("baseline_mlp_fast: tensor {} byte length {} not divisible by 4", name,
                            data.size()));
  }
  std::vector<float> out(data.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), data.data(), data.size());  // little-endian host
  // A NaN in a hidden layer would not show up later, since add_bias_relu turns NaN sums into 0, so
  // it has to be caught at load.
  for (const float v : out) {
    if (!std::isfinite(v)) {
      return fail(fmt::format("baseline_mlp_fast: tensor {} holds a non-finite value", name));
    }
  }
  return out;
}

}  // namespace

float softplus_sigma(float r, float sigma_min) {
  // For r > 0 this uses ln(1 + e^r) = r + ln(1 + e^-r), so the exponent is never positive. At r =
  // 100, e^100 would overflow a float; here the log term vanishes and 100 + sigma_min remains.
  return std::log1p(std::exp(-std::fabs(r))) + std::fmax(r, 0.0f) + sigma_min;
}

void matvec_f32(std::span<const float> w, std::span<const float> x, std::span<float> y) {
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> W(w.data(), static_cast<Eigen::Index>(y.size()),
                                     static_cast<Eigen::Index>(x.size()));
  const Eigen::Map<const Eigen::VectorXf> X(x.data(), static_cast<Eigen::Index>(x.size()));
  Eigen::Map<Eigen::VectorXf> Y(y.data(), static_cast<Eigen::Index>(y.size()));
  // noalias lets Eigen write straight into y without a temporary, which holds only while y
  // overlaps neither w nor x.
  Y.noalias() = W * X;
}

void add_bias_relu(std::span<float> v, std::span<const float> b) {
  const std::size_t n = std::min(v.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float sum = v[i] + b[i];
    v[i] = sum > 0.0f ? sum : 0.0f;  // as fmax(sum, 0): NaN gives 0; this form vectorises
  }
}

void add_bias(std::span<float> v, std::span<const float> b) {
  const std::size_t n = std::min(v.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) v[i] += b[i];
}

Result<BaselineMlpFast, CalibratorError> BaselineMlpFast::from_safetensors(
    std::span<const std::uint8_t> bytes, std::size_t in_dim, std::size_t out_dim, float sigma_min) {
  auto file = st::File::parse(bytes);
  if (!file) {
    return fail(
        CalibratorError::model_parse("baseline_mlp_fast: parse safetensors: " + file.error()));
  }
  BaselineMlpFast net;
  // Tensors load in Param order and the first failure returns, so one error is reported and no
  // partly filled network gets out.
  for (std::size_t p = 0; p < kParamCount; ++p) {
    auto t = load_f32_tensor(*file, kParamNames[p], param_shape(p, in_dim, out_dim));
    if (!t) return fail(CalibratorError::model_parse(std::move(t.error())));
    net.params_[p] = std::move(*t);
  }
  net.in_dim_ = in_dim;
  net.out_dim_ = out_dim;
  net.sigma_min_ = sigma_min;
  return net;
}

BaselineMlpFast BaselineMlpFast::zeros(std::size_t in_dim, std::size_t out_dim, float sigma_min) {
  std::array<std::vector<float>, kParamCount> params;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    params[p].assign(param_shape(p, in_dim, out_dim).size(), 0.0f);
  }
  return from_params(std::move(params), in_dim, out_dim, sigma_min);
}

BaselineMlpFast BaselineMlpFast::from_params(std::array<std::vector<float>, kParamCount> params,
                                             std::size_t in_dim, std::size_t out_dim,
                                             float sigma_min) {
  for (std::size_t p = 0; p < kParamCount; ++p) {
    // Compares element counts only: a transposed 40 × 256 weight has the same 10240 values as 256
    // × 40 and passes, so callers must supply row-major data with one row per output.
    if (params[p].size() != param_shape(p, in_dim, out_dim).size()) {
      base::crash("BaselineMlpFast: parameter vector of the wrong size");
    }
  }
  BaselineMlpFast net;
  net.params_ = std::move(params);
  net.in_dim_ = in_dim;
  net.out_dim_ = out_dim;
  net.sigma_min_ = sigma_min;
  return net;
}

void BaselineMlpFast::forward_into(std::span<const float> input, std::vector<float>& hidden1,
                                   std::vector<float>& hidden2, std::vector<float>& mu,
                                   std::vector<float>& sigma, std::vector<float>& head_raw) const {
  // The input length becomes the column count of the first product, so a longer input would read
  // past the end of the fc1 weights.
  if (input.size() != in_dim_) {
    base::crash(fmt::format("forward_into: input.len()={} != in_dim={}", input.size(), in_dim_));
  }
  // The sizes must be set before the products, which take their row counts from the output
  // buffers. The five buffers must be distinct vectors.
  hidden1.resize(kHidden, 0.0f);
  hidden2.resize(kHidden, 0.0f);
  mu.resize(out_dim_, 0.0f);
  sigma.resize(out_dim_, 0.0f);
  head_raw.resize(out_dim_, 0.0f);
  matvec_f32(params_[kFc1W], input, hidden1);
  add_bias_relu(hidden1, params_[kFc1B]);
  matvec_f32(params_[kFc2W], hidden1, hidden2);
  add_bias_relu(hidden2, params_[kFc2B]);
  matvec_f32(params_[kMuW], hidden2, mu);
  add_bias(mu, params_[kMuB]);
  // Both heads read hidden2, so it must stay unchanged from its relu to this product.
  matvec_f32(params_[kLsW], hidden2, head_raw);
  add_bias(head_raw, params_[kLsB]);
  // softplus_sigma over the vector, with Eigen's vectorised exp and log1p.
  const auto n = static_cast<Eigen::Index>(std::min(head_raw.size(), sigma.size()));
  const Eigen::Map<const Eigen::ArrayXf> r(head_raw.data(), n);
  Eigen::Map<Eigen::ArrayXf>(sigma.data(), n) = (-r.abs()).exp().log1p() + r.max(0.0f) + sigma_min_;
}

}  // namespace ovix::tactile
