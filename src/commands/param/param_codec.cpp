/*
 * Converts between a resource's compact bytes and JSON when the type is known only by a schema id
 * at run time. `visit_cli_schema` maps the id to a C++ type, and the callback stores a pointer to
 * the `decode_as` or `encode_as` instance for that type. An id without a type leaves the pointer
 * null, which becomes `NoSchema`. Encoding also refuses infinities before it produces any bytes.
 */
#include "commands/param/param_codec.hpp"

#include <cmath>
#include <type_traits>

#include "commands/param/param_schema.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/kinds.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/member_kinds.hpp"
#include "core/schema/types.hpp"

namespace ovix::cli {
namespace {

// Picks a branch at compile time by the shape of `T` and recurses into elements, optional values,
// map values and record fields. Map keys are not examined, and a NaN does not count as an
// infinity.
template <class T>
bool infinite_in(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isinf(value);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, base::json::Value> ||
                       core::IsInlineText<T>::value) {
    return false;
  } else if constexpr (core::IsOptional<T>::value) {
    return value && infinite_in(*value);
  } else if constexpr (core::IsVector<T>::value || core::IsArray<T>::value) {
    for (const auto& element : value) {
      if (infinite_in(element)) return true;
    }
    return false;
  } else if constexpr (core::codec::IsMap<T>::value) {
    for (const auto& [key, element] : value) {
      if (infinite_in(element)) return true;
    }
    return false;
  } else if constexpr (core::Record<T>) {
    bool found = false;
    core::for_each_field<T>([&](const auto& field) {
      // The flag skips the check for the remaining fields once one has matched, as a `return` in
      // the lambda would leave only the lambda.
      if (!found) found = infinite_in(field.of(value));
    });
    return found;
  } else {
    // The condition depends on `T`, so it fires only when a type of an unhandled shape is
    // instantiated, not for the template as such.
    static_assert(sizeof(T) == 0, "member shape without an infinity check");
  }
}

using EncodedPayload = Result<std::vector<std::uint8_t>, PayloadDecodeError>;

// The outcomes of the conversions, built once here rather than in every type's instance.
[[gnu::cold]] PayloadJson binary_failure(core::CompactError error) {
  return fail(PayloadDecodeError{PayloadDecodeError::Binary{error}});
}
PayloadJson decoded_json(base::json::Value value) { return value; }
[[gnu::cold]] EncodedPayload json_failure(base::json::Error error) {
  return fail(PayloadDecodeError{PayloadDecodeError::Json{std::move(error)}});
}
[[gnu::cold]] EncodedPayload infinite_float_failure() {
  return json_failure(base::json::Error{std::string(kInfiniteFloatMessage), 0, 0});
}
EncodedPayload encoded_bytes(std::vector<std::uint8_t> bytes) { return bytes; }

template <class T>
PayloadJson decode_as(std::span<const std::uint8_t> payload) {
  if constexpr (CliSchemaTraits<T>::first_byte) {
    // One-byte types are read straight from the first byte, which must exist. The payload {200, 7,
    // 9} gives 200, and the cast gives the byte its sign, so 0xFF becomes -1 for a signed type.
    if (payload.empty()) return binary_failure(core::CompactError::UnexpectedEnd);
    return decoded_json(base::json::Value(static_cast<T>(payload[0])));
  } else {
    // The variant that hands back the rest is used so that trailing bytes are no error: {1, 2, 3,
    // 99, 98} read as a three-byte version record yields 1, 2, 3.
    auto decoded = core::compact_decode_with_rest<T>(payload);
    if (!decoded) return binary_failure(decoded.error());
    return decoded_json(core::codec::to_json_value(decoded->value));
  }
}

template <class T>
EncodedPayload encode_as(const base::json::Value& value) {
  auto typed = core::codec::from_json_value<T>(value);
  if (!typed) return json_failure(std::move(typed.error()));
  // The check must follow the conversion: 1e39 is finite as a JSON number and becomes an infinity
  // only when stored in a 32-bit float.
  if (holds_infinite_float(*typed)) return infinite_float_failure();
  return encoded_bytes(core::compact_to_bytes(*typed));
}

}  // namespace

bool cli_schema_member(core::SchemaId id) noexcept {
  // The callback does nothing; what counts is the returned flag that tells whether the id has a
  // type.
  return visit_cli_schema(id, [](auto) {});
}

PayloadDecoder payload_decoder_for(core::SchemaId id) noexcept {
  PayloadDecoder decoder = nullptr;
  // The callback does not run for an unknown id, so `decoder` stays null. Callers must test for
  // that before calling it.
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { decoder = &decode_as<T>; });
  return decoder;
}

PayloadJson decode_payload_by_schema(core::SchemaId id, std::span<const std::uint8_t> payload) {
  const PayloadDecoder decoder = payload_decoder_for(id);
  if (decoder == nullptr) return fail(PayloadDecodeError{PayloadDecodeError::NoSchema{}});
  return decoder(payload);
}

EncodedPayload encode_value_by_schema(core::SchemaId id, const base::json::Value& value) {
  using Encoder = EncodedPayload (*)(const base::json::Value&);
  Encoder encoder = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { encoder = &encode_as<T>; });
  if (encoder == nullptr) return fail(PayloadDecodeError{PayloadDecodeError::NoSchema{}});
  return encoder(value);
}

}  // namespace ovix::cli

namespace ovix::cli {

// The header only declares this template, so other source files rely on the instantiations below;
// using it with a type not in that list fails at link time.
template <class T>
bool holds_infinite_float(const T& value) {
  return infinite_in(value);
}

namespace {
using namespace ::ovix::core;  // the type list names its types as the schema does
}  // namespace
#define OVIX_INTERNAL_EMIT(T) template bool holds_infinite_float<T>(const T&);
// Emits one explicit instantiation per listed type. A type added to the list is covered without
// further edits, provided `infinite_in` handles its shape; if not, the build stops at its
// `static_assert`.
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::cli
