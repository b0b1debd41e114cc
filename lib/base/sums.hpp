#pragma once

// Sums over lists that several layers compute the same way. Floating-point sums start from
// -0.0, so that an empty list gives -0.0 and any term gives the plain IEEE sum; integer sums
// start from 0 and saturate instead of wrapping.

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

namespace ovix::base {

/// The sum of a list of 64-bit floats.
inline double float_sum(std::span<const double> values) {
  double sum = -0.0;
  for (double x : values) sum += x;
  return sum;
}

/// The sum of x·x over a list.
inline double sum_of_squares(std::span<const double> values) {
  double sum = -0.0;
  for (double x : values) sum += x * x;
  return sum;
}

/// The sum of the first value of each pair.
template <class T>
T sum_of_first(std::span<const std::pair<T, T>> pairs) {
  T sum = -T(0);
  for (const auto& p : pairs) sum += p.first;
  return sum;
}

/// The sum of `weight`·x over the values x strictly greater than `threshold` (0.6 in the
/// IMU-mount motion summary, where x is an angular speed in rad/s and `weight` the time step).
inline double weighted_sum_above(std::span<const double> values, double threshold, double weight) {
  double sum = -0.0;
  for (double x : values) {
    if (x > threshold) sum += weight * x;
  }
  return sum;
}

/// a + b, saturating at the largest u64.
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

/// The sum of a list of u64 (saturating).
inline std::uint64_t integer_sum(std::span<const std::uint64_t> values) {
  std::uint64_t sum = 0;
  for (std::uint64_t v : values) sum = saturating_sum(sum, v);
  return sum;
}

/// Recording totals over (value, bound key) entries: the sum of `value` over all entries, and
/// the same sum over the entries whose key is at most `bound`.
struct RecordingTotals {
  std::uint64_t all = 0;
  std::uint64_t within = 0;
};
inline RecordingTotals recording_totals(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> entries, std::uint64_t bound) {
  RecordingTotals t;
  for (const auto& [value, key] : entries) {
    t.all = saturating_sum(t.all, value);
    if (key <= bound) t.within = saturating_sum(t.within, value);
  }
  return t;
}

}  // namespace ovix::base
