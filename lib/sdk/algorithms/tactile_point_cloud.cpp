/*
 * Packs one 16-byte point per taxel by joining a skinned vertex position with a pressure reading.
 * The static layout names, for each taxel, the vertex and the zone entry to read, and taxel_points
 * walks it in taxel order.
 */
#include "sdk/algorithms/tactile_point_cloud.hpp"

#include <cstring>

#include "base/log/log.hpp"
#include "sdk/algorithms/hand_mesh_arrays.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr std::string_view kPointCloudTarget = "ovix_sdk::algorithms::tactile_point_cloud";

// Shifting the bits out keeps the order little-endian on any host: 1.0f (0x3F800000) is written as
// 00 00 80 3F.
void put_f32(std::uint8_t* at, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace

const std::array<Taxel, kTaxelCount>& taxel_layout() {
  // A function-local static is built once, even when several threads make the first call together.
  static const std::array<Taxel, kTaxelCount> layout = [] {
    std::array<Taxel, kTaxelCount> out{};
    for (std::size_t i = 0; i < kTaxelCount; ++i) {
      out[i] = {mesh_arrays::kTaxelVertices[i], mesh_arrays::kTaxelZones[i],
                mesh_arrays::kTaxelIndices[i]};
    }
    return out;
  }();
  return layout;
}

void taxel_points(std::span<const Eigen::Vector3f> vertices, const core::TactileZones& zones,
                  std::vector<std::uint8_t>& data) {
  // The order must match the zone numbers, as t.zone indexes this array.
  const std::array<const std::vector<float>*, 6> lists{&zones.palm,   &zones.thumb, &zones.index,
                                                       &zones.middle, &zones.ring,  &zones.pinky};
  data.resize(kTaxelCount * kPointStride);
  const auto& layout = taxel_layout();
  for (std::size_t i = 0; i < kTaxelCount; ++i) {
    const Taxel& t = layout[i];
    Eigen::Vector3f p = Eigen::Vector3f::Zero();
    if (t.vertex < vertices.size()) {
      p = vertices[t.vertex];
    } else {
      OVIX_LOG_WARN(kPointCloudTarget, "taxel {}: vertex index {} out of bounds, using origin", i,
                    t.vertex);
    }
    float pressure = 0.0f;
    // The zone is tested first because it selects the list. A list too short for the index leaves
    // 0.
    if (t.zone <= 5 && t.index < lists[t.zone]->size()) pressure = (*lists[t.zone])[t.index];
    std::uint8_t* at = data.data() + i * kPointStride;
    put_f32(at, p.x());
    put_f32(at + 4, p.y());
    put_f32(at + 8, p.z());
    put_f32(at + 12, pressure);  // the zone entry's bits unchanged
  }
}

}  // namespace ovix::sdk::algorithms
