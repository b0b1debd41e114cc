#pragma once

// Fixed records in front of message bodies (reply, GET reply, request and stream-data
// prefixes), reply bodies, the device identity of a discovery reply and fragment counts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/fields.hpp"
#include "core/status.hpp"

namespace ovix::core {

inline constexpr std::size_t kReplyPrefixSize = 3;
inline constexpr std::size_t kGetReplyPrefixSize = 5;
inline constexpr std::size_t kRequestPrefixSize = 5;
inline constexpr std::size_t kStreamPrefixSize = 10;

/// First 3 bytes of every reply payload: status (u16 LE, a `StatusCode` value) and the
/// replying device's protocol version byte.
struct ReplyPrefix {
  std::uint16_t status = 0;
  std::uint8_t version = 0;
  friend bool operator==(const ReplyPrefix&, const ReplyPrefix&) = default;
};

/// First 5 bytes of a GET_RESP payload; the value follows from offset 5.
struct GetReplyPrefix {
  std::uint16_t status = 0;
  std::uint8_t version = 0;
  std::uint16_t item_id = 0;
  friend bool operator==(const GetReplyPrefix&, const GetReplyPrefix&) = default;
};

/// nullopt when `payload` holds fewer than 3 bytes.
std::optional<ReplyPrefix> parse_reply_prefix(std::span<const std::uint8_t> payload) noexcept;
/// `DeserializeError` when `payload` holds fewer than 3 bytes.
Result<ReplyPrefix, FrameError> read_reply_prefix(std::span<const std::uint8_t> payload) noexcept;
/// nullopt when `payload` holds fewer than 5 bytes.
std::optional<GetReplyPrefix> parse_get_reply_prefix(
    std::span<const std::uint8_t> payload) noexcept;

/// Prefix of GET and SET requests. SET carries it in the fixed form (`write_request_prefix`),
/// GET in the compact form (`encode_payload(prefix, out)`: a byte, then two varints).
struct RequestPrefix {
  std::uint8_t prefix_version = 1;
  std::uint16_t reserved = 0;
  std::uint16_t item_id = 0;  // the addressed item, as the caller numbers it
  friend bool operator==(const RequestPrefix&, const RequestPrefix&) = default;
};
OVIX_FIELDS(RequestPrefix, prefix_version, reserved, item_id);

/// Prefix of STREAM_DATA payloads. Outgoing: fixed form (`write_stream_prefix`); received:
/// compact form (varint `stream_id`, varint `timestamp`), decoded with `decode_payload_with_rest`.
struct StreamPrefix {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const StreamPrefix&, const StreamPrefix&) = default;
};
OVIX_FIELDS(StreamPrefix, stream_id, timestamp);

/// Writes byte 0 `prefix_version`, bytes 1-2 `reserved` LE, bytes 3-4 `item_id` LE; returns 5.
/// `out` must hold at least 5 bytes (a shorter buffer is a bug of the caller).
std::size_t write_request_prefix(const RequestPrefix& prefix, std::span<std::uint8_t> out) noexcept;

/// Writes bytes 0-1 `stream_id` LE, bytes 2-9 `timestamp` LE; returns 10. `out` must hold at
/// least 10 bytes.
std::size_t write_stream_prefix(const StreamPrefix& prefix, std::span<std::uint8_t> out) noexcept;

/// The value of T behind the 3-byte reply prefix (whose status is not examined): fewer than 3
/// bytes give `BufferTooSmall`, a body that does not decode `DeserializeError`. Bytes after
/// the value are ignored.
template <class T>
Result<T, FrameError> decode_reply_body(std::span<const std::uint8_t> payload) {
  if (payload.size() < kReplyPrefixSize) return fail(FrameError::BufferTooSmall);
  return decode_payload<T>(payload.subspan(kReplyPrefixSize));
}

/// As `decode_reply_body`, returning the bytes after the value too.
template <class T>
Result<Decoded<T>, FrameError> decode_reply_body_with_rest(std::span<const std::uint8_t> payload) {
  if (payload.size() < kReplyPrefixSize) return fail(FrameError::BufferTooSmall);
  return decode_payload_with_rest<T>(payload.subspan(kReplyPrefixSize));
}

/// Identity of a device, the compact body of a DISCOVER_RESP behind its reply prefix.
struct DeviceIdentity {
  std::uint16_t identity_word = 0;  // carried as it arrives
  std::array<std::uint8_t, 3> version_numbers{};
  std::uint16_t port = 0;                        // of the device's protocol endpoint
  std::array<std::uint8_t, 16> serial_number{};  // text padded with zero bytes
  std::array<std::uint8_t, 4> ipv4{};            // most significant byte first
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};
OVIX_FIELDS(DeviceIdentity, identity_word, version_numbers, port, serial_number, ipv4);

/// A decoded DISCOVER_RESP payload. `hand_side` is the raw byte after the identity when there
/// is one (1 left, 2 right, anything else unknown).
struct DiscoverReply {
  std::uint16_t status = 0;
  std::uint8_t version = 0;
  DeviceIdentity identity;
  std::optional<std::uint8_t> hand_side;
};

/// Reads the reply prefix, the identity from offset 3 and the optional hand-side byte; a
/// payload under 3 bytes or an identity that does not decode gives `DeserializeError`.
Result<DiscoverReply, FrameError> parse_discover_reply(std::span<const std::uint8_t> payload);

/// "192.168.1.20:50000" from the identity's address and port; nullopt when `port` is 0.
std::optional<std::string> device_address_text(const DeviceIdentity& identity);

/// Fragments needed for a stream message of `total` bytes in chunks of `chunk` bytes: 1 for an
/// empty message, else `total / chunk` rounded up. `chunk` must not be 0.
constexpr std::size_t fragment_count(std::size_t total, std::size_t chunk) noexcept {
  return total == 0 ? 1 : (total + chunk - 1) / chunk;
}

}  // namespace ovix::core
