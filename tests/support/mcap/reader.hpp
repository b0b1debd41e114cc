#pragma once

// A strict reader of the MCAP files our writer produces, for tests. Every length, offset and
// CRC is checked, and every index entry is checked against the record it names; anything the
// writer never produces (messages outside chunks, unknown records, trailing bytes) is an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mcap/format.hpp"

namespace ovix::test::mcap {

using ovix::mcap::Statistics;
using ovix::mcap::TextMap;

struct Schema {
  std::uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::string data;
  friend bool operator==(const Schema&, const Schema&) = default;
};

struct Channel {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  TextMap metadata;
  friend bool operator==(const Channel&, const Channel&) = default;
};

struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::string data;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Metadata {
  std::string name;
  TextMap map;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

/// What one chunk record says of itself.
struct ChunkInfo {
  std::uint64_t offset = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::string compression;
  std::uint64_t message_count = 0;
};

/// A front-to-back read.
struct StreamView {
  std::string profile;
  std::string library;
  std::vector<Schema> schemas;
  std::vector<Channel> channels;
  std::vector<Message> messages;  ///< in file order
  std::vector<Metadata> metadata;
  std::vector<ChunkInfo> chunks;
  /// Whether the file went on through DataEnd, summary, Footer and the closing magic (a
  /// partial file ends after some whole record).
  bool complete = false;
  /// Whether a partial file ends inside a record, as a writer killed in the middle of a write
  /// leaves it; that record is left out.
  bool cut_in_a_record = false;
};

/// A read through the Footer, the summary and the indexes.
struct IndexedView {
  Statistics statistics;
  std::vector<Schema> schemas;
  std::vector<Channel> channels;
  std::vector<Message> messages;  ///< by log time; equal times in file order
  std::vector<Metadata> metadata;
  std::vector<ChunkInfo> chunks;
  /// Opcodes of the summary groups the SummaryOffset records name, in order.
  std::vector<std::uint8_t> summary_groups;
};

/// Reads `bytes` front to back, checking every chunk CRC and the data section CRC. With
/// `allow_partial`, the file may end after any whole record (nothing after it was written) or
/// inside its last one (`cut_in_a_record`), as a stream reader reads what has come so far.
Result<StreamView, std::string> read_stream(std::string_view bytes, bool allow_partial = false);

/// Reads `bytes` through the Footer: the summary CRC, the SummaryOffsets, every ChunkIndex
/// against its chunk, every MessageIndex entry against its message, every MetadataIndex
/// against its record, and the Statistics against what the chunks hold.
Result<IndexedView, std::string> read_indexed(std::string_view bytes);

/// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string to_hex(std::string_view bytes);

/// The whole file at `path`.
std::string read_file_bytes(const std::string& path);

}  // namespace ovix::test::mcap
