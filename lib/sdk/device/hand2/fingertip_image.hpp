#pragma once

// Reassembly of fingertip camera images from the chunks of a fingertip sensor's data stream,
// and the image size read from the JPEG frame header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ovix::sdk {

/// The largest image accepted, in bytes.
inline constexpr std::size_t kMaxFingertipImage = 6912;

struct JpegSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const JpegSize&, const JpegSize&) = default;
};

/// Width and height from the first start-of-frame segment (C0-CF except C4, C8 and CC) with a
/// length above 6, scanning from offset 2; 0 x 0 when there is none, or when the scan meets the
/// buffer end or a segment length below 2 first. Reads nothing outside `jpeg`.
JpegSize jpeg_size(std::span<const std::uint8_t> jpeg) noexcept;

/// One finger's partial image.
class FingertipImageAssembler {
 public:
  struct Outcome {
    /// The chunk's sequence number did not follow the previous one; the partial image is gone.
    bool gap = false;
    /// The image grew past `kMaxFingertipImage` without an end marker and was discarded.
    bool overflow = false;
    /// A completed image, from its start marker to its end marker.
    std::optional<std::vector<std::uint8_t>> image;
  };

  /// Takes the next chunk of the stream.
  Outcome push(std::uint32_t seq, std::span<const std::uint8_t> chunk);

  /// The input lost messages: the partial image and the previous sequence number are dropped.
  void lagged();

  bool in_progress() const noexcept { return !buffer_.empty(); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::uint32_t last_seq_ = 0;
  bool seen_ = false;
};

}  // namespace ovix::sdk
