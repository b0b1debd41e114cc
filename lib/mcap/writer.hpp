#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mcap/error.hpp"
#include "mcap/format.hpp"
#include "mcap/output.hpp"

namespace ovix::mcap {

/// Options of a `Writer`.
struct WriterOptions {
  Compression compression = Compression::Zstd;
  /// A chunk is closed once its uncompressed records reach this many bytes; a message whose
  /// record alone is larger gets a chunk of its own.
  std::uint64_t chunk_size = 786'432;
  /// A chunk is also closed once the log times of its messages span at least this many
  /// nanoseconds, so that a process that dies loses at most about that much of any stream;
  /// 0: chunks close by size only.
  std::uint64_t chunk_duration = 0;
  /// Compression level: LZ4 frame levels (0 the library's fast default) or Zstandard levels.
  int compression_level = 1;
  /// The Header record's texts.
  std::string profile;
  std::string library = "ovix";
};

/// One message. `data` is borrowed for the duration of `write_message`.
struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;      ///< nanoseconds
  std::uint64_t publish_time = 0;  ///< nanoseconds
  std::span<const std::uint8_t> data;
};

/// Writes one MCAP file front to back into an `Output`.
///
/// Layout: magic and Header; Schema and Channel records where they are added and Metadata
/// records where they are written, all outside chunks; messages in chunks, each chunk followed
/// by its MessageIndex records; at `finish` DataEnd (CRC-32 of every byte before it), the
/// summary (Schemas, Channels, Statistics, ChunkIndexes, MetadataIndexes, one SummaryOffset per
/// group) and the Footer (CRC-32 of the summary), then the magic again.
///
/// Bytes pass through an 8 KiB buffer (a larger piece, such as a big chunk, bypasses it). The
/// buffer is emptied after every chunk and its indexes, so a process that dies leaves a file
/// whose closed chunks read as a stream.
///
/// When the output fails, it is cut back to the end of its last whole record, and this call
/// and every later one return that first error; nothing more is written. Errors found before
/// any byte is written (an unknown id, a text that is not UTF-8) leave the writer usable.
///
/// Releasing a writer that was not finished finishes it, ignoring the result; a writer that
/// failed writes nothing more. Used by one thread at a time.
class Writer {
 public:
  /// Writes the magic and the Header into `output`.
  static Result<Writer, Error> open(std::unique_ptr<Output> output, WriterOptions options = {});

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  /// Adds a schema and writes its record; ids count from 1 in the order of adding. Identical
  /// schemas are kept apart.
  Result<std::uint16_t, Error> add_schema(std::string_view name, std::string_view encoding,
                                          std::span<const std::uint8_t> data);
  /// Adds a channel over a schema added before (or 0 for none) and writes its record; ids
  /// count from 1 in the order of adding.
  Result<std::uint16_t, Error> add_channel(std::uint16_t schema_id, std::string_view topic,
                                           std::string_view message_encoding,
                                           const TextMap& metadata = {});
  /// Adds one message to the open chunk (opening one), closing the chunk when it is full or
  /// when its log times span `chunk_duration`.
  /// Times are taken as given; out-of-order times are indexed by their log time.
  Result<void, Error> write_message(const Message& message);
  /// Writes a Metadata record (outside chunks).
  Result<void, Error> write_metadata(std::string_view name, const TextMap& metadata);
  /// Closes the open chunk and writes DataEnd, the summary, the Footer and the magic, then
  /// empties the buffer into the output. Later writes fail with "writer has finished".
  Result<void, Error> finish();
  /// Empties the buffer and makes the output durable (`Output::sync`).
  Result<void, Error> sync();

  /// The counts so far (after `finish`, those of the Statistics record).
  const Statistics& statistics() const;
  /// The output, still owned by the writer.
  Output& output() noexcept;
  bool finished() const noexcept;

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovix::mcap
