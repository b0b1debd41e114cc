#pragma once

// Turns the byte stream that the glove sends into replies for its waiting command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hand/device/glove.hpp"
#include "hand/protocol/glove.hpp"

namespace ovix::hand {

/// Splits the glove's byte stream into reply frames (glove framing, status byte first) and
/// hands each to `GloveShared::store_reply`. Bytes before a frame's magic are skipped; a frame
/// with an impossible length field is skipped by its magic and the search goes on; a frame
/// whose CRC fails is handed over with `crc_valid = false`, so the waiting command retries. A
/// partial frame is kept until the rest arrives. Not thread-safe: one reader thread owns it.
class GloveReplyReader {
 public:
  struct Stats {
    std::size_t delivered = 0;      ///< replies a waiting command took
    std::size_t dropped = 0;        ///< whole replies no command waited for
    std::size_t bad_frames = 0;     ///< frames refused by the framing
    std::size_t skipped_bytes = 0;  ///< bytes outside any frame
    std::optional<GloveFrameError> last_error;
  };

  /// Feeds bytes read from the link.
  void feed(std::span<const std::uint8_t> bytes, GloveShared& shared);
  const Stats& stats() const { return stats_; }
  /// Bytes held back as the start of an incomplete frame (never more than one frame).
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  Stats stats_;
};

}  // namespace ovix::hand
