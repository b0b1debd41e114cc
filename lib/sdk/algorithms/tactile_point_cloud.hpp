#pragma once

// The glove's taxels on the skinned hand mesh: the taxel layout (each taxel's mesh vertex, zone
// and index in its zone's list) and the point cloud's points (x, y, z, pressure per taxel).

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/schema/types/tactile.hpp"

namespace ovix::sdk::algorithms {

struct Taxel {
  std::uint16_t vertex = 0;  ///< into the mesh's vertices
  std::uint8_t zone = 0;     ///< 0 palm, 1 thumb, 2 index, 3 middle, 4 ring, 5 pinky
  std::uint16_t index = 0;   ///< into the zone's list
};

inline constexpr std::size_t kTaxelCount = 526;
/// Bytes per point: x, y, z and the pressure, 32-bit floats.
inline constexpr std::size_t kPointStride = 16;

/// The layout, the same for both sides, grouped by zone (built on first use).
const std::array<Taxel, kTaxelCount>& taxel_layout();

/// Writes the 526 points of `vertices` (the skinned mesh) and `zones` into `data` (8,416 bytes,
/// little-endian; resized once). A taxel whose vertex is out of range is put at the origin with
/// a warning; one whose zone or index is out of range gets pressure 0.
void taxel_points(std::span<const Eigen::Vector3f> vertices, const core::TactileZones& zones,
                  std::vector<std::uint8_t>& data);

}  // namespace ovix::sdk::algorithms
