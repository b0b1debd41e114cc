#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace ovix::zenoh {

/// Reads one JSON5 value: JSON plus comments, single-quoted strings, unquoted identifier keys,
/// trailing commas, a leading '+' and hexadecimal integers. At most 64 arrays and objects
/// may be open at once. The error text names the byte offset.
Result<base::json::Value, std::string> parse_json5(std::string_view text);

}  // namespace ovix::zenoh
