#pragma once

// Typed decoding of a payload by the encoding byte that came with it: 0 the compact binary
// form, 1 one JSON text, any other value the raw little-endian form, which only the byte vector
// has.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/compact/compact.hpp"

namespace ovix::core::codec {

/// Payload encoding bytes.
inline constexpr std::uint8_t kCompactEncoding = 0;
inline constexpr std::uint8_t kJsonEncoding = 1;

/// The failure text of `decode_encoded_payload`: "Failed to deserialize {type}{how}: {reason}"
/// (`how` is "", " from JSON" or " from LE bytes"). Out of line, so that no decoding instance
/// builds the text itself.
[[gnu::cold]] std::string decode_failure_text(std::string (*type_name)(), std::string_view how,
                                              std::string_view reason);

/// Decodes `payload` into a T by `encoding`. The failure is the whole message:
/// "Failed to deserialize {type}: {compact error}", "Failed to deserialize {type} from JSON:
/// {error at line L column C}", or "Failed to deserialize {type} from LE bytes: {refusal}"
/// (the payload is then not looked at; a byte vector is the payload itself). Compact bytes after
/// the value are ignored; JSON text must hold one value and whitespace only.
template <class T>
Result<T, std::string> decode_encoded_payload(std::span<const std::uint8_t> payload,
                                              std::uint8_t encoding) {
  if (encoding == kCompactEncoding) {
    auto decoded = compact_decode_with_rest<T>(payload);
    if (!decoded) {
      return fail(decode_failure_text(&le_bytes_type_name<T>, "", to_string(decoded.error())));
    }
    return std::move(decoded->value);
  }
  if (encoding == kJsonEncoding) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto value = from_json_text<T>(text);
    if (!value) {
      return fail(decode_failure_text(&le_bytes_type_name<T>, " from JSON", value.error().text()));
    }
    return std::move(*value);
  }
  auto raw = le_bytes_decode<T>(payload);
  if (!raw) return fail(decode_failure_text(&le_bytes_type_name<T>, " from LE bytes", raw.error()));
  return raw;
}

/// `decode_encoded_payload` into `out`: the compact form is decoded in place, reusing the
/// storage of `out`'s strings and lists (`compact_decode_into`); the other forms replace `out`
/// with the value decoded. The failures are `decode_encoded_payload`'s; after one `out` may
/// hold part of a value.
template <class T>
Result<void, std::string> decode_encoded_payload_into(std::span<const std::uint8_t> payload,
                                                      std::uint8_t encoding, T& out) {
  if (encoding == kCompactEncoding) {
    if (auto rest = compact_decode_into(payload, out); !rest) {
      return fail(decode_failure_text(&le_bytes_type_name<T>, "", to_string(rest.error())));
    }
    return {};
  }
  auto value = decode_encoded_payload<T>(payload, encoding);
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace ovix::core::codec
