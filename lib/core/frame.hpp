#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/result.hpp"
#include "core/status.hpp"

namespace ovix::core {

/// Byte 0 of every frame.
inline constexpr std::uint8_t kFrameMagic = 0x5A;
/// Version byte that senders write; the decoder accepts any byte whose high nibble is 1.
inline constexpr std::uint8_t kProtocolVersion = 0x10;
/// Bit 0 of the flags byte: set on a retransmitted request (every retry of one request
/// carries the flags byte of its first retransmission unchanged).
inline constexpr std::uint8_t kFlagRetransmit = 0x01;

inline constexpr std::size_t kHeaderSize = 18;
/// Header plus the CRC behind the payload.
inline constexpr std::size_t kFrameOverhead = 20;
/// Largest payload `Frame::decode` accepts.
inline constexpr std::size_t kMaxPayload = 1480;
/// Largest frame `Frame::decode` accepts.
inline constexpr std::size_t kMaxFrameSize = kMaxPayload + kFrameOverhead;
inline constexpr std::size_t kFramePayloadCapacity = 1500;
inline constexpr std::size_t kShortFramePayloadCapacity = 64;

/// Message type byte. Requests are even; the reply to a request is the request's value plus one.
/// Any byte value can be held (a received frame may carry a type we do not know).
enum class MsgType : std::uint8_t {
  DISCOVER = 0x00,
  DISCOVER_RESP = 0x01,
  HELLO = 0x02,
  HELLO_RESP = 0x03,
  HEARTBEAT = 0x04,
  HEARTBEAT_RESP = 0x05,
  CLOSE = 0x06,
  CLOSE_RESP = 0x07,
  NODE_TYPES = 0x08,
  NODE_TYPES_RESP = 0x09,
  NODE_LIST = 0x0A,
  NODE_LIST_RESP = 0x0B,
  TIME_SYNC_A = 0x0C,
  TIME_SYNC_A_RESP = 0x0D,
  TIME_SYNC_B = 0x0E,
  TIME_SYNC_B_RESP = 0x0F,
  GET = 0x20,
  GET_RESP = 0x21,
  SET = 0x22,
  SET_RESP = 0x23,
  PUB = 0x30,
  PUB_RESP = 0x31,
  SUB = 0x32,
  SUB_RESP = 0x33,
  CANCEL = 0x34,
  CANCEL_RESP = 0x35,
  STREAM_DATA = 0x50,
  STREAM_FRAGMENT = 0x51,
};

/// The 18-byte frame header. Wire order (little-endian): magic, version, msg_type, flags,
/// session_id, seq, reserved1, reserved2, target_id, payload_len.
struct Header {
  std::uint8_t magic = kFrameMagic;
  std::uint8_t version = kProtocolVersion;
  MsgType msg_type = MsgType::DISCOVER;
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  std::uint8_t reserved1 = 0;
  std::uint8_t reserved2 = 0;
  /// Resource or stream the message concerns (the node id for GET and SET); 0 for none.
  std::uint16_t target_id = 0;
  std::uint16_t payload_len = 0;

  /// Writes the 18 header bytes as they stand (magic and version are not forced).
  /// Returns 18, or `BufferTooSmall` when `out` is shorter.
  Result<std::size_t, FrameError> encode(std::span<std::uint8_t> out) const noexcept;

  /// Parses the first 18 bytes; later bytes are ignored. Checks, in order: length
  /// (`InsufficientData`), magic (`InvalidMagic`), high nibble of the version
  /// (`UnsupportedVersion`). Every other byte is copied unchecked.
  static Result<Header, FrameError> decode(std::span<const std::uint8_t> in) noexcept;

  friend bool operator==(const Header&, const Header&) = default;
};

/// CRC-16/IBM-3740 (poly 0x1021, init 0xFFFF, unreflected) of a complete frame image: the
/// first `k - 2` bytes followed by two zero bytes; the CRC slot itself never enters. 0 when
/// the image is shorter than 2 bytes.
std::uint16_t frame_crc(std::span<const std::uint8_t> image) noexcept;

/// A checked frame read in place: its header and a view of its payload inside the input.
/// The view lives as long as the input does.
struct FrameView {
  Header header;
  std::span<const std::uint8_t> payload;
};

/// Checks one frame starting at `in[0]` as `Frame::decode` does, without copying its payload.
Result<FrameView, FrameError> decode_frame_view(std::span<const std::uint8_t> in) noexcept;

namespace internal {
Result<std::size_t, FrameError> encode_frame(Header& header, std::span<const std::uint8_t> payload,
                                             std::span<std::uint8_t> out) noexcept;
Result<Header, FrameError> check_frame(std::span<const std::uint8_t> in) noexcept;
}  // namespace internal

/// A header and a payload held in a fixed in-record buffer (no heap). After every successful
/// payload operation `header.payload_len` equals the bytes held.
template <std::size_t Capacity>
class BasicFrame {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  Header header;

  /// Empties the payload, then appends `bytes`. On `PayloadTooLarge` the payload stays empty
  /// (the header keeps its old `payload_len`; `encode` rewrites it).
  Result<void, FrameError> set_payload(std::span<const std::uint8_t> bytes) noexcept {
    size_ = 0;
    return append_payload(bytes);
  }

  /// Appends `bytes` behind the payload held. On `PayloadTooLarge` nothing is copied.
  Result<void, FrameError> append_payload(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > Capacity - size_) return fail(FrameError::PayloadTooLarge);
    if (!bytes.empty()) std::memcpy(payload_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    header.payload_len = static_cast<std::uint16_t>(size_);
    return {};
  }

  std::span<const std::uint8_t> payload() const noexcept { return {payload_.data(), size_}; }
  std::size_t payload_size() const noexcept { return size_; }

  /// Writes header, payload and CRC; returns the payload length plus 20, or `BufferTooSmall`.
  /// Sets `header.payload_len` from the bytes held. Payloads above 1480 bytes are encoded
  /// although `decode` refuses them.
  Result<std::size_t, FrameError> encode(std::span<std::uint8_t> out) noexcept {
    return internal::encode_frame(header, payload(), out);
  }

  /// Decodes one frame starting at `in[0]`; bytes behind it are ignored. Checks, in order:
  /// the header's (see `Header::decode`), `InsufficientData` for a short frame,
  /// `PayloadTooLarge` above 1480 bytes, `ChecksumError`.
  static Result<BasicFrame, FrameError> decode(std::span<const std::uint8_t> in) noexcept
      requires(Capacity >= kMaxPayload) {
    BasicFrame frame;
    if (auto decoded = decode_into(in, frame); !decoded) return fail(decoded.error());
    return frame;
  }

  /// `decode` into a frame the caller holds, so a received frame is copied once. On failure
  /// `out` is left as it was.
  static Result<void, FrameError> decode_into(std::span<const std::uint8_t> in,
                                              BasicFrame& out) noexcept
      requires(Capacity >= kMaxPayload) {
    auto header = internal::check_frame(in);
    if (!header) return fail(header.error());
    out.header = *header;
    out.size_ = header->payload_len;
    std::memcpy(out.payload_.data(), in.data() + kHeaderSize, out.size_);
    return {};
  }

 private:
  std::size_t size_ = 0;
  std::array<std::uint8_t, Capacity> payload_;  // only the first size_ bytes are meaningful
};

/// Frame with the full 1500-byte payload buffer; the one that decodes.
using Frame = BasicFrame<kFramePayloadCapacity>;
/// Frame with a 64-byte payload buffer, for the stream-control requests; encodes only.
using ShortFrame = BasicFrame<kShortFramePayloadCapacity>;

}  // namespace ovix::core
