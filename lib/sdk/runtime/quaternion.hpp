#pragma once

// Quaternion product in single precision, scalar part first.

#include <array>

namespace ovix::sdk {

/// (w, x, y, z).
using QuatWxyz = std::array<float, 4>;

/// The Hamilton product a·b, not normalised.
QuatWxyz quaternion_mul_wxyz(const QuatWxyz& a, const QuatWxyz& b) noexcept;

}  // namespace ovix::sdk
