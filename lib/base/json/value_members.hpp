#pragma once

// Reading single members of a JSON object value by key, with their type checked.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace ovix::base::json {

/// The member's text when `object` is an object whose member `key` is a string; else none.
std::optional<std::string> json_text_member(const Value& object, std::string_view key);
/// The member's number when it is a finite number; else none (also when `object` is no object).
std::optional<double> json_number_member(const Value& object, std::string_view key);
/// Whether `object` is an object with the member `key` (of any value, null included).
bool json_has_member(const Value& object, std::string_view key);

}  // namespace ovix::base::json
