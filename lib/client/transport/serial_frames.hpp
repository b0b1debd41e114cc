#pragma once

// Finds whole device frames in the byte stream of a serial line, where frames follow each
// other without gaps and noise may come between them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ovix::client {

/// Buffers received bytes and hands out whole frames (18-byte header, payload of at most 1480
/// bytes, CRC). A candidate starts at a magic byte 0x5A; a candidate whose header does not
/// decode, whose payload length is above 1480 or whose CRC is wrong is a false start: one
/// byte is dropped and the search resumes, so a real frame behind a false 0x5A is still found.
/// While a candidate is still incomplete, a complete frame with a good CRC that starts inside
/// it wins: a false 0x5A with a plausible header cannot hold back the frames behind it.
class SerialFrameExtractor {
 public:
  static constexpr std::size_t kInitialCapacity = 32768;
  static constexpr std::size_t kDefaultLimit = 65536;

  /// `log_target`: where the "Frame too large" warning goes; empty for none.
  explicit SerialFrameExtractor(std::string_view log_target = {},
                                std::size_t limit = kDefaultLimit);

  /// Appends received bytes. When the buffer would pass its limit the oldest bytes are
  /// dropped so that the new ones fit; the result is then the length before the append (for
  /// the caller's warning), otherwise none.
  std::optional<std::size_t> append(std::span<const std::uint8_t> bytes);

  /// The next whole frame, removed from the buffer, or none (bytes stay buffered). Bytes
  /// before a magic byte are discarded; a buffer without any magic byte is left unchanged.
  std::optional<std::vector<std::uint8_t>> next_frame();

  /// Bytes buffered now.
  std::size_t size() const { return buffer_.size() - start_; }

 private:
  std::span<const std::uint8_t> view() const {
    return {buffer_.data() + start_, buffer_.size() - start_};
  }
  void drop(std::size_t n);
  // Length of a complete, CRC-valid frame at `at`, or none.
  std::optional<std::size_t> complete_frame_at(std::size_t at) const;

  std::string_view log_target_;
  std::size_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // bytes before `start_` are consumed
};

}  // namespace ovix::client
