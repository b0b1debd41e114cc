#pragma once

// Builders of the request frames the client sends. Each fills the 18-byte header (magic,
// version 0x10, message type, flags 0, session id, sequence, node id; bytes 12-13 zero) and
// encodes the request payload, which always starts with the byte 1. The sequence field is
// replaced by `MessageManager::request` with the connection's next number. Builders keep no
// state and report every payload that does not fit as `FrameError::PayloadTooLarge`.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "core/frame.hpp"
#include "core/status.hpp"

namespace ovix::client {

using FrameResult = Result<core::Frame, core::FrameError>;

/// The most body bytes one SET request carries: its frame payload (at most 1480 bytes) less
/// the 5-byte request prefix. A longer body cannot be sent.
inline constexpr std::size_t kMaxRequestBody = core::kMaxPayload - 5;

/// DISCOVER (0x00), session 0: payload 1, varint `reply_port` (0 over USB; the UDP probe puts
/// the local port of its reply socket there).
FrameResult build_discover_frame(std::uint32_t seq, std::uint16_t reply_port);

/// HELLO (0x02), session 0: payload 1, varint `heartbeat_interval_ms`, one byte
/// `session_timeout_count`.
FrameResult build_hello_frame(std::uint32_t seq, std::uint16_t heartbeat_interval_ms,
                              std::uint8_t session_timeout_count);

/// Heartbeat (0x04): payload 1, varint 64-bit `value` (the heartbeat task's time stamp).
FrameResult build_heartbeat_frame(std::uint32_t session_id, std::uint32_t seq, std::uint64_t value);

/// DISCONNECT (0x06): payload 1, one `code` byte (the disconnect path passes 0).
FrameResult build_disconnect_frame(std::uint32_t session_id, std::uint32_t seq, std::uint8_t code);

/// Capability query: `msg_type` is `NODE_TYPES` (0x08) or `NODE_LIST` (0x0A); payload 1,
/// varint 16-bit `value`, one byte `page`.
FrameResult build_capability_frame(core::MsgType msg_type, std::uint32_t session_id,
                                   std::uint32_t seq, std::uint16_t value, std::uint8_t page);

/// TIME_SYNC (0x0C): payload 1, varint unsigned 64-bit `t1_us` (host send time).
FrameResult build_time_sync_frame(std::uint32_t session_id, std::uint32_t seq, std::uint64_t t1_us);

/// TIME_SET (0x0E): payload 1, zigzag varint signed 64-bit `offset_us`.
FrameResult build_time_set_frame(std::uint32_t session_id, std::uint32_t seq,
                                 std::int64_t offset_us);

/// GET (0x20), sequence 0, node id in header bytes 14-15: payload 1, varint 16-bit `field`
/// (callers pass 0), varint 16-bit `resource_id`.
FrameResult build_get_frame(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t field,
                            std::uint16_t resource_id);

/// SET (0x22), sequence 0, node id in the header: the fixed 5-byte prefix (1, little-endian
/// 16-bit `field`, little-endian 16-bit `resource_id`; not varints) followed by `body`
/// unchanged. Prefix and body together may not exceed 2048 bytes, nor the frame's 1500-byte
/// payload buffer. A payload of 1481 to 1500 bytes is built but does not encode into a
/// 1500-byte buffer.
FrameResult build_request_frame(std::uint32_t session_id, std::uint16_t node_id,
                                std::uint16_t field, std::uint16_t resource_id,
                                std::span<const std::uint8_t> body);

}  // namespace ovix::client
