/*
 * Cuts a serial byte stream into whole frames, using one growing buffer and an offset to its first
 * unread byte. Received bytes go in at the end through append, and next_frame searches from the
 * offset, moving it past noise, false starts and each frame it returns. Consumed bytes are
 * physically removed only when the buffer empties or would have to grow. Callers repeat next_frame
 * after each append until it returns none, since one read can complete several frames.
 */
#include "client/transport/serial_frames.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "core/frame.hpp"

namespace ovix::client {
namespace {

std::uint16_t payload_length(std::span<const std::uint8_t> bytes) {
  // Little-endian: E8 03 gives 1000. The caller must have checked that a whole header is there.
  return static_cast<std::uint16_t>(bytes[16] | (bytes[17] << 8));
}

bool header_ok(std::span<const std::uint8_t> bytes) {
  return core::Header::decode(bytes).has_value();
}

bool crc_ok(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  const auto stored = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return core::frame_crc(frame) == stored;
}

}  // namespace

SerialFrameExtractor::SerialFrameExtractor(std::string_view log_target, std::size_t limit)
    : log_target_(log_target), limit_(limit) {
  buffer_.reserve(kInitialCapacity);
}

// Moves only the offset, so views taken earlier stay readable unless the buffer empties and is
// cleared.
void SerialFrameExtractor::drop(std::size_t n) {
  start_ += std::min(n, size());
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

std::optional<std::size_t> SerialFrameExtractor::append(std::span<const std::uint8_t> bytes) {
  std::optional<std::size_t> overflow;
  const std::size_t length = size();
  if (length + bytes.size() > limit_) {
    overflow = length;
    // With a limit of 65536, 65000 bytes held and 1000 arriving, 64536 are kept and 464 dropped. A
    // single read above the limit empties the buffer first and is still stored whole.
    const std::size_t keep = bytes.size() > limit_ ? 0 : limit_ - bytes.size();
    if (length > keep) drop(length - keep);
  }
  // Compact before growing, so the buffer never holds more than the limit plus one read.
  if (start_ > 0 && buffer_.size() + bytes.size() > buffer_.capacity()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return overflow;
}

std::optional<std::size_t> SerialFrameExtractor::complete_frame_at(std::size_t at) const {
  const auto bytes = view().subspan(at);
  if (bytes.size() < core::kHeaderSize || !header_ok(bytes)) return std::nullopt;
  const std::size_t total = payload_length(bytes) + core::kFrameOverhead;
  if (payload_length(bytes) > core::kMaxPayload || bytes.size() < total) return std::nullopt;
  if (!crc_ok(bytes.first(total))) return std::nullopt;
  return total;
}

std::optional<std::vector<std::uint8_t>> SerialFrameExtractor::next_frame() {
  for (;;) {
    const auto bytes = view();
    const auto magic = std::find(bytes.begin(), bytes.end(), core::kFrameMagic);
    if (magic == bytes.end()) return std::nullopt;
    drop(static_cast<std::size_t>(magic - bytes.begin()));

    const auto candidate = view();
    if (candidate.size() < core::kHeaderSize) return std::nullopt;
    if (!header_ok(candidate)) {
      // Only the magic byte goes, because a real frame may start within the bytes just taken for a
      // header.
      drop(1);
      continue;
    }
    const std::size_t payload = payload_length(candidate);
    if (payload > core::kMaxPayload) {
      if (!log_target_.empty()) {
        OVIX_LOG_WARN(log_target_, "Frame too large: {} bytes (max={}), skipping",
                      payload + core::kFrameOverhead, core::kMaxFrameSize);
      }
      drop(1);
      continue;
    }
    const std::size_t total = payload + core::kFrameOverhead;
    if (candidate.size() < total) {
      // Incomplete. A complete good frame starting inside it means this start was false.
      for (std::size_t at = 1; at < candidate.size(); ++at) {
        if (candidate[at] == core::kFrameMagic && complete_frame_at(at)) {
          drop(at);
          break;
        }
      }
      // A moved start means the scan dropped the false one, so the search restarts at the frame it
      // found; otherwise the candidate waits for more bytes.
      if (view().data() != candidate.data()) continue;
      return std::nullopt;
    }
    if (!crc_ok(candidate.first(total))) {
      drop(1);
      continue;
    }
    // Copied out before the drop, which may clear the buffer that the candidate points into.
    std::vector<std::uint8_t> frame(candidate.begin(),
                                    candidate.begin() + static_cast<std::ptrdiff_t>(total));
    drop(total);
    return frame;
  }
}

}  // namespace ovix::client
