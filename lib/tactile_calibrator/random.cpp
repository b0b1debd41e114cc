/*
 * Expands one 64-bit seed into the generator's state and derives each kind of draw from next_u64.
 * The same seed gives the same values only for the same order of calls, since some draws take a
 * varying number of words and normal() keeps a spare.
 */
#include "tactile_calibrator/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <numbers>

#include "base/crash.hpp"

namespace ovix::tactile {
namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rng::Rng(std::uint64_t seed) {
  // The seed advances with each call, so the four words differ and the state cannot be all zero.
  for (auto& word : s_) word = splitmix64(seed);
}

Rng Rng::from_entropy() {
  std::uint64_t seed = 0;
  ssize_t n;
  do {
    n = ::getrandom(&seed, sizeof seed, 0);
  } while (n < 0 && errno == EINTR);
  // A short read would leave part of the seed zero, so it counts as a failure.
  if (n != static_cast<ssize_t>(sizeof seed)) base::crash("getrandom failed");
  return Rng(seed);
}

std::uint64_t Rng::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint64_t Rng::below(std::uint64_t bound) {
  // Lemire: the high word of x·bound is uniform once the low word clears the threshold.
  const std::uint64_t threshold = (0 - bound) % bound;
  // For bound 10 the threshold is 2^64 mod 10 = 6: low words 0 to 5 are redrawn.
  while (true) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

float Rng::uniform_f32() { return static_cast<float>(next_u64() >> 40) * 0x1.0p-24f; }

double Rng::uniform_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

double Rng::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u1;
  do {
    // Zero is redrawn because its logarithm is infinite.
    u1 = uniform_f64();
  } while (u1 <= 0.0);
  const double u2 = uniform_f64();
  const double radius = std::sqrt(-2.0 * std::log(u1));
  spare_ = radius * std::sin(2.0 * std::numbers::pi * u2);
  has_spare_ = true;
  return radius * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace ovix::tactile
