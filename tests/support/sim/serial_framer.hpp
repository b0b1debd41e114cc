#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ovix::sim {

/// Cuts whole frames out of a serial byte stream: a frame starts at a magic byte, its length
/// comes from its header, and its CRC must match; on any mismatch the search resumes one byte
/// after the false start, so noise never swallows a real frame.
class SerialFramer {
 public:
  void push(std::span<const std::uint8_t> bytes);
  /// The next whole, valid frame, or nullopt until more bytes arrive.
  std::optional<std::vector<std::uint8_t>> next();

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace ovix::sim
