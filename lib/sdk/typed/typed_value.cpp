// The typed values of action parameters and feedback events: builders and readers by schema
// id. Kept apart from the action path, so that they build on the core layer alone.

#include "core/compact/compact.hpp"
#include "core/schema/ids.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {
namespace {

// Pairs the schema id of T with the compact encoding of the value. T is deduced from the argument,
// so the static type passed in decides which id is stored.
template <class T>
ActionParamValue typed_value(const T& value) {
  return ActionParamValue{core::schema_id_of<T>, core::compact_to_bytes(value)};
}

// Reads the value back only when the stored id equals T's; no numeric conversion is made. A
// different id and bytes that fail to decode both give nullopt, so a caller can't tell them apart.
template <class T>
std::optional<T> typed_read(const ActionParamValue& v) {
  if (v.schema_id != core::schema_id_of<T>) return std::nullopt;
  auto decoded = core::compact_decode<T>(v.bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

ActionParamValue ActionParamValue::from_bool(bool value) { return typed_value(value); }
ActionParamValue ActionParamValue::from_string(std::string_view value) {
  // Copied into a std::string so that T is deduced as std::string, the type as_string asks for;
  // passing the view on would ask for the schema id of string_view instead.
  return typed_value(std::string(value));
}
ActionParamValue ActionParamValue::from_u32(std::uint32_t value) { return typed_value(value); }
ActionParamValue ActionParamValue::from_f32(float value) { return typed_value(value); }
ActionParamValue ActionParamValue::from_u8(std::uint8_t value) { return typed_value(value); }
ActionParamValue ActionParamValue::from_f64(double value) { return typed_value(value); }

std::optional<std::string> ActionParamValue::as_string() const {
  return typed_read<std::string>(*this);
}
std::optional<bool> ActionParamValue::as_bool() const { return typed_read<bool>(*this); }
std::optional<float> ActionParamValue::as_f32() const { return typed_read<float>(*this); }
std::optional<double> ActionParamValue::as_f64() const { return typed_read<double>(*this); }
// Takes the first byte directly and does not go through typed_read: empty bytes give nullopt, and
// bytes after the first are ignored, so {7, 9} reads as 7.
std::optional<std::uint8_t> ActionParamValue::as_u8() const {
  if (schema_id != core::schema_id_of<std::uint8_t> || bytes.empty()) return std::nullopt;
  return bytes.front();
}
std::optional<std::uint16_t> ActionParamValue::as_u16() const {
  return typed_read<std::uint16_t>(*this);
}
std::optional<std::uint32_t> ActionParamValue::as_u32() const {
  return typed_read<std::uint32_t>(*this);
}
std::optional<std::int32_t> ActionParamValue::as_i32() const {
  return typed_read<std::int32_t>(*this);
}
std::optional<std::int64_t> ActionParamValue::as_i64() const {
  return typed_read<std::int64_t>(*this);
}

// The builders return the event itself, so calls can be chained. Setting a key again replaces both
// its value and its type: with_u32 after with_string under one key leaves only the number.
FeedbackEvent& FeedbackEvent::with_string(std::string key, std::string_view value) {
  values.insert_or_assign(std::move(key), ActionParamValue::from_string(value));
  return *this;
}
FeedbackEvent& FeedbackEvent::with_u32(std::string key, std::uint32_t value) {
  values.insert_or_assign(std::move(key), ActionParamValue::from_u32(value));
  return *this;
}
FeedbackEvent& FeedbackEvent::with_f32(std::string key, float value) {
  values.insert_or_assign(std::move(key), ActionParamValue::from_f32(value));
  return *this;
}
FeedbackEvent& FeedbackEvent::with_bool(std::string key, bool value) {
  values.insert_or_assign(std::move(key), ActionParamValue::from_bool(value));
  return *this;
}
FeedbackEvent& FeedbackEvent::with_u8(std::string key, std::uint8_t value) {
  values.insert_or_assign(std::move(key), ActionParamValue::from_u8(value));
  return *this;
}
FeedbackEvent& FeedbackEvent::with_f64(std::string key, double value) {
  values.insert_or_assign(std::move(key), ActionParamValue::from_f64(value));
  return *this;
}

// The pointer refers to the entry stored in values, so it is valid only while that entry exists; a
// missing key gives nullptr.
const ActionParamValue* FeedbackEvent::find(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}
// An absent key and a value of another type both come back as nullopt; find tells the two apart.
// The readers below follow the same pattern.
std::optional<std::string> FeedbackEvent::string(std::string_view key) const {
  const ActionParamValue* v = find(key);
  return v ? v->as_string() : std::nullopt;
}
std::optional<bool> FeedbackEvent::boolean(std::string_view key) const {
  const ActionParamValue* v = find(key);
  return v ? v->as_bool() : std::nullopt;
}
std::optional<float> FeedbackEvent::f32(std::string_view key) const {
  const ActionParamValue* v = find(key);
  return v ? v->as_f32() : std::nullopt;
}
std::optional<std::uint8_t> FeedbackEvent::u8(std::string_view key) const {
  const ActionParamValue* v = find(key);
  return v ? v->as_u8() : std::nullopt;
}
std::optional<std::uint32_t> FeedbackEvent::u32(std::string_view key) const {
  const ActionParamValue* v = find(key);
  return v ? v->as_u32() : std::nullopt;
}

}  // namespace ovix::sdk
