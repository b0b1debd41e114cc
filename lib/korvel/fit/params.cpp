/*
 * Gives the 61 hand-model parameters their names, units and bounds, and converts between full
 * vectors and the shorter vector of free entries. Names, units and bounds rest on one layout, six
 * transmitter values followed by five blocks of 11, so a change of order must be made in all
 * three. ParameterProjection does not depend on that layout: it takes a vector of any length,
 * checks the fixed list once on construction and relies on it afterwards.
 */
#include "korvel/fit/params.hpp"

#include <numbers>

#include "base/crash.hpp"

namespace ovix::korvel {
namespace {

constexpr const char* kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};
constexpr const char* kBlockSuffixes[11] = {
    ".meta_pos.x",      ".meta_pos.z",       ".bones.proximal", ".bones.middle",
    ".bones.distal",    ".emf_rx_pos.x",     ".emf_rx_pos.y",   ".emf_rx_pos.z",
    ".emf_rx_rpy.roll", ".emf_rx_rpy.pitch", ".emf_rx_rpy.yaw"};
constexpr const char* kTxNames[6] = {"emf_tx_pos.x",    "emf_tx_pos.y",     "emf_tx_pos.z",
                                     "emf_tx_rpy.roll", "emf_tx_rpy.pitch", "emf_tx_rpy.yaw"};

}  // namespace

// Past the first six, i − 6 splits into a finger (quotient by 11) and a value (remainder): 19
// gives 13 = 1·11 + 2, so "index.bones.proximal".
std::string param_name(std::size_t i) {
  if (i < 6) return kTxNames[i];
  if (i >= kNumParams) ovix::base::crash("parameter index out of range");
  return std::string(kFingerNames[(i - 6) / 11]) + kBlockSuffixes[(i - 6) % 11];
}

const char* param_unit(std::size_t i) {
  if (i < 6) return i < 3 ? "mm" : "rad";
  // Block offsets 0 to 7 are lengths; 8 to 10 are the coil's roll, pitch and yaw.
  return (i - 6) % 11 < 8 ? "mm" : "rad";
}

Result<std::pair<std::vector<double>, std::vector<double>>, std::string> default_bounds(
    const HandModel& model) {
  const std::vector<double> x0 = model.to_vec();
  if (x0.size() != kNumParams) {
    return fail("hand model parameter length " + std::to_string(x0.size()) +
                " does not match NUM_PARAMS 61");
  }
  constexpr double pi = std::numbers::pi;
  std::vector<double> lo(kNumParams), hi(kNumParams);
  for (std::size_t i = 0; i < 3; ++i) {
    lo[i] = x0[i] - 200;
    hi[i] = x0[i] + 200;
    lo[3 + i] = -pi;
    hi[3 + i] = pi;
  }
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t b = 6 + 11 * f;
    for (std::size_t k = 0; k < 2; ++k) {
      lo[b + k] = x0[b + k] - 100;
      hi[b + k] = x0[b + k] + 100;
    }
    // Bones and coil mounts get absolute ranges rather than ranges around x0. A model value
    // outside them, such as a bone of 0.5 mm, gives a start that lm_solve rejects under these
    // bounds.
    for (std::size_t k = 2; k < 5; ++k) {
      lo[b + k] = 1;
      hi[b + k] = 200;
    }
    // Row 0 is the thumb's box. Row 1 serves the other fingers, and its centre (0, −5, 15) equals
    // kCoilMountTargetMm.
    const double pos_lo[2][3] = {{-10, -20, 0}, {-5, -10, 10}};
    const double pos_hi[2][3] = {{10, 0, 30}, {5, 0, 20}};
    const double rot = f == 0 ? pi / 6 : pi / 12;
    for (std::size_t k = 0; k < 3; ++k) {
      lo[b + 5 + k] = pos_lo[f == 0 ? 0 : 1][k];
      hi[b + 5 + k] = pos_hi[f == 0 ? 0 : 1][k];
      lo[b + 8 + k] = -rot;
      hi[b + 8 + k] = rot;
    }
  }
  return std::pair{std::move(lo), std::move(hi)};
}

ParameterProjection::ParameterProjection(std::span<const double> x0,
                                         std::span<const std::size_t> fixed)
    : base_(x0.begin(), x0.end()), fixed_(x0.size(), 0), map_(x0.size(), 0) {
  const std::size_t n = x0.size();
  for (std::size_t i : fixed) {
    if (i >= n) {
      ovix::base::crash("fixed parameter index " + std::to_string(i) +
                        " out of bounds for full len " + std::to_string(n));
    }
    if (fixed_[i]) ovix::base::crash("duplicate fixed parameter index " + std::to_string(i));
    fixed_[i] = 1;
  }
  std::size_t count = 0;
  // With four entries and index 1 fixed, map_ becomes {0, 1, 1, 2}. A fixed position holds the
  // index of the next free one, so check is_fixed before using it.
  for (std::size_t i = 0; i < n; ++i) {
    map_[i] = count;
    if (!fixed_[i]) ++count;
  }
  // Equals count, because duplicate and out-of-range indices have already crashed above.
  free_count_ = n - fixed.size();
}

std::vector<double> ParameterProjection::restrict(std::span<const double> full) const {
  if (full.size() != base_.size()) {
    ovix::base::crash("full vector length " + std::to_string(full.size()) +
                      " != projection full length " + std::to_string(base_.size()));
  }
  std::vector<double> out;
  out.reserve(free_count_);
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (!fixed_[i]) out.push_back(full[i]);
  }
  return out;
}

void ParameterProjection::expand_into(std::span<const double> free,
                                      std::vector<double>& full) const {
  if (free.size() != free_count_) {
    ovix::base::crash("reduced vector length " + std::to_string(free.size()) +
                      " != projection reduced length " + std::to_string(free_count_));
  }
  // Copying the base sets the size and restores the fixed entries. It overwrites full before free
  // is read, so free must not view the same storage. Base {1, 2, 3} with index 1 fixed and free
  // {7, 9} gives {7, 2, 9}.
  full = base_;
  std::size_t k = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (!fixed_[i]) full[i] = free[k++];
  }
}

std::vector<double> ParameterProjection::expand(std::span<const double> free) const {
  std::vector<double> full;
  expand_into(free, full);
  return full;
}

}  // namespace ovix::korvel
