#include "client/request_frames.hpp"

#include <array>
#include <cstring>

namespace ovix::client {
namespace {

// A small payload: the largest builder payload here is 1 + 10 + 10 bytes.
class SmallPayload {
 public:
  SmallPayload& u8(std::uint8_t v) {
    bytes_[size_++] = v;
    return *this;
  }
  SmallPayload& varint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    return u8(static_cast<std::uint8_t>(v));
  }
  SmallPayload& zigzag(std::int64_t v) {
    return varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
  std::size_t size_ = 0;
};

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

constexpr std::size_t kRequestWorkingBuffer = 2048;
constexpr std::size_t kRequestPrefixSize = 5;

}  // namespace

FrameResult build_discover_frame(std::uint32_t seq, std::uint16_t reply_port) {
  SmallPayload p;
  p.u8(1).varint(reply_port);
  return make_frame(core::MsgType::DISCOVER, 0, seq, 0, p.bytes());
}

FrameResult build_hello_frame(std::uint32_t seq, std::uint16_t heartbeat_interval_ms,
                              std::uint8_t session_timeout_count) {
  SmallPayload p;
  p.u8(1).varint(heartbeat_interval_ms).u8(session_timeout_count);
  return make_frame(core::MsgType::HELLO, 0, seq, 0, p.bytes());
}

FrameResult build_heartbeat_frame(std::uint32_t session_id, std::uint32_t seq,
                                  std::uint64_t value) {
  SmallPayload p;
  p.u8(1).varint(value);
  return make_frame(core::MsgType::HEARTBEAT, session_id, seq, 0, p.bytes());
}

FrameResult build_disconnect_frame(std::uint32_t session_id, std::uint32_t seq,
                                   std::uint8_t code) {
  SmallPayload p;
  p.u8(1).u8(code);
  return make_frame(core::MsgType::CLOSE, session_id, seq, 0, p.bytes());
}

FrameResult build_capability_frame(core::MsgType msg_type, std::uint32_t session_id,
                                   std::uint32_t seq, std::uint16_t value, std::uint8_t page) {
  SmallPayload p;
  p.u8(1).varint(value).u8(page);
  return make_frame(msg_type, session_id, seq, 0, p.bytes());
}

FrameResult build_time_sync_frame(std::uint32_t session_id, std::uint32_t seq,
                                  std::uint64_t t1_us) {
  SmallPayload p;
  p.u8(1).varint(t1_us);
  return make_frame(core::MsgType::TIME_SYNC_A, session_id, seq, 0, p.bytes());
}

FrameResult build_time_set_frame(std::uint32_t session_id, std::uint32_t seq,
                                 std::int64_t offset_us) {
  SmallPayload p;
  p.u8(1).zigzag(offset_us);
  return make_frame(core::MsgType::TIME_SYNC_B, session_id, seq, 0, p.bytes());
}

FrameResult build_get_frame(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t field,
                            std::uint16_t resource_id) {
  SmallPayload p;
  p.u8(1).varint(field).varint(resource_id);
  return make_frame(core::MsgType::GET, session_id, 0, node_id, p.bytes());
}

FrameResult build_request_frame(std::uint32_t session_id, std::uint16_t node_id,
                                std::uint16_t field, std::uint16_t resource_id,
                                std::span<const std::uint8_t> body) {
  if (body.size() > kRequestWorkingBuffer - kRequestPrefixSize) {
    return fail(core::FrameError::PayloadTooLarge);
  }
  const std::array<std::uint8_t, kRequestPrefixSize> prefix = {
      1, static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
      static_cast<std::uint8_t>(resource_id), static_cast<std::uint8_t>(resource_id >> 8)};
  core::Frame frame;
  frame.header.msg_type = core::MsgType::SET;
  frame.header.session_id = session_id;
  frame.header.target_id = node_id;
  if (!frame.set_payload(prefix) || !frame.append_payload(body)) {
    return fail(core::FrameError::PayloadTooLarge);
  }
  return frame;
}

}  // namespace ovix::client
