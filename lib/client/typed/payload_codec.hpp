#pragma once

// Payload bytes of a device resource to typed values and back, by the resource's payload
// encoding byte (`encoding`): 0 the compact binary form, 1 compact JSON text, any other
// value the raw little-endian form, which only the byte vector has. Failures carry no detail
// (`DeserializeError`, `SerializeError`); the JSON and raw failures leave a debug record under
// "ovix_client::stream".
//
// Declared here, instantiated once for every message-schema type in
// payload_codec_instances.cpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "client/error.hpp"

namespace ovix::client {

/// The compact form is written into a zeroed scratch buffer of this size; a longer form is a
/// `SerializeError`.
inline constexpr std::size_t kPayloadScratchBytes = 4096;

/// The failure of `decode_binary_payload`: one value, no detail.
struct BinaryDecodeError {
  friend bool operator==(BinaryDecodeError, BinaryDecodeError) = default;
};

/// Decodes T from the start of `payload` in the compact form; bytes after the value are
/// ignored. Nothing is logged.
template <class T>
Result<T, BinaryDecodeError> decode_binary_payload(std::span<const std::uint8_t> payload);

/// Decodes T from `payload` by `encoding`. JSON must be one value with only whitespace
/// after it. Every failure is `DeserializeError`.
template <class T>
Result<T, ClientError> decode_stream_payload(std::span<const std::uint8_t> payload,
                                             std::uint8_t encoding);

/// The payload encoding byte of the compact binary form.
inline constexpr std::uint8_t kCompactPayload = 0;

/// Writes the compact form of `value` at the start of `out` (at most `kPayloadScratchBytes`
/// are used); returns its length. A longer form is a `SerializeError`. Allocates nothing.
template <class T>
Result<std::size_t, ClientError> encode_compact_payload(const T& value,
                                                        std::span<std::uint8_t> out);

/// Encodes `value` by `encoding` into a new buffer of exactly the encoded length. Every
/// failure is `SerializeError`.
template <class T>
Result<std::vector<std::uint8_t>, ClientError> encode_stream_payload(const T& value,
                                                                     std::uint8_t encoding);

}  // namespace ovix::client
