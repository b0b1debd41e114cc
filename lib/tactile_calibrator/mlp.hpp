#pragma once

// The trainable form of the contact network: parameters, a forward pass over a batch that
// keeps its activations, inverted dropout, the backward pass and saving as safetensors.
// A template over the scalar: float trains, double serves gradient checks.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

#include "tactile_calibrator/mlp_tensors.hpp"
#include "tactile_calibrator/random.hpp"

namespace ovix::tactile {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// The eight parameter tensors (or their gradients), flat and row-major, in `Param` order.
template <class T>
using ParamSet = std::array<std::vector<T>, kParamCount>;

template <class T>
class BaselineMlp {
 public:
  /// Creates the four layers; each weight and bias uniform in ±1/√(input width of the layer).
  BaselineMlp(std::size_t in_dim, std::size_t out_dim, T sigma_min, T dropout, Rng& rng);

  /// Re-initialises the spread head: bias = ln(e^max(initial_sigma − sigma_min, 0.001) − 1)
  /// (computed in single precision), weight normal with deviation 0.01.
  void init_log_sigma_head(T sigma_min, T initial_sigma, Rng& rng);

  /// Forward pass of a batch x [N, in_dim]; `mu` and `sigma` are [N, out_dim]. With `train`
  /// dropout is applied to both hidden layers, its masks drawn from `rng`. The activations
  /// are kept for `backward`.
  void forward(const RowMatrix<T>& x, bool train, Rng* rng);
  const RowMatrix<T>& mu() const { return mu_; }
  const RowMatrix<T>& sigma() const { return sigma_; }

  /// Gradients of a loss with respect to every parameter, given its gradients with respect
  /// to the last forward pass's `mu` and `sigma`.
  void backward(const RowMatrix<T>& d_mu, const RowMatrix<T>& d_sigma, ParamSet<T>& grads) const;

  ParamSet<T>& params() { return params_; }
  const ParamSet<T>& params() const { return params_; }
  std::size_t in_dim() const { return in_dim_; }
  std::size_t out_dim() const { return out_dim_; }

  /// The parameters as a safetensors file of eight F32 tensors, no metadata.
  std::vector<std::uint8_t> save_safetensors() const;

 private:
  std::size_t in_dim_;
  std::size_t out_dim_;
  T sigma_min_;
  T dropout_;
  ParamSet<T> params_;
  // Kept by `forward` for `backward`.
  bool train_ = false;
  RowMatrix<T> x_, pre1_, mask1_, d1_, pre2_, mask2_, d2_, r_, mu_, sigma_;
};

/// The masked Laplace negative log-likelihood without its constant:
/// Σ m·(|y − mu|/s + ln s) / (Σ m + 1e-8).
template <class T>
T training_loss(const RowMatrix<T>& mu, const RowMatrix<T>& sigma, const RowMatrix<T>& y,
                const RowMatrix<T>& m);

/// Its gradients with respect to mu and sigma (the sign of 0 taken as 0).
template <class T>
void training_loss_gradient(const RowMatrix<T>& mu, const RowMatrix<T>& sigma,
                            const RowMatrix<T>& y, const RowMatrix<T>& m, RowMatrix<T>& d_mu,
                            RowMatrix<T>& d_sigma);

/// AdamW over a parameter set. Per step t (from 1): θ ← θ(1 − lr·wd); m ← β1·m + (1 − β1)·g;
/// v ← β2·v + (1 − β2)·g²; θ ← θ − lr·m̂/(√v̂ + ε) with m̂ = m/(1 − β1^t), v̂ = v/(1 − β2^t).
class AdamW {
 public:
  struct Options {
    double beta1 = 0.9;
    double beta2 = 0.999;
    double eps = 1e-8;
    double weight_decay = 1e-4;
  };
  AdamW(const ParamSet<float>& shape_of, Options options);
  void step(ParamSet<float>& params, const ParamSet<float>& grads, double lr);
  std::uint64_t steps() const { return t_; }

 private:
  Options options_;
  ParamSet<double> m_, v_;
  std::uint64_t t_ = 0;
};

extern template class BaselineMlp<float>;
extern template class BaselineMlp<double>;

}  // namespace ovix::tactile
