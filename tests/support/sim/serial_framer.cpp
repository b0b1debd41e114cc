/*
 * Gathers serial bytes in one buffer and cuts checked frames from its front. One push can complete
 * several frames, so a caller repeats next() until it returns nullopt.
 */
#include "serial_framer.hpp"

#include <algorithm>

#include "core/frame.hpp"

namespace ovix::sim {

void SerialFramer::push(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  // Bound the buffer: a flood of noise keeps only its newest bytes.
  constexpr std::size_t kLimit = 65536;
  if (buffer_.size() > kLimit) buffer_.erase(buffer_.begin(), buffer_.end() - kLimit);
}

std::optional<std::vector<std::uint8_t>> SerialFramer::next() {
  for (;;) {
    auto magic = std::find(buffer_.begin(), buffer_.end(), core::kFrameMagic);
    buffer_.erase(buffer_.begin(), magic);
    if (buffer_.size() < core::kHeaderSize) return std::nullopt;
    auto header = core::Header::decode(buffer_);
    // An oversized length is refused at once: waiting for that many bytes would hold back the real
    // frames behind it.
    if (!header || header->payload_len > core::kMaxPayload) {
      buffer_.erase(buffer_.begin());
      continue;
    }
    const std::size_t size = header->payload_len + core::kFrameOverhead;
    // The magic byte stays at the front, so a later call decodes the same header again.
    if (buffer_.size() < size) return std::nullopt;
    if (!core::decode_frame_view(std::span(buffer_).first(size))) {
      buffer_.erase(buffer_.begin());
      continue;
    }
    std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + size);
    buffer_.erase(buffer_.begin(), buffer_.begin() + size);
    return frame;
  }
}

}  // namespace ovix::sim
