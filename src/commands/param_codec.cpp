#include "commands/param_codec.hpp"

#include "commands/param_schema.hpp"
#include "core/codec/json_value.hpp"
#include "core/compact/compact.hpp"

namespace ovix::cli {
namespace {

template <class T>
PayloadJson decode_as(std::span<const std::uint8_t> payload) {
  if constexpr (CliSchemaTraits<T>::first_byte) {
    if (payload.empty()) {
      return fail(PayloadDecodeError{PayloadDecodeError::Binary{core::CompactError::UnexpectedEnd}});
    }
    return base::json::Value(static_cast<T>(payload[0]));
  } else {
    auto decoded = core::compact_decode<T>(payload);
    if (!decoded) return fail(PayloadDecodeError{PayloadDecodeError::Binary{decoded.error()}});
    return core::codec::to_json_value(*decoded);
  }
}

template <class T>
Result<std::vector<std::uint8_t>, PayloadDecodeError> encode_as(const base::json::Value& value) {
  auto typed = core::codec::from_json_value<T>(value);
  if (!typed) return fail(PayloadDecodeError{PayloadDecodeError::Json{std::move(typed.error())}});
  if (holds_infinite_float(*typed)) {
    return fail(PayloadDecodeError{
        PayloadDecodeError::Json{base::json::Error{std::string(kInfiniteFloatMessage), 0, 0}}});
  }
  return core::compact_to_bytes(*typed);
}

}  // namespace

bool cli_schema_member(core::SchemaId id) noexcept {
  return visit_cli_schema(id, [](auto) {});
}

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

Result<std::vector<std::uint8_t>, PayloadDecodeError> encode_value_by_schema(
    core::SchemaId id, const base::json::Value& value) {
  using Encoder = Result<std::vector<std::uint8_t>, PayloadDecodeError> (*)(const base::json::Value&);
  Encoder encoder = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { encoder = &encode_as<T>; });
  if (encoder == nullptr) return fail(PayloadDecodeError{PayloadDecodeError::NoSchema{}});
  return encoder(value);
}

}  // namespace ovix::cli
