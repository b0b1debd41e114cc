/*
 * Turns the values of one request into a frame that is ready to be numbered and sent. Each small
 * request has a payload struct whose field list drives the compact encoding: its builder fills the
 * struct, make_payload_frame encodes it, and make_frame puts the bytes behind a filled header. SET
 * takes a path of its own, because its ids have a fixed width and its body is copied in unchanged.
 */
#include "client/request_frames.hpp"

#include <array>
#include <cstring>

#include "core/compact/compact_impl.hpp"

namespace ovix::client {
namespace {

// The payloads of the small requests, in the compact encoding; each starts with its format
// version 1.
struct DiscoverPayload {
  std::uint8_t version = 1;
  std::uint16_t reply_port = 0;
};
// The order of this list is the order on the wire, so the version has to stay first. Port 50123
// gives 01 CB 87 03: the 16-bit port is a varint of one to three bytes.
OVIX_FIELDS(DiscoverPayload, version, reply_port);

struct HelloPayload {
  std::uint8_t version = 1;
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint8_t session_timeout_count = 0;
};
OVIX_FIELDS(HelloPayload, version, heartbeat_interval_ms, session_timeout_count);

/// HEARTBEAT and TIME_SYNC_A: one unsigned value (a wall clock in microseconds).
struct ValuePayload {
  std::uint8_t version = 1;
  std::uint64_t value = 0;
};
// A 64-bit value takes one to ten bytes: 300 becomes AC 02, the largest value nine times FF and
// then 01.
OVIX_FIELDS(ValuePayload, version, value);

struct DisconnectPayload {
  std::uint8_t version = 1;
  std::uint8_t code = 0;
};
OVIX_FIELDS(DisconnectPayload, version, code);

struct CapabilityPayload {
  std::uint8_t version = 1;
  std::uint16_t value = 0;
  std::uint8_t page = 0;
};
// The place of `page` depends on the length of `value`: with value 128 (80 01) it is the fourth
// payload byte, with value 0 the third.
OVIX_FIELDS(CapabilityPayload, version, value, page);

// The offset must stay signed, since the encoding follows the field's type: zigzag turns -3 into
// 5, a single byte, where the same bits taken as unsigned would need ten.
struct TimeSetPayload {
  std::uint8_t version = 1;
  std::int64_t offset_us = 0;
};
OVIX_FIELDS(TimeSetPayload, version, offset_us);

struct GetPayload {
  std::uint8_t version = 1;
  std::uint16_t field = 0;
  std::uint16_t resource_id = 0;
};
OVIX_FIELDS(GetPayload, version, field, resource_id);

// The one place where the small requests get their header; fields not set here keep the defaults
// of core::Frame.
FrameResult make_frame(core::MsgType type, std::uint32_t session_id, std::uint32_t seq,
                       std::uint16_t node_id, std::span<const std::uint8_t> payload) {
  core::Frame frame;
  frame.header.msg_type = type;
  frame.header.session_id = session_id;
  frame.header.seq = seq;
  frame.header.target_id = node_id;
  if (auto r = frame.set_payload(payload); !r) return fail(core::FrameError::PayloadTooLarge);
  return frame;
}

// A frame with `payload` in its compact encoding (at most 1 + 10 + 10 bytes here).
template <class Payload>
FrameResult make_payload_frame(core::MsgType type, std::uint32_t session_id, std::uint32_t seq,
                               std::uint16_t node_id, const Payload& payload) {
  std::array<std::uint8_t, 32> bytes{};
  const auto size = core::compact_encode(payload, bytes);
  if (!size) return fail(core::FrameError::PayloadTooLarge);
  // Only the bytes the encoder wrote go into the frame, not the zeros behind them in the array.
  return make_frame(type, session_id, seq, node_id,
                    std::span<const std::uint8_t>(bytes.data(), *size));
}

constexpr std::size_t kRequestWorkingBuffer = 2048;
constexpr std::size_t kRequestPrefixSize = 5;
// Ties the limit published to callers to the prefix built here: a change to the prefix size alone
// stops the build.
static_assert(kMaxRequestBody + kRequestPrefixSize == core::kMaxPayload);

}  // namespace

FrameResult build_discover_frame(std::uint32_t seq, std::uint16_t reply_port) {
  return make_payload_frame(core::MsgType::DISCOVER, 0, seq, 0,
                            DiscoverPayload{.reply_port = reply_port});
}

FrameResult build_hello_frame(std::uint32_t seq, std::uint16_t heartbeat_interval_ms,
                              std::uint8_t session_timeout_count) {
  return make_payload_frame(core::MsgType::HELLO, 0, seq, 0,
                            HelloPayload{.heartbeat_interval_ms = heartbeat_interval_ms,
                                         .session_timeout_count = session_timeout_count});
}

FrameResult build_heartbeat_frame(std::uint32_t session_id, std::uint32_t seq,
                                  std::uint64_t value) {
  return make_payload_frame(core::MsgType::HEARTBEAT, session_id, seq, 0,
                            ValuePayload{.value = value});
}

FrameResult build_disconnect_frame(std::uint32_t session_id, std::uint32_t seq, std::uint8_t code) {
  return make_payload_frame(core::MsgType::CLOSE, session_id, seq, 0,
                            DisconnectPayload{.code = code});
}

FrameResult build_capability_frame(core::MsgType msg_type, std::uint32_t session_id,
                                   std::uint32_t seq, std::uint16_t value, std::uint8_t page) {
  return make_payload_frame(msg_type, session_id, seq, 0,
                            CapabilityPayload{.value = value, .page = page});
}

FrameResult build_time_sync_frame(std::uint32_t session_id, std::uint32_t seq,
                                  std::uint64_t t1_us) {
  return make_payload_frame(core::MsgType::TIME_SYNC_A, session_id, seq, 0,
                            ValuePayload{.value = t1_us});
}

FrameResult build_time_set_frame(std::uint32_t session_id, std::uint32_t seq,
                                 std::int64_t offset_us) {
  return make_payload_frame(core::MsgType::TIME_SYNC_B, session_id, seq, 0,
                            TimeSetPayload{.offset_us = offset_us});
}

// `node_id` goes into the header, the other two ids into the payload. All three are 16 bits wide,
// so swapped arguments still compile.
FrameResult build_get_frame(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t field,
                            std::uint16_t resource_id) {
  return make_payload_frame(core::MsgType::GET, session_id, 0, node_id,
                            GetPayload{.field = field, .resource_id = resource_id});
}

FrameResult build_request_frame(std::uint32_t session_id, std::uint16_t node_id,
                                std::uint16_t field, std::uint16_t resource_id,
                                std::span<const std::uint8_t> body) {
  // Lets bodies of up to 2043 bytes through; those from 1496 bytes on are then refused by
  // append_payload, with the same error.
  if (body.size() > kRequestWorkingBuffer - kRequestPrefixSize) {
    return fail(core::FrameError::PayloadTooLarge);
  }
  // Low byte first, whatever the host's byte order: resource 300 (0x012C) gives 2C 01, where GET's
  // varint gives AC 02.
  const std::array<std::uint8_t, kRequestPrefixSize> prefix = {
      1, static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
      static_cast<std::uint8_t>(resource_id), static_cast<std::uint8_t>(resource_id >> 8)};
  core::Frame frame;
  frame.header.msg_type = core::MsgType::SET;
  frame.header.session_id = session_id;
  frame.header.target_id = node_id;
  // The prefix has to be in the frame before the body is appended behind it; if it fails, the body
  // is not tried.
  if (!frame.set_payload(prefix) || !frame.append_payload(body)) {
    return fail(core::FrameError::PayloadTooLarge);
  }
  return frame;
}

}  // namespace ovix::client
