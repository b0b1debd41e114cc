/*
 * Pins down the frame format and the order in which the decoder rejects bad input. A hand-written
 * 22-byte example anchors the wire layout independently of the encoder, while helpers build larger
 * frames, including ones with a correct CRC but a length the decoder refuses. The tests compare
 * the copying, in-place and into-a-held-frame decoders with one another, and probe sizes on both
 * sides of each limit.
 */
#include "core/frame.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/crc16.hpp"

namespace ovix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Leaves `payload_len` at 0; `set_payload` or the caller fills it in.
Header header_of(MsgType type, std::uint32_t session, std::uint32_t seq) {
  Header h;
  h.msg_type = type;
  h.session_id = session;
  h.seq = seq;
  return h;
}

// Encodes a frame carrying `payload_len` bytes of a counting pattern.
Bytes encoded_frame(std::size_t payload_len) {
  Frame frame;
  frame.header = header_of(MsgType::STREAM_DATA, 9, 3);
  Bytes payload(payload_len);
  // The pattern wraps at 256 (index 37 gives 259, stored as 3). As 7 is odd, values repeat only
  // every 256 bytes, so a payload shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(frame.set_payload(payload));
  Bytes out(payload_len + kFrameOverhead);
  EXPECT_EQ(frame.encode(out).value(), out.size());
  return out;
}

// Encodes `header` as-is (with an arbitrary payload_len) and seals it with a correct CRC.
Bytes sealed(const Header& header, std::size_t total_size) {
  // The payload stays all zero. `total_size` must be at least `payload_len` plus 20, or the CRC
  // writes below leave the buffer: a length of 1481 needs 1501 bytes.
  Bytes out(total_size);
  EXPECT_TRUE(header.encode(out));
  std::uint16_t crc = frame_crc(std::span(out).first(header.payload_len + kFrameOverhead));
  out[kHeaderSize + header.payload_len] = static_cast<std::uint8_t>(crc);
  out[kHeaderSize + header.payload_len + 1] = static_cast<std::uint8_t>(crc >> 8);
  return out;
}

// A HEARTBEAT for session 0x0102 with seq 7. Offset 16 holds the payload length 2, offsets 18 and
// 19 the payload, and the last two bytes the CRC 0x2989, low byte first.
const Bytes kExample = {0x5A, 0x10, 0x04, 0x00, 0x02, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x89, 0x29};

TEST(FrameCrc, CheckValues) {
  // frame_crc ignores the last two bytes (the CRC slot) and runs over two zeros instead.
  EXPECT_EQ(frame_crc(ascii("123456789??")), 0x0B84);
  // One byte is too short to contain a CRC slot, so the result is 0 without any CRC being run.
  EXPECT_EQ(frame_crc(ascii("1")), 0);
  EXPECT_EQ(frame_crc({}), 0);
}

TEST(Frame, EncodesTheWorkedExample) {
  Frame frame;
  frame.header = header_of(MsgType::HEARTBEAT, 0x0102, 7);
  const Bytes payload = {0x01, 0x02};
  ASSERT_TRUE(frame.set_payload(payload));
  // Longer than the frame on purpose: the returned count must be the 22 bytes written, not the 64
  // available.
  Bytes out(64, 0xEE);
  auto n = frame.encode(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 22u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 22), kExample);
}

TEST(Frame, DecodesTheWorkedExample) {
  auto frame = Frame::decode(kExample);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header, [] {
    Header h = header_of(MsgType::HEARTBEAT, 0x0102, 7);
    h.payload_len = 2;
    return h;
  }());
  EXPECT_EQ(Bytes(frame->payload().begin(), frame->payload().end()), (Bytes{0x01, 0x02}));
}

TEST(Frame, PlainCrcOfExampleIsRejected) {
  Bytes bytes = kExample;
  // With a two-byte payload the CRC slot starts at 18 + 2 = 20.
  bytes[20] = 0x66;  // 0x2E66: the CRC without the two appended zero bytes
  bytes[21] = 0x2E;
  EXPECT_EQ(Frame::decode(bytes).error(), FrameError::ChecksumError);
}

TEST(Frame, TrailingBytesDoNotAffectDecoding) {
  Bytes bytes = kExample;
  // The length comes from the header alone, so the CRC is still looked up at offset 20 and not at
  // the end of the input.
  bytes.insert(bytes.end(), {0xFF, 0x00, 0x5A});
  auto frame = Frame::decode(bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload_size(), 2u);
}

TEST(Frame, EmptyPayloadEncodesToTwentyBytes) {
  Frame frame;
  frame.header = header_of(MsgType::HELLO, 0, 1);
  Bytes out(20);
  ASSERT_EQ(frame.encode(out).value(), 20u);
  // Computes the expected CRC without `frame_crc`, so a mistake in that function cannot hide by
  // appearing on both sides of the comparison.
  std::uint16_t crc = base::crc16_ibm3740(std::span(out).first(18));
  crc = base::crc16_ibm3740(Bytes{0, 0}, crc);
  EXPECT_EQ(out[18] | (out[19] << 8), crc);
  EXPECT_TRUE(Frame::decode(out));
}

TEST(Frame, EncodeIntoShortBufferFails) {
  Frame frame;
  ASSERT_TRUE(frame.set_payload(Bytes(10)));
  // One byte less than the 10 + 20 the frame needs.
  Bytes out(29);
  EXPECT_EQ(frame.encode(out).error(), FrameError::BufferTooSmall);
  Header h;
  EXPECT_EQ(h.encode(std::span(out).first(17)).error(), FrameError::BufferTooSmall);
}

// Most rows break more than one rule, and the expected error names the check that must fire first.
// Both the copying decoder and the view decoder have to agree on it.
TEST(Frame, DecoderOrderOfChecks) {
  Header h = header_of(MsgType::GET, 1, 1);
  struct Row {
    std::string_view name;
    Bytes input;
    FrameError expected;
  };
  Bytes bad_magic_17(17, 0);
  // Its version byte is 0 as well, so this row also shows that magic is tested before version.
  Bytes bad_magic_18(18, 0);
  Header big = h;
  big.payload_len = 2000;
  // Holds the header but not the 2020 bytes it announces; the missing bytes are reported before
  // the excessive length.
  Bytes big_short(40);
  ASSERT_TRUE(big.encode(big_short));
  Header over = h;
  over.payload_len = 1481;
  const Row rows[] = {
      {"17 bytes with a bad magic", bad_magic_17, FrameError::InsufficientData},
      {"18 bytes with a bad magic", bad_magic_18, FrameError::InvalidMagic},
      {"length announced beyond the input", big_short, FrameError::InsufficientData},
      {"2000 bytes announced and given", sealed(big, 2020), FrameError::PayloadTooLarge},
      {"1481 bytes with a correct crc", sealed(over, 1501), FrameError::PayloadTooLarge},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Frame::decode(row.input).error(), row.expected) << row.name;
    EXPECT_EQ(decode_frame_view(row.input).error(), row.expected) << row.name;
    // A failed decode into a held frame leaves it as it was.
    Frame held;
    // A known payload makes any partial write by the failing decode visible.
    ASSERT_TRUE(held.set_payload(Bytes{9, 8, 7}));
    EXPECT_EQ(Frame::decode_into(row.input, held).error(), row.expected) << row.name;
    EXPECT_EQ(Bytes(held.payload().begin(), held.payload().end()), (Bytes{9, 8, 7})) << row.name;
  }
}

TEST(Frame, InPlaceDecodingsAgreeWithDecode) {
  Bytes bytes = encoded_frame(300);
  bytes.insert(bytes.end(), {0xFF, 0x00, 0x5A});  // trailing bytes are not payload
  const Frame decoded = Frame::decode(bytes).value();

  const FrameView view = decode_frame_view(bytes).value();
  EXPECT_EQ(view.header, decoded.header);
  EXPECT_EQ(view.payload.data(), bytes.data() + kHeaderSize);  // a view, not a copy
  EXPECT_EQ(Bytes(view.payload.begin(), view.payload.end()),
            Bytes(decoded.payload().begin(), decoded.payload().end()));

  Frame held;
  // The old payload is longer than the 300 bytes decoded next, so a size that was not replaced
  // would show up as leftover 0xAB bytes.
  ASSERT_TRUE(held.set_payload(Bytes(1000, 0xAB)));
  ASSERT_TRUE(Frame::decode_into(bytes, held));
  EXPECT_EQ(held.header, decoded.header);
  EXPECT_EQ(Bytes(held.payload().begin(), held.payload().end()),
            Bytes(decoded.payload().begin(), decoded.payload().end()));
}

TEST(Frame, VersionNibble) {
  Bytes frame = encoded_frame(4);
  for (std::uint8_t version : {0x10, 0x15, 0x1F}) {
    Header h = Header::decode(frame).value();
    h.version = version;
    // The CRC covers the version byte, so each change needs a new seal. The header still carries
    // the length 4 from `frame`, hence 4 + 20 = 24 bytes.
    auto decoded = Frame::decode(sealed(h, 24));
    ASSERT_TRUE(decoded) << int(version);
    EXPECT_EQ(decoded->header.version, version);
  }
  for (std::uint8_t version : {0x00, 0x0F, 0x20, 0xF1}) {
    Bytes bytes = frame;
    // No new seal is needed here: the version is rejected before the CRC is looked at.
    bytes[1] = version;
    EXPECT_EQ(Frame::decode(bytes).error(), FrameError::UnsupportedVersion) << int(version);
  }
}

TEST(Frame, LargestDecodablePayload) {
  EXPECT_TRUE(Frame::decode(encoded_frame(1480)));
  EXPECT_EQ(Frame::decode(encoded_frame(1481)).error(), FrameError::PayloadTooLarge);
  // The encoder does not apply the decoder's limit.
  Bytes full = encoded_frame(1500);
  EXPECT_EQ(full.size(), 1520u);
  EXPECT_EQ(Frame::decode(full).error(), FrameError::PayloadTooLarge);
}

TEST(Frame, PayloadCapacity) {
  Frame frame;
  ASSERT_TRUE(frame.set_payload(Bytes(1500)));
  EXPECT_EQ(frame.header.payload_len, 1500);

  ASSERT_TRUE(frame.set_payload(Bytes(3, 1)));
  // The payload is emptied before the capacity check fails, so the three bytes set above are gone
  // afterwards.
  EXPECT_EQ(frame.set_payload(Bytes(1501)).error(), FrameError::PayloadTooLarge);
  EXPECT_EQ(frame.payload_size(), 0u);
  EXPECT_EQ(frame.header.payload_len, 3);  // the header keeps the old length ...
  Bytes out(20);
  EXPECT_EQ(frame.encode(out).value(), 20u);  // ... until encode rewrites it
  EXPECT_EQ(frame.header.payload_len, 0);

  ASSERT_TRUE(frame.set_payload(Bytes(1000, 1)));
  // 1000 + 501 is one over the capacity. The refused append must leave the first 1000 bytes
  // usable, which the next append relies on.
  EXPECT_EQ(frame.append_payload(Bytes(501)).error(), FrameError::PayloadTooLarge);
  EXPECT_EQ(frame.payload_size(), 1000u);
  ASSERT_TRUE(frame.append_payload(Bytes(500, 2)));
  EXPECT_EQ(frame.header.payload_len, 1500);
  // Indexes 999 and 1000 straddle the seam between the two appends.
  EXPECT_EQ(frame.payload()[999], 1);
  EXPECT_EQ(frame.payload()[1000], 2);

  ShortFrame short_frame;
  EXPECT_TRUE(short_frame.set_payload(Bytes(64)));
  EXPECT_EQ(short_frame.set_payload(Bytes(65)).error(), FrameError::PayloadTooLarge);
  EXPECT_EQ(short_frame.payload_size(), 0u);
}

// Buffer capacity must not affect the wire bytes, so the small frame has to reproduce the same
// example.
TEST(Frame, ShortFrameEncodesLikeFrame) {
  ShortFrame short_frame;
  short_frame.header = header_of(MsgType::HEARTBEAT, 0x0102, 7);
  ASSERT_TRUE(short_frame.set_payload(Bytes{0x01, 0x02}));
  Bytes out(22);
  ASSERT_TRUE(short_frame.encode(out));
  EXPECT_EQ(out, kExample);
}

// Six payload bytes make a 26-byte frame, so 208 flips are tried, each on a fresh copy. The
// branches below follow the decoder's order: a flip is reported by the first check that sees it.
TEST(Frame, EverySingleBitFlipIsDetected) {
  const Bytes good = encoded_frame(6);
  for (std::size_t byte = 0; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bytes = good;
      bytes[byte] ^= static_cast<std::uint8_t>(1 << bit);
      auto decoded = Frame::decode(bytes);
      ASSERT_FALSE(decoded) << byte << ":" << bit;
      FrameError e = decoded.error();
      if (byte == 0) {
        EXPECT_EQ(e, FrameError::InvalidMagic);
      } else if (byte == 1 && bit >= 4) {
        EXPECT_EQ(e, FrameError::UnsupportedVersion);
      } else if (byte == 16 || byte == 17) {
        EXPECT_TRUE(e == FrameError::InsufficientData || e == FrameError::PayloadTooLarge ||
                    e == FrameError::ChecksumError)
            << byte << ":" << bit;
      } else {
        EXPECT_EQ(e, FrameError::ChecksumError) << byte << ":" << bit;
      }
    }
  }
}

TEST(Frame, RoundTripKeepsEveryHeaderField) {
  Frame frame;
  frame.header.msg_type = MsgType::SET;
  frame.header.flags = kFlagRetransmit;
  // Multi-byte fields get a different value in each byte, so a swapped byte order between encoder
  // and decoder fields would be noticed.
  frame.header.session_id = 0xDEADBEEF;
  frame.header.seq = 0x01020304;
  frame.header.reserved1 = 0xAA;
  frame.header.reserved2 = 0xBB;
  frame.header.target_id = 0x1234;
  ASSERT_TRUE(frame.set_payload(Bytes{9, 8, 7}));
  Bytes out(23);
  ASSERT_TRUE(frame.encode(out));
  auto decoded = Frame::decode(out);
  ASSERT_TRUE(decoded);
  // The whole-header comparison includes `payload_len`, which `set_payload` has already set to 3
  // on the sending side.
  EXPECT_EQ(decoded->header, frame.header);
}

}  // namespace
}  // namespace ovix::core
