// The typed payload codec, instantiated once for every message-schema type. It only routes:
// the compact, JSON and raw forms are the core codecs' own instances, and what does not depend
// on the type (failures, their records, the buffers) is shared by all.
#include "client/typed/payload_codec.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/typed/fixed_compact_form.hpp"
#include "client/typed/instances.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/compact/compact.hpp"

namespace ovix::client {
namespace {
constexpr std::uint8_t kCompact = kCompactPayload;
constexpr std::uint8_t kJson = 1;

// The parts every type shares, out of line: the failures and their debug records, and the
// byte buffers of the compact and JSON forms.

[[gnu::cold, gnu::noinline]] tl::unexpected<ClientError> decode_failed() {
  return fail(ClientError::deserialize_error());
}

[[gnu::cold, gnu::noinline]] tl::unexpected<ClientError> encode_failed() {
  return fail(ClientError::serialize_error());
}

[[gnu::cold, gnu::noinline]] tl::unexpected<ClientError> json_decode_failed(
    const base::json::Error& error) {
  OVIX_LOG_DEBUG(log_targets::kStream, "JSON deserialize error: {}", error.text());
  return decode_failed();
}

/// The refusal text of a type without a raw form, made only when the record is written.
using RefusalText = std::string (*)();

[[gnu::cold, gnu::noinline]] tl::unexpected<ClientError> le_bytes_decode_refused(RefusalText text) {
  OVIX_LOG_DEBUG(log_targets::kStream, "LE bytes deserialize error: {}", text());
  return decode_failed();
}

[[gnu::cold, gnu::noinline]] tl::unexpected<ClientError> le_bytes_encode_refused(RefusalText text) {
  OVIX_LOG_DEBUG(log_targets::kStream, "LE bytes serialize error: {}", text());
  return encode_failed();
}

/// The first `size` bytes of a scratch buffer as a vector of their own.
std::vector<std::uint8_t> scratch_bytes(std::span<const std::uint8_t> scratch, std::size_t size) {
  return std::vector<std::uint8_t>(scratch.begin(),
                                   scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<std::uint8_t> json_payload(const std::string& text) {
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::size_t>(128, text.size()));
  out.assign(text.begin(), text.end());
  return out;
}

}  // namespace

template <class T>
Result<T, BinaryDecodeError> decode_binary_payload(std::span<const std::uint8_t> payload) {
  auto decoded = core::compact_decode_with_rest<T>(payload);
  if (!decoded) return fail(BinaryDecodeError{});
  return std::move(decoded->value);
}

template <class T>
Result<T, ClientError> decode_stream_payload(std::span<const std::uint8_t> payload,
                                             std::uint8_t encoding) {
  if (encoding == kCompact) {
    auto decoded = core::compact_decode_with_rest<T>(payload);
    if (!decoded) return decode_failed();
    return std::move(decoded->value);
  }
  if (encoding == kJson) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto value = core::codec::from_json_text<T>(text);
    if (!value) return json_decode_failed(value.error());
    return std::move(*value);
  }
  if constexpr (core::codec::HasLeBytesForm<T>::value) {
    return *core::codec::le_bytes_decode<T>(payload);
  } else {
    return le_bytes_decode_refused(&core::codec::le_bytes_undecodable<T>);
  }
}

template <class T>
Result<std::size_t, ClientError> encode_compact_payload(const T& value,
                                                        std::span<std::uint8_t> out) {
  out = out.first(std::min(out.size(), kPayloadScratchBytes));
  using Fixed = internal::FixedCompactForm<T>;
  if constexpr (Fixed::size > 0) {
    if (out.size() < Fixed::size) return encode_failed();
    Fixed::write(value, out.data());
    return Fixed::size;
  } else {
    auto written = core::compact_encode(value, out);
    if (!written) return encode_failed();
    return *written;
  }
}

template <class T>
Result<std::vector<std::uint8_t>, ClientError> encode_stream_payload(const T& value,
                                                                     std::uint8_t encoding) {
  if (encoding == kCompact) {
    std::array<std::uint8_t, kPayloadScratchBytes> scratch;
    auto written = encode_compact_payload(value, std::span<std::uint8_t>(scratch));
    if (!written) return fail(std::move(written.error()));
    return scratch_bytes(scratch, *written);
  }
  if (encoding == kJson) return json_payload(core::codec::to_json_text(value));
  if constexpr (core::codec::HasLeBytesForm<T>::value) {
    return *core::codec::le_bytes_encode(value);
  } else {
    return le_bytes_encode_refused(&core::codec::le_bytes_unsupported<T>);
  }
}

OVIX_TYPED_INSTANCES(EmitPayloadCodec, core::SchemaTypes, &decode_binary_payload<T>,
                     &decode_stream_payload<T>, &encode_compact_payload<T>,
                     &encode_stream_payload<T>);

}  // namespace ovix::client
