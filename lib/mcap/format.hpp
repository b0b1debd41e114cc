#pragma once

// Constants and plain records of the MCAP container format, version 0.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovix::mcap {

/// The eight bytes that open and close every MCAP file.
inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

/// Record opcodes.
enum class Opcode : std::uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Attachment = 0x09,
  AttachmentIndex = 0x0A,
  Statistics = 0x0B,
  Metadata = 0x0C,
  MetadataIndex = 0x0D,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

/// Compression of chunk records.
enum class Compression { None, Lz4, Zstd };

/// The name a chunk record stores for its compression: "", "lz4" (LZ4 frame) or "zstd".
std::string_view compression_name(Compression compression) noexcept;

/// Text keys to text values, written in key order (channel metadata, metadata records).
using TextMap = std::map<std::string, std::string>;

/// The Statistics record's counts and times. Times are nanoseconds; both are 0 while no
/// message was written.
struct Statistics {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;  ///< least log time
  std::uint64_t message_end_time = 0;    ///< greatest log time
  /// Messages per channel, by channel id ascending; channels without messages are left out.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> channel_message_counts;

  friend bool operator==(const Statistics&, const Statistics&) = default;
};

}  // namespace ovix::mcap
