/*
 * Appends each chunk to a buffer and walks it with one index, from magic to magic, until the bytes
 * run out or the frame at the index is incomplete. Whole frames go to `store_reply`, whose answer
 * counts them as delivered or dropped.
 */
#include "hand/device/glove_reader.hpp"

namespace ovix::hand {

void GloveReplyReader::feed(std::span<const std::uint8_t> bytes, GloveShared& shared) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (at < buffer_.size()) {
    const std::span<const std::uint8_t> rest = std::span(buffer_).subspan(at);
    const auto magic = find_glove_magic(rest);
    if (!magic) {
      stats_.skipped_bytes += rest.size();
      at = buffer_.size();
      break;
    }
    stats_.skipped_bytes += *magic;
    at += *magic;
    auto reply = parse_glove_reply(std::span(buffer_).subspan(at));
    if (!reply) {
      if (reply.error().kind == GloveFrameError::Kind::Truncated) break;  // wait for more
      // An impossible length: this magic did not start a frame. Look past it.
      ++stats_.bad_frames;
      stats_.last_error = reply.error();
      stats_.skipped_bytes += 1;
      // Advancing one byte, not the claimed length, keeps a real magic inside the false frame
      // findable.
      at += 1;
      continue;
    }
    if (!reply->crc_valid) {
      ++stats_.bad_frames;
      stats_.last_error = GloveFrameError{GloveFrameError::Kind::BadCrc};
    }
    GloveReply decoded{reply->command, reply->sequence, reply->status, reply->crc_valid,
                       std::vector<std::uint8_t>(reply->payload.begin(), reply->payload.end())};
    at += reply->size;
    if (shared.store_reply(std::move(decoded))) {
      ++stats_.delivered;
    } else {
      ++stats_.dropped;
    }
  }
  // Consumed bytes go in one erase after the loop; what remains is a partial frame that the next
  // call completes.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace ovix::hand
