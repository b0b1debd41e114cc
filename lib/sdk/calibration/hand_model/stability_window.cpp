/*
 * Keeps the latest frames in a ring and judges stillness by the largest population variance of any
 * single coordinate. A push replaces the oldest frame once the ring is full, and the variance is
 * computed only when all slots hold frames with the same non-zero point count.
 */
#include "sdk/calibration/hand_model/stability_window.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"

namespace ovix::sdk {

bool StabilityWindow::push(std::span<const std::array<float, 3>> points) {
  // Cleared first, so that an early return does not leave the previous window's variance behind.
  last_variance_ = kNoVariance;
  // Also keeps the modulo operations below from dividing by zero.
  if (window_len_ == 0) return false;
  std::size_t slot = 0;
  if (count_ < window_len_) {
    // The next free slot: with length 3, head 0 and two frames held, slot 2.
    slot = (head_ + count_) % window_len_;
    ++count_;
  } else {
    slot = head_;  // the oldest frame leaves
    head_ = (head_ + 1) % window_len_;
  }
  std::vector<std::array<double, 3>>& frame = ring_[slot];
  frame.clear();
  for (const auto& p : points) frame.push_back({p[0], p[1], p[2]});

  if (count_ < window_len_) return false;
  auto at = [&](std::size_t age) -> const std::vector<std::array<double, 3>>& {
    return ring_[(head_ + age) % window_len_];
  };
  const std::size_t n = at(0).size();
  if (n == 0) return false;
  // Equal sizes must be established before the variance loops, which index each frame up to `n`.
  bool consistent = true;
  for (std::size_t age = 0; age < count_; ++age) consistent = consistent && at(age).size() == n;
  if (!consistent) {
    std::vector<std::size_t> counts;
    counts.reserve(count_);
    for (std::size_t age = 0; age < count_; ++age) counts.push_back(at(age).size());
    OVIX_LOG_WARN("ovix_sdk::execute::executors::calibrate::stability",
                  "[stability] Inconsistent frame sizes in window: expected {} points, got {}", n,
                  counts);
    return false;
  }
  const double m = static_cast<double>(count_);
  double largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      double sum = 0;
      // Storage order is enough here: the window is full, so each slot holds a current frame, and
      // a sum over them does not depend on age.
      for (const auto& f : ring_) sum += f[i][k];
      const double mean = sum / m;
      double squares = 0;
      for (const auto& f : ring_) squares += (f[i][k] - mean) * (f[i][k] - mean);
      const double variance = squares / m;
      if (!std::isnan(variance)) largest = std::max(largest, variance);
    }
  }
  last_variance_ = largest;
  return last_variance_ <= threshold_;
}

void StabilityWindow::reset() {
  // The old points stay in their slots; a zero count hides them, and `push` clears a slot before
  // refilling it.
  head_ = 0;
  count_ = 0;
  last_variance_ = kNoVariance;
}

}  // namespace ovix::sdk
