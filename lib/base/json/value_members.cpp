/*
 * Finds one member through a shared helper that gives nullptr both for a missing key and for a
 * value that is no object, so each reader needs a single null test before its type check.
 */
#include "base/json/value_members.hpp"

#include <cmath>

namespace ovix::base::json {
namespace {

const Value* member_of(const Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

}  // namespace

std::optional<std::string> json_text_member(const Value& object, std::string_view key) {
  const Value* v = member_of(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> json_number_member(const Value& object, std::string_view key) {
  const Value* v = member_of(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double number = v->as_number().as_f64();
  // 1e999 is a valid JSON number but reads as infinity.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

bool json_has_member(const Value& object, std::string_view key) {
  return member_of(object, key) != nullptr;
}

}  // namespace ovix::base::json
