/*
 * Converts parameter payloads to JSON and JSON back to payload bytes, with the C++ type chosen at
 * run time from a schema id. visit_cli_schema calls a generic lambda with the tag of the matching
 * type, the lambda stores the address of that type's decode_as or encode_as instance, and the
 * stored function then does the work. An id that matches no type leaves the pointer null, which
 * becomes the NoSchema error.
 */
#include "commands/param_codec.hpp"

#include "commands/param_schema.hpp"
#include "core/codec/json_value.hpp"
#include "core/compact/compact.hpp"

namespace ovix::cli {
namespace {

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
  // Types marked first_byte take their value from the leading byte alone, so the payload 02 ff
  // gives static_cast<T>(2). An empty payload has no such byte and must be refused before the
  // index.
  if constexpr (CliSchemaTraits<T>::first_byte) {
    if (payload.empty()) return binary_failure(core::CompactError::UnexpectedEnd);
    return decoded_json(base::json::Value(static_cast<T>(payload[0])));
  } else {
    // Bytes left over after the value are not treated as an error; only the value is passed on.
    auto decoded = core::compact_decode_with_rest<T>(payload);
    if (!decoded) return binary_failure(decoded.error());
    return decoded_json(core::codec::to_json_value(decoded->value));
  }
}

template <class T>
EncodedPayload encode_as(const base::json::Value& value) {
  auto typed = core::codec::from_json_value<T>(value);
  if (!typed) return json_failure(std::move(typed.error()));
  // Tested on the typed value before any bytes are made, so an infinite float ends as a Json error
  // and not as a payload.
  if (holds_infinite_float(*typed)) return infinite_float_failure();
  return encoded_bytes(core::compact_to_bytes(*typed));
}

}  // namespace

bool cli_schema_member(core::SchemaId id) noexcept {
  return visit_cli_schema(id, [](auto) {});
}

// Null means that the id has no type, so a caller must test the result before calling it.
PayloadDecoder payload_decoder_for(core::SchemaId id) noexcept {
  PayloadDecoder decoder = nullptr;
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
