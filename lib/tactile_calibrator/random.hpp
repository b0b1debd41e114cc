#pragma once

// Our own deterministic pseudo-random generator (xoshiro256** seeded through SplitMix64) and
// the few draws training needs. No standard distributions: their outputs differ between
// standard libraries.

#include <array>
#include <cstdint>

namespace ovix::tactile {

class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  /// A seed from getrandom(2).
  static Rng from_entropy();

  std::uint64_t next_u64();
  /// Uniform below `bound` (> 0), by widening multiplication with rejection: unbiased.
  std::uint64_t below(std::uint64_t bound);
  /// Uniform in [0, 1) with 24 random bits.
  float uniform_f32();
  /// Uniform in [0, 1) with 53 random bits.
  double uniform_f64();
  /// Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform_f64(); }
  /// Normal with mean 0 and deviation 1 (Box-Muller; the second value is kept for the next
  /// call).
  double normal();

 private:
  std::array<std::uint64_t, 4> s_{};
  bool has_spare_ = false;
  double spare_ = 0.0;
};

/// Fisher-Yates from the last element down: element i is swapped with a uniform draw of 0..i.
template <class T>
void shuffle(T& items, Rng& rng) {
  for (std::size_t i = items.size(); i-- > 1;) {
    const auto j = static_cast<std::size_t>(rng.below(i + 1));
    std::swap(items[i], items[j]);
  }
}

}  // namespace ovix::tactile
