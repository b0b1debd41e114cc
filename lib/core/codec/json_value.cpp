/*
 * Converts between records and JSON value trees, and words the errors for values that do not fit.
 * The work goes through tables of per-field functions and an untyped record pointer. build_record
 * collects the fields into an object; decode_record takes an object by name or an array by
 * position, moving values out of the tree, so the tree may be partly used up when decoding fails.
 * The first error ends the decoding and is returned.
 */
#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/seen_fields.hpp"

namespace ovix::core::codec::value_internal {

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string " + base::json::quoted_for_error(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return message("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_number() { return message("invalid number"); }

// The minimum is signed and the maximum unsigned, so one signature covers both the lowest i64 and
// the highest u64. For 300 read as u8 the text is "invalid number: 300 is out of range for u8
// (0..=255)".
Error integer_out_of_range(std::string_view text, std::string_view type, std::int64_t min,
                           std::uint64_t max) {
  return message(
      fmt::format("invalid number: {} is out of range for {} ({}..={})", text, type, min, max));
}

Error invalid_length(std::size_t count, std::string_view expectation) {
  return message("invalid length " + std::to_string(count) + ", expected " +
                 std::string(expectation));
}

Error not_an_array_of(const Value& v, std::size_t length) {
  return invalid_type(v, "an array of length " + std::to_string(length));
}

Error array_too_short(std::size_t count, std::size_t length) {
  return invalid_length(count, "an array of length " + std::to_string(length));
}

Error not_an_enum(const Value& v, std::string_view type_name) {
  return invalid_type(v, "enum " + std::string(type_name));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return message("unknown variant `" + std::string(name) + "`, expected " +
                 enum_expectation(names));
}

namespace {

Error missing_field(std::string_view name) {
  return message("missing field `" + std::string(name) + "`");
}

JsonResult<void> take_default(const RecordCodec& codec, std::size_t index, void* record) {
  auto e = codec.defaults[index](record);
  // Only the message is carried over: a line and column would refer to the default's own text, not
  // to the value being decoded.
  if (!e) return fail(message(e.error().message));
  return {};
}

}  // namespace

Value build_record(const RecordCodec& codec, const void* record) {
  const RecordShape& shape = *codec.shape;
  std::vector<base::json::Member> members;
  members.reserve(shape.count);
  for (std::size_t i = 0; i < shape.count; ++i) {
    Value value;
    // A field function that returns false leaves its member out altogether, name included.
    if (!codec.build[i](record, value)) continue;
    members.push_back(base::json::Member{std::string(shape.names[i]), std::move(value)});
  }
  return Value(Object::from_members(std::move(members)));
}

JsonResult<void> decode_record(const RecordCodec& codec, Value&& v, void* record) {
  const RecordShape& shape = *codec.shape;
  const std::size_t n = shape.count;
  if (v.is_object()) {
    SeenFields seen(n);
    // Members in key order; a failing member ends the walk.
    for (auto& member : v.as_object()) {
      const std::size_t index = shape.find(member.key);
      if (index == n) continue;
      seen.mark(index);
      if (auto e = codec.decode[index](std::move(member.value), record); !e) return e;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (!shape.defaults[i].empty()) {
        if (auto e = take_default(codec, i, record); !e) return e;
      } else if (!shape.optional[i]) {
        return fail(missing_field(shape.names[i]));
      }
    }
    return {};
  }
  if (v.is_array()) {
    Array& elements = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i < elements.size()) {
        if (auto e = codec.decode[i](std::move(elements[i]), record); !e) return e;
      } else if (!shape.defaults[i].empty()) {
        if (auto e = take_default(codec, i, record); !e) return e;
      } else {
        // Optional fields are not spared in the array form: with three fields and no defaults, two
        // elements fail with invalid length 2.
        return fail(invalid_length(i, struct_length_expectation(shape.type_name, n)));
      }
    }
    // Checked after the decoding, so a bad element is reported before an excess one: two integer
    // fields and `[1,2,3]` give "invalid length 3, expected fewer elements in array".
    if (elements.size() > n)
      return fail(invalid_length(elements.size(), "fewer elements in array"));
    return {};
  }
  // Nothing has been moved out of `v` on this path, so it can still be described in the error.
  return fail(invalid_type(v, "struct " + std::string(shape.type_name)));
}

}  // namespace ovix::core::codec::value_internal
