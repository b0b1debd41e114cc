/*
 * Builds and reads glove frames, with the CRC covering the bytes between the magic and the CRC
 * itself. A stream reader first locates a frame with find_glove_magic, then parses from that
 * offset; parsing itself starts at the length field. Parsing reports a CRC mismatch as a flag, and
 * decoding turns that flag into an error.
 */
#include "hand/protocol/glove.hpp"

#include <fmt/format.h>

#include "base/crc16.hpp"
#include "base/little_endian.hpp"

namespace ovix::hand {

namespace {

constexpr std::uint8_t kMagic0 = 0xAA;
constexpr std::uint8_t kMagic1 = 0x56;

// Low byte first: 0x0103 is appended as 03 01.
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::string to_string(const GloveFrameError& error) {
  switch (error.kind) {
    case GloveFrameError::Kind::Truncated:
      return fmt::format("frame truncated ({} bytes)", error.value);
    case GloveFrameError::Kind::BadLength:
      return fmt::format("bad frame length field: {}", error.value);
    case GloveFrameError::Kind::BadCrc:
      return "bad CRC";
  }
  // Reached only when kind holds a value outside its enumerators.
  return {};
}

Result<std::vector<std::uint8_t>, GloveFrameError> encode_glove_frame(
    std::uint16_t command, std::uint16_t sequence, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n > kMaxGlovePayload) {
    return fail(GloveFrameError{GloveFrameError::Kind::BadLength, static_cast<std::uint16_t>(n)});
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(n + kGloveFrameOverhead);
  frame.push_back(kMagic0);
  frame.push_back(kMagic1);
  // The length counts the whole frame, including the CRC that is not appended yet: a 3-byte
  // payload writes 13.
  put_le16(frame, static_cast<std::uint16_t>(n + kGloveFrameOverhead));
  put_le16(frame, command);
  put_le16(frame, sequence);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Has to come last, since it sums what the frame holds so far; the sum is complete before its
  // two bytes are appended.
  put_le16(frame, base::crc16_ibm3740(std::span(frame).subspan(2)));
  return frame;
}

Result<GloveReplyView, GloveFrameError> parse_glove_reply(std::span<const std::uint8_t> bytes) {
  const auto available = static_cast<std::uint32_t>(bytes.size());
  if (bytes.size() < 4) return fail(GloveFrameError{GloveFrameError::Kind::Truncated, available});
  const std::uint16_t length = base::le_u16(bytes, 2);
  // Judged before the available bytes, so an impossible length is BadLength even on a short input.
  // The lower bound of 11 also keeps the status byte and the subtractions below in range.
  if (length < kMinGloveReply || length > kMaxGlovePayload + kGloveFrameOverhead) {
    return fail(GloveFrameError{GloveFrameError::Kind::BadLength, length});
  }
  if (bytes.size() < length) {
    return fail(GloveFrameError{GloveFrameError::Kind::Truncated, available});
  }
  // For a 12-byte reply the CRC sits at 10, the sum covers offsets 2 to 9 and the payload is the
  // one byte at 9. At the minimum of 11 the payload is empty.
  const std::size_t crc_at = length - 2;
  const bool crc_valid =
      base::crc16_ibm3740(bytes.subspan(2, crc_at - 2)) == base::le_u16(bytes, crc_at);
  return GloveReplyView{base::le_u16(bytes, 4),
                        base::le_u16(bytes, 6),
                        bytes[8],
                        bytes.subspan(9, crc_at - 9),
                        crc_valid,
                        length};
}

Result<GloveReplyView, GloveFrameError> decode_glove_reply(std::span<const std::uint8_t> bytes) {
  auto reply = parse_glove_reply(bytes);
  if (reply && !reply->crc_valid) return fail(GloveFrameError{GloveFrameError::Kind::BadCrc});
  return reply;
}

std::optional<std::size_t> find_glove_magic(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != kMagic0) continue;
    // The end test must stand first, or the second comparison would read past the input.
    if (i + 1 == bytes.size() || bytes[i + 1] == kMagic1) return i;
  }
  return std::nullopt;
}

}  // namespace ovix::hand
