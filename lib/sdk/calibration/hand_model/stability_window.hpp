#pragma once

// A sliding window over the latest frames of 3-D points: the largest per-coordinate variance
// over the window, compared with a threshold, tells whether the points held still.

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace ovix::sdk {

class StabilityWindow {
 public:
  /// The variance reported when none could be computed.
  static constexpr double kNoVariance = std::numeric_limits<double>::max();

  StabilityWindow(std::size_t window_len, double threshold)
      : window_len_(window_len), threshold_(threshold), ring_(window_len) {}

  /// Adds one frame (points widened to double) and tests the window: true when it holds
  /// `window_len` frames of one point count whose largest variance is at most the threshold.
  bool push(std::span<const std::array<float, 3>> points);
  /// Empties the window; `last_variance` becomes `kNoVariance`.
  void reset();

  double last_variance() const { return last_variance_; }
  double threshold() const { return threshold_; }
  std::size_t window_len() const { return window_len_; }

 private:
  std::size_t window_len_;
  double threshold_;
  double last_variance_ = kNoVariance;
  // The frames, oldest at `head_`; a slot keeps its storage, so that a full window pushes
  // without allocating.
  std::vector<std::vector<std::array<double, 3>>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

/// The stillness window of a held pose (20 frames, 0.0002 m²) and the movement window before
/// each pose after the first (10 frames, 0.00002).
inline constexpr std::size_t kStillWindowLen = 20;
inline constexpr double kStillThreshold = 0.0002;
inline constexpr std::size_t kMovementWindowLen = 10;
inline constexpr double kMovementThreshold = 0.00002;

}  // namespace ovix::sdk
