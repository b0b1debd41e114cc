/*
 * Cuts JPEG images out of a numbered chunk stream and reads an image's size from its segment
 * headers. push() holds at most one partial image in buffer_, which begins with a start marker
 * whenever it is not empty. A gap, an overflow, a new start marker, a completed image or lagged()
 * empties it.
 */
#include "sdk/device/hand2/fingertip_image.hpp"

#include <algorithm>

namespace ovix::sdk {

JpegSize jpeg_size(std::span<const std::uint8_t> jpeg) noexcept {
  const std::size_t n = jpeg.size();
  std::size_t i = 2;
  while (i + 1 < n) {
    if (jpeg[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t marker = jpeg[i + 1];
    // These two markers have no length field, so only their own two bytes are skipped.
    if (marker == 0xD8 || marker == 0xD9) {
      i += 2;
      continue;
    }
    if (i + 3 >= n) break;
    const std::size_t length = (std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
    if (length < 2) break;
    const bool start_of_frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (start_of_frame && length > 6) {
      if (i + 8 >= n) break;
      JpegSize size;
      // Marker, length and one precision byte come first, then the height, then the width.
      size.height = static_cast<std::uint16_t>((jpeg[i + 5] << 8) | jpeg[i + 6]);
      size.width = static_cast<std::uint16_t>((jpeg[i + 7] << 8) | jpeg[i + 8]);
      return size;
    }
    // The length counts its own two bytes but not the marker: a length of 4 moves on by 6.
    i += 2 + length;
  }
  return {};
}

FingertipImageAssembler::Outcome FingertipImageAssembler::push(
    std::uint32_t seq, std::span<const std::uint8_t> chunk) {
  Outcome out;
  // The sum is unsigned 32-bit, so 0 follows 4294967295 without a gap; a repeated number is a gap.
  if (seen_ && seq != last_seq_ + 1) {
    out.gap = true;
    buffer_.clear();
  }
  seen_ = true;
  last_seq_ = seq;
  // The empty chunk has already advanced last_seq_, so its successor is no gap.
  if (chunk.empty()) return out;
  if (chunk.size() >= 2 && chunk[0] == 0xFF && chunk[1] == 0xD8) {
    buffer_.clear();
  } else if (buffer_.empty()) {
    return out;  // no image in progress
  }
  const std::size_t old_size = buffer_.size();
  if (old_size + chunk.size() > kMaxFingertipImage) {
    buffer_.clear();
    out.overflow = true;
    return out;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  // The end marker may straddle the old and the new bytes.
  const std::size_t from = old_size == 0 ? 0 : old_size - 1;
  static constexpr std::uint8_t kEnd[2] = {0xFF, 0xD9};
  // Bytes before `from` were searched by earlier pushes.
  auto at = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(),
                        std::begin(kEnd), std::end(kEnd));
  if (at != buffer_.end()) {
    out.image.emplace(buffer_.begin(), at + 2);
    buffer_.clear();
  }
  return out;
}

void FingertipImageAssembler::lagged() {
  buffer_.clear();
  seen_ = false;
}

}  // namespace ovix::sdk
