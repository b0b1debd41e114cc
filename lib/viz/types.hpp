#pragma once

// Small value types of the visualization layer.

#include <array>
#include <cstdint>

namespace ovix::viz {

using Vec3 = std::array<float, 3>;
/// Unit quaternion (x, y, z, w).
using Quat = std::array<float, 4>;
/// 8-bit RGBA colour; alpha 255 is opaque.
using Rgba = std::array<std::uint8_t, 4>;

inline constexpr Quat kIdentityRotation{0, 0, 0, 1};

}  // namespace ovix::viz
