/*
 * Builds and checks wire frames: an 18-byte header, the payload, then a two-byte CRC. Encoding
 * writes header and payload first and the CRC last, because the CRC covers both. Checking runs
 * from header to announced length to CRC, and the in-place view and the copying decoders share
 * that one check. No state is kept between calls; callers own the buffers.
 */
#include "core/frame.hpp"

#include "base/crc16.hpp"
#include "base/little_endian.hpp"

namespace ovix::core {
namespace {

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint16_t frame_crc(std::span<const std::uint8_t> image) noexcept {
  if (image.size() < 2) return 0;
  static constexpr std::uint8_t kZeros[2] = {0, 0};
  // The result over the leading bytes seeds a second run over `kZeros`, so the image is neither
  // copied nor changed.
  return base::crc16_ibm3740(kZeros, base::crc16_ibm3740(image.first(image.size() - 2)));
}

Result<std::size_t, FrameError> Header::encode(std::span<std::uint8_t> out) const noexcept {
  if (out.size() < kHeaderSize) return fail(FrameError::BufferTooSmall);
  std::uint8_t* p = out.data();
  p[0] = magic;
  p[1] = version;
  p[2] = static_cast<std::uint8_t>(msg_type);
  p[3] = flags;
  put32(p + 4, session_id);
  put32(p + 8, seq);
  p[12] = reserved1;
  p[13] = reserved2;
  put16(p + 14, target_id);
  put16(p + 16, payload_len);
  return kHeaderSize;
}

Result<Header, FrameError> Header::decode(std::span<const std::uint8_t> in) noexcept {
  if (in.size() < kHeaderSize) return fail(FrameError::InsufficientData);
  const std::uint8_t* p = in.data();
  if (p[0] != kFrameMagic) return fail(FrameError::InvalidMagic);
  // Only the high nibble counts: 0x15 passes, 0x20 does not.
  if ((p[1] >> 4) != 1) return fail(FrameError::UnsupportedVersion);
  Header h;
  h.magic = p[0];
  h.version = p[1];
  h.msg_type = static_cast<MsgType>(p[2]);
  h.flags = p[3];
  h.session_id = base::le_u32(in, 4);
  h.seq = base::le_u32(in, 8);
  h.reserved1 = p[12];
  h.reserved2 = p[13];
  h.target_id = base::le_u16(in, 14);
  h.payload_len = base::le_u16(in, 16);
  return h;
}

namespace internal {

Result<std::size_t, FrameError> encode_frame(Header& header, std::span<const std::uint8_t> payload,
                                             std::span<std::uint8_t> out) noexcept {
  const std::size_t len = payload.size();
  const std::size_t n = len + kFrameOverhead;
  if (out.size() < n) return fail(FrameError::BufferTooSmall);
  // Must precede the header write, which serialises this field; whatever length the caller left
  // there is replaced.
  header.payload_len = static_cast<std::uint16_t>(len);
  if (auto written = header.encode(out); !written) return fail(written.error());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (len != 0) std::memcpy(out.data() + kHeaderSize, payload.data(), len);
  // `out` may be longer than the frame, so the CRC input is cut to `n` bytes.
  put16(out.data() + kHeaderSize + len, frame_crc(out.first(n)));
  return n;
}

Result<Header, FrameError> check_frame(std::span<const std::uint8_t> in) noexcept {
  auto header = Header::decode(in);
  if (!header) return header;
  const std::size_t len = header->payload_len;
  // Guards the reads below. It also comes before the size limit, so 2000 bytes announced in a
  // 40-byte input give `InsufficientData`, not `PayloadTooLarge`.
  if (in.size() < len + kFrameOverhead) return fail(FrameError::InsufficientData);
  if (len > kMaxPayload) return fail(FrameError::PayloadTooLarge);
  const std::uint16_t stored = base::le_u16(in, kHeaderSize + len);
  if (stored != frame_crc(in.first(len + kFrameOverhead))) return fail(FrameError::ChecksumError);
  return header;
}

}  // namespace internal

Result<FrameView, FrameError> decode_frame_view(std::span<const std::uint8_t> in) noexcept {
  auto header = internal::check_frame(in);
  if (!header) return fail(header.error());
  // `check_frame` has already proved that the announced payload lies inside `in`, so the subspan
  // cannot overrun.
  return FrameView{*header, in.subspan(kHeaderSize, header->payload_len)};
}

}  // namespace ovix::core
