#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "korvel/hand/hand_model.hpp"

namespace ovix::korvel {

/// The built-in hand description: a right hand with default geometry in the tx-base form
/// (root link `emf_tx`), 48 links, 47 joints, 78 visuals.
extern const std::string_view HAND_URDF_TEMPLATE;

/// `value + 0.0` in fixed notation with ten decimals ("-0.0000000000" only for a negative
/// value that rounds to zero).
std::string format_fixed10(double value);
/// Three `format_fixed10` values joined by single blanks.
std::string format_vec3(const Vec3& v);

/// Writes `model` into a copy of `tmpl` (normally `HAND_URDF_TEMPLATE`): the joint origins of
/// the transmitter, metacarpals, bones and coils, and the origins and lengths of the bone and
/// palm line visuals (model millimetres become metres). Every other byte is copied as it is.
/// Errors: "XML parse error: ..." for malformed template text.
Result<std::string, std::string> generate_urdf(std::string_view tmpl, const HandModel& model);

}  // namespace ovix::korvel
