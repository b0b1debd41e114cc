#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "korvel/hand/math.hpp"

namespace ovix::korvel {

/// Mirrors a hand description across the XZ plane by editing its text: every empty `origin`
/// written `<origin xyz="…" rpy="…"/>` or `<origin xyz="…"/>` (any Unicode white space
/// between the parts) gets (x, −y, z) and (−roll, pitch, −yaw) with ten decimals, and the
/// robot names "right_hand" and "left_hand" are swapped. The error is the first number text
/// that does not read.
Result<std::string, std::string> mirror_urdf_y(std::string_view text);

/// Three numbers separated by white space. Errors: "expected 3 components, got {n}: {text}",
/// "parse {piece}: invalid float literal" (texts debug-quoted).
Result<Vec3, std::string> parse_vec3(std::string_view text);

}  // namespace ovix::korvel
