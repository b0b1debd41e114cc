// The typed payload codec, instantiated once for every message-schema type. It only routes:
// the compact, JSON and raw forms are the core codecs' own instances.
#include "client/typed/payload_codec.hpp"

#include <algorithm>
#include <string_view>

#include "base/log/log.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/compact/compact.hpp"
#include "client/typed/fixed_compact_form.hpp"
#include "client/typed/instances.hpp"

namespace ovix::client {
namespace {
constexpr std::string_view kTarget = "ovix_client::stream";
constexpr std::uint8_t kCompact = 0;
constexpr std::uint8_t kJson = 1;
}  // namespace

template <class T>
Result<T, BinaryDecodeError> decode_binary_payload(std::span<const std::uint8_t> payload) {
  auto decoded = core::compact_decode_with_rest<T>(payload);
  if (!decoded) return fail(BinaryDecodeError{});
  return std::move(decoded->value);
}

template <class T>
Result<T, ClientError> decode_stream_payload(std::span<const std::uint8_t> payload,
                                             std::uint8_t serde_format) {
  if (serde_format == kCompact) {
    auto value = decode_binary_payload<T>(payload);
    if (!value) return fail(ClientError::deserialize_error());
    return std::move(*value);
  }
  if (serde_format == kJson) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto value = core::codec::from_json_text<T>(text);
    if (!value) {
      OVIX_LOG_DEBUG(kTarget, "JSON deserialize error: {}", value.error().text());
      return fail(ClientError::deserialize_error());
    }
    return std::move(*value);
  }
  auto value = core::codec::le_bytes_decode<T>(payload);
  if (!value) {
    OVIX_LOG_DEBUG(kTarget, "LE bytes deserialize error: {}", value.error());
    return fail(ClientError::deserialize_error());
  }
  return std::move(*value);
}

template <class T>
Result<std::vector<std::uint8_t>, ClientError> encode_stream_payload(const T& value,
                                                                     std::uint8_t serde_format) {
  if (serde_format == kCompact) {
    using Fixed = internal::FixedCompactForm<T>;
    if constexpr (Fixed::size > 0) {
      std::vector<std::uint8_t> out(Fixed::size);
      Fixed::write(value, out.data());
      return out;
    } else {
      std::vector<std::uint8_t> scratch(kPayloadScratchBytes, 0);
      auto written = core::compact_encode(value, std::span<std::uint8_t>(scratch));
      if (!written) return fail(ClientError::serialize_error());
      return std::vector<std::uint8_t>(scratch.begin(),
                                       scratch.begin() + static_cast<std::ptrdiff_t>(*written));
    }
  }
  if (serde_format == kJson) {
    const std::string text = core::codec::to_json_text(value);
    std::vector<std::uint8_t> out;
    out.reserve(std::max<std::size_t>(128, text.size()));
    out.assign(text.begin(), text.end());
    return out;
  }
  auto raw = core::codec::le_bytes_encode(value);
  if (!raw) {
    OVIX_LOG_DEBUG(kTarget, "LE bytes serialize error: {}", raw.error());
    return fail(ClientError::serialize_error());
  }
  return std::move(*raw);
}

OVIX_TYPED_INSTANCES(EmitPayloadCodec, core::SchemaTypes, &decode_binary_payload<T>,
                     &decode_stream_payload<T>, &encode_stream_payload<T>);

}  // namespace ovix::client
