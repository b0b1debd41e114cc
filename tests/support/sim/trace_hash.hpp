#pragma once

// The hash the simulator's trace lines give for a received message ("fnv":...), so that a test
// can tell which bytes arrived: 32-bit FNV-1a.

#include <cstdint>
#include <span>

namespace ovix::sim {

inline std::uint32_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

}  // namespace ovix::sim
