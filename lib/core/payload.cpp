/*
 * Reads and writes the little-endian prefixes at the front of message payloads, and builds on them
 * to parse a discover reply and print a device's address. Readers treat short input as an ordinary
 * outcome, returned as an empty optional or a `FrameError`. Writers treat a short output buffer as
 * a caller's mistake and crash.
 */
#include "core/payload.hpp"

#include <fmt/format.h>

#include "base/crash.hpp"
#include "base/little_endian.hpp"
#include "core/compact/compact_impl.hpp"

OVIX_INSTANTIATE_COMPACT(RequestPrefix)
OVIX_INSTANTIATE_COMPACT(StreamPrefix)
OVIX_INSTANTIATE_COMPACT(DeviceIdentity)

namespace ovix::core {
// Bytes behind the prefix are ignored, so a whole reply payload can be passed in.
std::optional<ReplyPrefix> parse_reply_prefix(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < kReplyPrefixSize) return std::nullopt;
  return ReplyPrefix{base::le_u16(payload, 0), payload[2]};
}

// The same parse for callers that pass errors on: a short payload becomes `DeserializeError`.
Result<ReplyPrefix, FrameError> read_reply_prefix(std::span<const std::uint8_t> payload) noexcept {
  auto prefix = parse_reply_prefix(payload);
  if (!prefix) return fail(FrameError::DeserializeError);
  return *prefix;
}

// Begins with the same three bytes as a plain reply prefix, followed by one more 16-bit value at
// offset 3.
std::optional<GetReplyPrefix> parse_get_reply_prefix(
    std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < kGetReplyPrefixSize) return std::nullopt;
  return GetReplyPrefix{base::le_u16(payload, 0), payload[2], base::le_u16(payload, 3)};
}

std::size_t write_request_prefix(const RequestPrefix& prefix,
                                 std::span<std::uint8_t> out) noexcept {
  if (out.size() < kRequestPrefixSize)
    base::crash("request prefix written into a buffer under 5 bytes");
  out[0] = prefix.prefix_version;
  out[1] = static_cast<std::uint8_t>(prefix.reserved);
  out[2] = static_cast<std::uint8_t>(prefix.reserved >> 8);
  out[3] = static_cast<std::uint8_t>(prefix.item_id);
  out[4] = static_cast<std::uint8_t>(prefix.item_id >> 8);
  return kRequestPrefixSize;
}

std::size_t write_stream_prefix(const StreamPrefix& prefix, std::span<std::uint8_t> out) noexcept {
  if (out.size() < kStreamPrefixSize)
    base::crash("stream prefix written into a buffer under 10 bytes");
  out[0] = static_cast<std::uint8_t>(prefix.stream_id);
  out[1] = static_cast<std::uint8_t>(prefix.stream_id >> 8);
  // Byte `i` takes bits `8 * i` and up: a timestamp of 0x0102 puts 02 at offset 2, 01 at offset 3
  // and zeros through offset 9.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(prefix.timestamp >> (8 * i));
  return kStreamPrefixSize;
}

Result<DiscoverReply, FrameError> parse_discover_reply(std::span<const std::uint8_t> payload) {
  auto prefix = read_reply_prefix(payload);
  if (!prefix) return fail(prefix.error());
  // The variant that also returns the undecoded rest is needed because a further byte may follow
  // the identity.
  auto identity = decode_payload_with_rest<DeviceIdentity>(payload.subspan(kReplyPrefixSize));
  if (!identity) return fail(identity.error());
  DiscoverReply reply;
  reply.status = prefix->status;
  reply.version = prefix->version;
  reply.identity = identity->value;
  // That byte is optional. Without it the reply still succeeds and `hand_side` keeps its initial
  // value; bytes after it are ignored.
  if (!identity->rest.empty()) reply.hand_side = identity->rest[0];
  return reply;
}

std::optional<std::string> device_address_text(const DeviceIdentity& identity) {
  // Port 0 means there is no address to show, whatever `ipv4` holds.
  if (identity.port == 0) return std::nullopt;
  const auto& a = identity.ipv4;
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], identity.port);
}

}  // namespace ovix::core
