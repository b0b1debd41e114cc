/*
 * Trains a two-hidden-layer network that predicts a mean and a spread per output. A forward pass
 * stores its activations, the loss gradient turns the two outputs into derivatives, the backward
 * pass carries these to the eight parameter tensors, and the optimiser updates the parameters from
 * them. Backward therefore has to follow the forward pass it belongs to, with the parameters
 * unchanged in between. Weights sit at even indices with their biases right after them, which
 * several functions here rely on.
 */
#include "tactile_calibrator/mlp.hpp"

#include <cmath>
#include <cstring>

#include "tactile_calibrator/formats/safetensors.hpp"

namespace ovix::tactile {
namespace {

// These maps view the flat parameter vectors without copying, so they are valid only until a
// vector is resized.
template <class T>
using MapMatrix = Eigen::Map<const RowMatrix<T>>;
template <class T>
using MapRow = Eigen::Map<const Eigen::Matrix<T, 1, Eigen::Dynamic>>;

// The map does not check its size: rows times cols must equal the tensor's length.
template <class T>
MapMatrix<T> weight(const ParamSet<T>& p, std::size_t i, std::size_t rows, std::size_t cols) {
  return MapMatrix<T>(p[i].data(), static_cast<Eigen::Index>(rows),
                      static_cast<Eigen::Index>(cols));
}
template <class T>
MapRow<T> bias(const ParamSet<T>& p, std::size_t i) {
  return MapRow<T>(p[i].data(), static_cast<Eigen::Index>(p[i].size()));
}

// y = x·Wᵀ + b for a row-major [out, in] weight.
template <class T>
void linear(const RowMatrix<T>& x, const ParamSet<T>& p, std::size_t w, std::size_t rows,
            std::size_t cols, RowMatrix<T>& y) {
  // Writing straight into y skips a temporary, so y must not be the same matrix as x.
  y.noalias() = x * weight(p, w, rows, cols).transpose();
  y.rowwise() += bias(p, w + 1);
}

// The generator is touched only when training, so it may be null otherwise. Without training the
// mask keeps its old content, and backward has to skip it.
template <class T>
void relu_dropout(const RowMatrix<T>& pre, bool train, T p, Rng* rng, RowMatrix<T>& mask,
                  RowMatrix<T>& out) {
  out = (pre.array() > T(0)).select(pre, T(0));  // NaN is not above 0: it becomes 0
  if (!train) return;
  // Survivors are scaled up to keep the expected activation: with p = 0.2 they are multiplied by
  // 1.25. p must be below 1.
  const T keep = T(1) / (T(1) - p);
  mask.resize(pre.rows(), pre.cols());
  // One draw per element in row order, even where the activation is already 0, so the number of
  // draws depends only on the batch shape.
  for (Eigen::Index i = 0; i < mask.size(); ++i) {
    mask.data()[i] = rng->uniform_f32() >= static_cast<float>(p) ? keep : T(0);
  }
  out.array() *= mask.array();
}

}  // namespace

template <class T>
BaselineMlp<T>::BaselineMlp(std::size_t in_dim, std::size_t out_dim, T sigma_min, T dropout,
                            Rng& rng)
    : in_dim_(in_dim), out_dim_(out_dim), sigma_min_(sigma_min), dropout_(dropout) {
  for (std::size_t p = 0; p < kParamCount; ++p) {
    const ParamShape shape = param_shape(p, in_dim, out_dim);
    // A layer's weight and bias share the bound 1/√(input width of the layer).
    const std::size_t fan_in = param_shape(p & ~std::size_t{1}, in_dim, out_dim).cols;
    // Clearing the lowest index bit maps a bias to its weight, for example 3 to 2. A layer with
    // 256 inputs gets the bound 1/16.
    const double bound = 1.0 / std::sqrt(static_cast<double>(fan_in));
    params_[p].resize(shape.size());
    for (T& v : params_[p]) v = static_cast<T>(rng.uniform(-bound, bound));
  }
}

template <class T>
void BaselineMlp<T>::init_log_sigma_head(T sigma_min, T initial_sigma, Rng& rng) {
  // The bias is the inverse softplus of the wanted spread above the minimum. For an initial 1.0
  // and minimum 0.1, ln(e^0.9 - 1) is about 0.378, and forward turns it back into 1.0 when the
  // network has the same minimum. The floor of 0.001 keeps the logarithm's argument positive.
  const float arg =
      std::fmax(static_cast<float>(initial_sigma) - static_cast<float>(sigma_min), 0.001f);
  const float c = std::log(std::exp(arg) - 1.0f);
  for (T& v : params_[kLsB]) v = static_cast<T>(c);
  for (T& v : params_[kLsW]) v = static_cast<T>(0.01 * rng.normal());
}

template <class T>
void BaselineMlp<T>::forward(const RowMatrix<T>& x, bool train, Rng* rng) {
  train_ = train;
  x_ = x;
  linear(x_, params_, kFc1W, kHidden, in_dim_, pre1_);
  relu_dropout(pre1_, train, dropout_, rng, mask1_, d1_);
  linear(d1_, params_, kFc2W, kHidden, kHidden, pre2_);
  relu_dropout(pre2_, train, dropout_, rng, mask2_, d2_);
  linear(d2_, params_, kMuW, out_dim_, kHidden, mu_);
  linear(d2_, params_, kLsW, out_dim_, kHidden, r_);
  // Softplus in a form that does not overflow: at r = 100, e^r exceeds single precision, while
  // this gives 100 plus the minimum. For very negative r the spread settles at the minimum.
  sigma_ = ((-r_.array().abs()).exp().log1p() + r_.array().max(T(0)) + sigma_min_).matrix();
}

template <class T>
void BaselineMlp<T>::backward(const RowMatrix<T>& d_mu, const RowMatrix<T>& d_sigma,
                              ParamSet<T>& grads) const {
  // Sizes and clears the gradients; the copies below write into this storage without a length
  // check.
  for (std::size_t p = 0; p < kParamCount; ++p) grads[p].assign(params_[p].size(), T(0));
  auto set_weight = [&](std::size_t i, const RowMatrix<T>& g) {
    std::memcpy(grads[i].data(), g.data(), sizeof(T) * static_cast<std::size_t>(g.size()));
  };
  auto set_bias = [&](std::size_t i, const RowMatrix<T>& d) {
    // A bias acts on each row of the batch, so its gradient is the sum over the rows.
    const Eigen::Matrix<T, 1, Eigen::Dynamic> s = d.colwise().sum();
    std::memcpy(grads[i].data(), s.data(), sizeof(T) * static_cast<std::size_t>(s.size()));
  };
  // d sigma / d r is the logistic function of r.
  const RowMatrix<T> d_r = d_sigma.array() * ((-r_.array()).exp() + T(1)).inverse();
  set_weight(kMuW, d_mu.transpose() * d2_);
  set_bias(kMuB, d_mu);
  set_weight(kLsW, d_r.transpose() * d2_);
  set_bias(kLsB, d_r);

  // Both heads read the second hidden layer, so their gradients add up there.
  RowMatrix<T> d_h = d_mu * weight(params_, kMuW, out_dim_, kHidden);
  d_h.noalias() += d_r * weight(params_, kLsW, out_dim_, kHidden);
  if (train_) d_h.array() *= mask2_.array();
  // The test uses the values before ReLU, with slope 0 at exactly 0. From here d_h refers to those
  // values, as the gradients of the second layer require.
  d_h = (pre2_.array() > T(0)).select(d_h, T(0));
  set_weight(kFc2W, d_h.transpose() * d1_);
  set_bias(kFc2B, d_h);

  RowMatrix<T> d_h1 = d_h * weight(params_, kFc2W, kHidden, kHidden);
  if (train_) d_h1.array() *= mask1_.array();
  d_h1 = (pre1_.array() > T(0)).select(d_h1, T(0));
  set_weight(kFc1W, d_h1.transpose() * x_);
  set_bias(kFc1B, d_h1);
}

template <class T>
std::vector<std::uint8_t> BaselineMlp<T>::save_safetensors() const {
  std::vector<safetensors::TensorData> tensors;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    const ParamShape shape = param_shape(p, in_dim_, out_dim_);
    safetensors::TensorData t;
    t.name = std::string(kParamNames[p]);
    t.dtype = safetensors::Dtype::F32;
    t.shape = shape.is_bias ? std::vector<std::uint64_t>{shape.rows}
                            : std::vector<std::uint64_t>{shape.rows, shape.cols};
    t.data.resize(shape.size() * 4);
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // Values are narrowed to single precision, so a double network is not saved exactly.
      const auto v = static_cast<float>(params_[p][i]);
      std::memcpy(t.data.data() + 4 * i, &v, 4);  // little-endian host
    }
    tensors.push_back(std::move(t));
  }
  return safetensors::serialize(std::move(tensors));
}

template <class T>
T training_loss(const RowMatrix<T>& mu, const RowMatrix<T>& sigma, const RowMatrix<T>& y,
                const RowMatrix<T>& m) {
  const T total =
      (m.array() * ((y - mu).array().abs() / sigma.array() + sigma.array().log())).sum();
  // The small term makes an all-zero mask give 0 instead of 0/0. Masked-out elements must still be
  // finite with a positive spread, because 0 times NaN or infinity is NaN.
  return total / (m.sum() + T(1e-8));
}

template <class T>
void training_loss_gradient(const RowMatrix<T>& mu, const RowMatrix<T>& sigma,
                            const RowMatrix<T>& y, const RowMatrix<T>& m, RowMatrix<T>& d_mu,
                            RowMatrix<T>& d_sigma) {
  const T z = m.sum() + T(1e-8);
  // An unevaluated Eigen expression that reads y and mu again at each use, so d_mu must not be the
  // same matrix as mu.
  const auto diff = (y - mu).array();
  const auto sign = diff.unaryExpr([](T d) { return d > T(0) ? T(1) : (d < T(0) ? T(-1) : T(0)); });
  d_mu = (m.array() * -sign / sigma.array()) / z;
  // For y - mu = 1, spread 0.5 and a single active element, d_mu is -2 and d_sigma is 2 - 4 = -2:
  // descent widens the spread until it equals the absolute error.
  d_sigma = (m.array() * (sigma.array().inverse() - diff.abs() / sigma.array().square())) / z;
}

// Only the tensor sizes are taken; later steps must pass parameters and gradients of these same
// sizes.
AdamW::AdamW(const ParamSet<float>& shape_of, Options options) : options_(options) {
  for (std::size_t p = 0; p < kParamCount; ++p) {
    m_[p].assign(shape_of[p].size(), 0.0);
    v_[p].assign(shape_of[p].size(), 0.0);
  }
}

void AdamW::step(ParamSet<float>& params, const ParamSet<float>& grads, double lr) {
  // Counted before use, since t = 0 would make both corrections zero divisors.
  ++t_;
  const double b1 = options_.beta1, b2 = options_.beta2, eps = options_.eps;
  const double c1 = 1.0 - std::pow(b1, static_cast<double>(t_));
  const double c2 = 1.0 - std::pow(b2, static_cast<double>(t_));
  const double decay = 1.0 - lr * options_.weight_decay;
  // The moments and the update in double precision, the parameters in single.
  for (std::size_t p = 0; p < kParamCount; ++p) {
    float* theta = params[p].data();
    const float* g = grads[p].data();
    double* m = m_[p].data();
    double* v = v_[p].data();
    const std::size_t n = params[p].size();
    for (std::size_t i = 0; i < n; ++i) {
      const double gi = g[i];
      m[i] = b1 * m[i] + (1.0 - b1) * gi;
      v[i] = b2 * v[i] + (1.0 - b2) * gi * gi;
      // On the first step the corrections cancel the averaging: g = 0.5 gives 0.5/0.5, a move of
      // about lr whatever the gradient's size. Decay scales the parameter directly and stays out
      // of the moments.
      const double updated = theta[i] * decay - lr * (m[i] / c1) / (std::sqrt(v[i] / c2) + eps);
      theta[i] = static_cast<float>(updated);
    }
  }
}

// The template bodies live in this source file, so another scalar type needs its own
// instantiations here to link.
template class BaselineMlp<float>;
template class BaselineMlp<double>;
template float training_loss(const RowMatrix<float>&, const RowMatrix<float>&,
                             const RowMatrix<float>&, const RowMatrix<float>&);
template double training_loss(const RowMatrix<double>&, const RowMatrix<double>&,
                              const RowMatrix<double>&, const RowMatrix<double>&);
template void training_loss_gradient(const RowMatrix<float>&, const RowMatrix<float>&,
                                     const RowMatrix<float>&, const RowMatrix<float>&,
                                     RowMatrix<float>&, RowMatrix<float>&);
template void training_loss_gradient(const RowMatrix<double>&, const RowMatrix<double>&,
                                     const RowMatrix<double>&, const RowMatrix<double>&,
                                     RowMatrix<double>&, RowMatrix<double>&);

}  // namespace ovix::tactile
