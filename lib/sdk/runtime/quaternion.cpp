/*
 * Multiplies two quaternions component by component in float; the order of the operands matters,
 * as i·j is k but j·i is -k.
 */
#include "sdk/runtime/quaternion.hpp"

namespace ovix::sdk {

QuatWxyz quaternion_mul_wxyz(const QuatWxyz& a, const QuatWxyz& b) noexcept {
  const auto [w1, x1, y1, z1] = a;
  const auto [w2, x2, y2, z2] = b;
  return {w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
          w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2};
}

}  // namespace ovix::sdk
