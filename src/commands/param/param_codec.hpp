#pragma once

// Payload bytes of a device resource to JSON values and back, by the resource's schema id.
// Both conversions work on the compact binary form ("postcard") and never touch a device.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "commands/common/command_errors.hpp"
#include "core/schema/fields.hpp"

namespace ovix::cli {

using PayloadJson = Result<base::json::Value, PayloadDecodeError>;

/// Decodes `payload` as the compact form of the type of `id` (bytes after the value are
/// ignored) and gives its JSON value (objects with sorted keys, non-finite floats as null).
/// `NoSchema` for an id without a member type, `Binary` when the bytes do not decode.
PayloadJson decode_payload_by_schema(core::SchemaId id, std::span<const std::uint8_t> payload);

/// The decoding step of `decode_payload_by_schema` for one id, chosen once (a stream decodes
/// every frame with it); null for an id without a member type.
using PayloadDecoder = PayloadJson (*)(std::span<const std::uint8_t> payload);
PayloadDecoder payload_decoder_for(core::SchemaId id) noexcept;

/// Reads `value` into the type of `id` (the JSON reading rules of message values: no text for
/// a number, integers in range) and gives its compact form. `NoSchema` for an id without a
/// member type; `Json` when the value does not match the type, also when a float field would
/// hold an infinity (a number beyond the field's range, such as 1e39 for a 32-bit float): a
/// mistyped value must never reach a device as an infinity.
Result<std::vector<std::uint8_t>, PayloadDecodeError> encode_value_by_schema(
    core::SchemaId id, const base::json::Value& value);

/// The refusal of a value whose float field would be infinite (the `Json` failure's source).
inline constexpr std::string_view kInfiniteFloatMessage =
    "invalid value: a number beyond the range of its floating-point field, expected a finite "
    "number";

/// Whether any floating-point value inside `value` (fields, elements, optional and map values)
/// is an infinity. Compiled once, for every type with a schema id (param_codec.cpp).
template <class T>
bool holds_infinite_float(const T& value);

}  // namespace ovix::cli
