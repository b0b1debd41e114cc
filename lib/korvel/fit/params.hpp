#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "korvel/hand/hand_model.hpp"

namespace ovix::korvel {

// The calibration vector: the 61 hand-model values of `HandModel::to_vec` (transmitter pose
// 0..5, then 11 values per finger from 6 + 11·f), then 21 joint angles per pose.

inline constexpr std::size_t kNumParams = 61;

/// `meta_pos` x and z of every finger: held at their starting values.
inline constexpr std::array<std::size_t, 10> kFixedParams{6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

/// Name and unit of parameter i < 61 ("emf_tx_pos.x", "index.bones.proximal"; "mm"/"rad").
std::string param_name(std::size_t i);
const char* param_unit(std::size_t i);

/// Lower and upper bounds of the 61 hand-model values around the model's own values. Fails
/// with "hand model parameter length {n} does not match NUM_PARAMS 61".
Result<std::pair<std::vector<double>, std::vector<double>>, std::string> default_bounds(
    const HandModel& model);

/// Maps a full vector onto its free entries and back; fixed entries keep the base values.
class ParameterProjection {
 public:
  /// A fixed index ≥ n or listed twice is a broken invariant.
  ParameterProjection(std::span<const double> x0, std::span<const std::size_t> fixed);

  std::size_t full_size() const { return base_.size(); }
  std::size_t free_size() const { return free_count_; }
  bool is_fixed(std::size_t i) const { return fixed_[i] != 0; }
  /// Free index of a free position.
  std::size_t free_index(std::size_t i) const { return map_[i]; }

  std::vector<double> restrict(std::span<const double> full) const;
  std::vector<double> expand(std::span<const double> free) const;
  /// `expand` into an existing vector of the full length.
  void expand_into(std::span<const double> free, std::vector<double>& full) const;

 private:
  std::vector<double> base_;
  std::vector<unsigned char> fixed_;
  std::vector<std::size_t> map_;
  std::size_t free_count_ = 0;
};

}  // namespace ovix::korvel
