/*
 * Turns schemas, channels, messages and metadata into MCAP records and appends them to an
 * `Output`. Messages gather in an open chunk, which is written with its message indexes once it is
 * full or long enough; the other records go to the output buffer at once. `emit` is the one way in
 * for file bytes, since it keeps the position and the checksums. Entries kept in memory along the
 * way let `finish` write the summary and footer. A failed write cuts the file back to a whole
 * record and stops the writer for good.
 */
#include "mcap/writer.hpp"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"

namespace ovix::mcap {

std::string_view compression_name(Compression compression) noexcept {
  switch (compression) {
    case Compression::Lz4:
      return "lz4";
    case Compression::Zstd:
      return "zstd";
    case Compression::None:
      break;
  }
  return "";
}

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr std::uint64_t kMaxU32 = 0xFFFF'FFFF;
constexpr std::size_t kMaxIds = 0xFFFF;  // ids 1 to 65535; 0 means "none"
// Buffers are reserved for at most this much up front, whatever the chunk size.
constexpr std::uint64_t kMaxReserve = 64ull << 20;
// Fields of a Message record before its data: channel id, sequence, log and publish time.
constexpr std::uint64_t kMessageFieldsSize = 2 + 4 + 8 + 8;
// One opcode byte and a 64-bit length stand before a record's fields.
constexpr std::uint64_t kRecordPrefixSize = 1 + 8;

using Bytes = std::vector<std::uint8_t>;

// Shifts the low byte out first, so the result is little-endian on any host: the 16-bit value
// 0x0102 is stored as 02 01.
template <class T>
void put_le(Bytes& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
}

void put_raw(Bytes& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// The length is narrowed to 32 bits without a test, so texts from callers must have passed
// `check_text` before.
void put_string(Bytes& out, std::string_view text) {
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  put_raw(out, text.data(), text.size());
}

// The 8 stands for the two 32-bit length prefixes of a pair. A map with "a" to "bc" takes 8 + 1 +
// 2 = 11 bytes.
std::uint64_t map_size(const TextMap& map) {
  std::uint64_t size = 0;
  for (const auto& [key, value] : map) size += 8 + key.size() + value.size();
  return size;
}

void put_map(Bytes& out, const TextMap& map) {
  // The prefix is the byte length of the pairs and not their number; an empty map is just a zero.
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(map_size(map)));
  for (const auto& [key, value] : map) {
    put_string(out, key);
    put_string(out, value);
  }
}

// Starts a record in `out` (cleared first); `finish_record` fills in its length.
void begin_record(Bytes& out, Opcode opcode) {
  out.clear();
  out.push_back(static_cast<std::uint8_t>(opcode));
  // Holds the place of the length until the fields are in.
  put_le<std::uint64_t>(out, 0);
}

// Works only while `out` holds a single record from its first byte. The length leaves out the
// prefix: one 16-bit field makes 11 bytes in `out` and a stored length of 2.
void finish_record(Bytes& out) {
  const std::uint64_t length = out.size() - kRecordPrefixSize;
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// The length is tested first, so an oversized text is refused without being scanned.
std::optional<Error> check_text(std::string_view text, std::string_view what) {
  if (text.size() > kMaxU32) {
    return Error(Errc::TooLong, fmt::format("{} is longer than {} bytes", what, kMaxU32));
  }
  if (!base::is_valid_utf8(text)) {
    return Error(Errc::NotUtf8, fmt::format("{} is not valid UTF-8", what));
  }
  return std::nullopt;
}

std::optional<Error> check_map(const TextMap& map, std::string_view what) {
  for (const auto& [key, value] : map) {
    if (auto error = check_text(key, fmt::format("{} key", what))) return error;
    if (auto error = check_text(value, fmt::format("{} value", what))) return error;
  }
  // Keys and values can each fit while their sum does not, so the total needs its own test.
  if (map_size(map) > kMaxU32) {
    return Error(Errc::TooLong, fmt::format("{} is longer than {} bytes", what, kMaxU32));
  }
  return std::nullopt;
}

// An owned copy of what was added, because the summary repeats the record long after the caller's
// views may be gone.
struct SchemaInfo {
  std::uint16_t id;
  std::string name;
  std::string encoding;
  Bytes data;
};

// `schema_id` is 0 for a channel without a schema.
struct ChannelInfo {
  std::uint16_t id;
  std::uint16_t schema_id;
  std::string topic;
  std::string message_encoding;
  TextMap metadata;
};

struct ChunkIndexInfo {
  std::uint64_t message_start_time;
  std::uint64_t message_end_time;
  std::uint64_t chunk_start_offset;
  std::uint64_t chunk_length;
  std::uint64_t message_index_length;
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
  // How many (channel, MessageIndex offset) pairs of `Impl::index_channels` and
  // `Impl::index_offsets` are this chunk's: those after the earlier chunks' pairs (so the first
  // of them is the sum of the earlier chunks' counts).
  std::uint32_t index_offsets_count;
};

// `offset` is where the Metadata record's opcode stands, and `length` covers the whole record with
// its prefix.
struct MetadataIndexInfo {
  std::uint64_t offset;
  std::uint64_t length;
  std::string name;
};

// A message's place in its chunk: log time, then offset in the uncompressed records. Sorting
// the pairs sorts by log time and keeps write order among equal times.
using IndexEntry = std::pair<std::uint64_t, std::uint64_t>;

// Which running CRC the bytes being written belong to.
enum class CrcScope { Data, None, Summary };

}  // namespace

struct Writer::Impl {
  std::unique_ptr<Output> out;
  WriterOptions options;
  std::string_view compression_name;

  // Output side. `position` counts every byte handed to `emit`; `on_output` those that
  // reached the output; `boundaries` the ends of records still (partly) in the buffer.
  Bytes buffer;
  std::uint64_t position = 0;
  std::uint64_t on_output = 0;
  std::uint64_t safe_end = 0;  // the greatest record end known to be on the output
  std::vector<std::uint64_t> boundaries;
  // `boundaries` is an ascending queue and this the index of its first end not yet reached. Moving
  // the index spares erasing from the front; `write_out` resets both once the queue is used up.
  std::size_t boundary_head = 0;
  CrcScope crc_scope = CrcScope::Data;
  // With a null buffer zlib returns the checksum's starting value.
  uLong data_crc = crc32(0, nullptr, 0);
  uLong summary_crc = crc32(0, nullptr, 0);
  std::optional<Error> failure;
  bool finished = false;

  Bytes record;  // scratch for one record outside chunks

  // The open chunk.
  Bytes chunk;
  bool chunk_open = false;
  std::uint64_t chunk_start_time = 0;
  std::uint64_t chunk_end_time = 0;
  // Slot 0 stays empty because ids start at 1, which lets an id index the list directly.
  std::vector<std::vector<IndexEntry>> chunk_entries;  // by channel id
  std::vector<std::uint16_t> chunk_channels;           // channels with entries in the chunk
  Bytes compressed;
  ZSTD_CCtx* zstd = nullptr;
  LZ4F_cctx* lz4 = nullptr;

  // What the summary repeats.
  std::vector<SchemaInfo> schemas;
  std::vector<ChannelInfo> channels;
  // The per-chunk records grow with the recording, so they are kept in blocks: their memory
  // follows their count, without a doubling vector's spare room and copies (a recording of a
  // chunk a second over eight channels adds 144 bytes a second, a little under its ChunkIndex
  // records).
  std::deque<ChunkIndexInfo> chunk_indexes;
  // Every chunk's (channel, MessageIndex offset) pairs, flat, in two columns: 10 bytes a pair.
  std::deque<std::uint16_t> index_channels;
  std::deque<std::uint64_t> index_offsets;
  std::vector<MetadataIndexInfo> metadata_indexes;
  std::vector<std::uint64_t> channel_counts;  // by channel id
  // Mutable because the const `statistics` rebuilds the per-channel counts on request.
  mutable Statistics stats;

  // Each context is null unless its compression was chosen, and both libraries accept null here.
  ~Impl() {
    ZSTD_freeCCtx(zstd);
    LZ4F_freeCompressionContext(lz4);
  }

  std::optional<Error> unusable() const {
    // The stored failure comes first, so a writer whose `finish` failed keeps reporting the real
    // cause and not that it has finished.
    if (failure) return failure;
    if (finished) return Error(Errc::Finished, "writer has finished");
    return std::nullopt;
  }

  // Output ------------------------------------------------------------------------------

  Result<void, Error> emit(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The checksum is taken as bytes come in and not as they leave the buffer. A change of
    // `crc_scope` therefore takes effect exactly between two `emit` calls, whatever is still
    // buffered.
    if (crc_scope == CrcScope::Data) {
      data_crc = crc32_z(data_crc, p, size);
    } else if (crc_scope == CrcScope::Summary) {
      summary_crc = crc32_z(summary_crc, p, size);
    }
    position += size;
    // The buffer never holds more than `kBufferSize`, so this subtraction cannot wrap.
    if (size <= kBufferSize - buffer.size()) {
      buffer.insert(buffer.end(), p, p + size);
      return {};
    }
    // Older bytes must leave first to keep the file in order. With 8000 bytes buffered and 300
    // coming, only 192 fit, so the 8000 are written and the 300 start a new buffer. Blocks of 8192
    // bytes or more skip the buffer.
    if (auto drained = drain(); !drained) return drained;
    if (size >= kBufferSize) return write_out(p, size);
    buffer.insert(buffer.end(), p, p + size);
    return {};
  }

  Result<void, Error> emit(const Bytes& bytes) { return emit(bytes.data(), bytes.size()); }

  // Emits one whole record held in `bytes` and marks its end.
  Result<void, Error> emit_record(const Bytes& bytes) {
    // The end is marked only after `emit` has succeeded. A record that went out directly is thus
    // noted late, and the next `write_out` picks it up.
    if (auto emitted = emit(bytes); !emitted) return emitted;
    mark_boundary();
    return {};
  }

  void mark_boundary() { boundaries.push_back(position); }

  Result<void, Error> drain() {
    if (buffer.empty()) return {};
    auto written = write_out(buffer.data(), buffer.size());
    // Cleared on failure too, since the bytes have then been counted and must not be written
    // twice.
    buffer.clear();
    return written;
  }

  Result<void, Error> write_out(const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    const std::error_code error = out->write({data, size}, written);
    // A write that fails midway still reports how much got through, and those bytes may complete
    // some records.
    on_output += written;
    // Runs before the error is looked at, because the cut below depends on it. With record ends at
    // 100, 250 and 400 and 300 bytes on the output, `safe_end` becomes 250 and the file is cut
    // there.
    while (boundary_head < boundaries.size() && boundaries[boundary_head] <= on_output) {
      safe_end = boundaries[boundary_head++];
    }
    if (boundary_head == boundaries.size()) {
      boundaries.clear();
      boundary_head = 0;
    }
    if (!error) return {};
    // Leave a file that ends on a record boundary; the write error is the one reported.
    (void)out->truncate(safe_end);
    buffer.clear();
    // Remembered so that later calls fail with the same error instead of writing behind the cut.
    failure = Error(Errc::Output, "failed to write to the output", error);
    return fail(*failure);
  }

  // Chunks ------------------------------------------------------------------------------

  void add_to_chunk(const Message& message) {
    // The first message sets both times. Starting from 0 would leave the least time at 0 for good.
    if (!chunk_open) {
      chunk_open = true;
      chunk_start_time = message.log_time;
      chunk_end_time = message.log_time;
    }
    chunk_start_time = std::min(chunk_start_time, message.log_time);
    chunk_end_time = std::max(chunk_end_time, message.log_time);
    // Taken before anything is appended, so the index entry points at the message's opcode byte.
    const std::uint64_t offset = chunk.size();
    chunk.push_back(static_cast<std::uint8_t>(Opcode::Message));
    // The length counts the 22 bytes of fields plus the data. A 10-byte message stores 32 here and
    // takes 41 bytes of the chunk.
    put_le<std::uint64_t>(chunk, kMessageFieldsSize + message.data.size());
    put_le<std::uint16_t>(chunk, message.channel_id);
    put_le<std::uint32_t>(chunk, message.sequence);
    put_le<std::uint64_t>(chunk, message.log_time);
    put_le<std::uint64_t>(chunk, message.publish_time);
    put_raw(chunk, message.data.data(), message.data.size());
    auto& entries = chunk_entries[message.channel_id];
    // An empty list means the channel's first message in this chunk, so a channel is listed once.
    if (entries.empty()) chunk_channels.push_back(message.channel_id);
    entries.emplace_back(message.log_time, offset);
  }

  // Compresses `chunk` into `compressed`; returns the compressed bytes' length.
  Result<std::size_t, Error> compress() {
    const std::size_t size = chunk.size();
    if (options.compression == Compression::Zstd) {
      const std::size_t bound = ZSTD_compressBound(size);
      // The buffer only grows here and is reused from chunk to chunk. Its size is therefore not
      // the payload's length; the returned count is.
      if (compressed.size() < bound) compressed.resize(bound);
      const std::size_t n = ZSTD_compressCCtx(zstd, compressed.data(), compressed.size(),
                                              chunk.data(), size, options.compression_level);
      if (ZSTD_isError(n)) {
        return fail(Error(Errc::Compression,
                          fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n))));
      }
      return n;
    }
    LZ4F_preferences_t preferences{};
    preferences.compressionLevel = options.compression_level;
    // The bound covers a whole frame, header and end mark included, so the three steps below fit
    // in one buffer.
    const std::size_t bound = LZ4F_compressFrameBound(size, &preferences);
    if (compressed.size() < bound) compressed.resize(bound);
    std::uint8_t* dst = compressed.data();
    const std::size_t capacity = compressed.size();
    std::size_t used = 0;
    // Begin, update and end share one error check. `used` is the running write position, still 0
    // when the frame header is written.
    for (int step = 0; step < 3; ++step) {
      std::size_t n;
      if (step == 0) {
        n = LZ4F_compressBegin(lz4, dst, capacity, &preferences);
      } else if (step == 1) {
        n = LZ4F_compressUpdate(lz4, dst + used, capacity - used, chunk.data(), size, nullptr);
      } else {
        n = LZ4F_compressEnd(lz4, dst + used, capacity - used, nullptr);
      }
      if (LZ4F_isError(n)) {
        return fail(Error(Errc::Compression,
                          fmt::format("lz4 compression failed: {}", LZ4F_getErrorName(n))));
      }
      used += n;
    }
    return used;
  }

  // Closes the open chunk. With `holds_failed_message`, the chunk holds the message of a call
  // that fails if this does, and a failure cuts the output back to before the chunk, so that
  // no message whose call failed stands in the file.
  Result<void, Error> close_chunk(bool holds_failed_message = false) {
    if (!chunk_open) return {};
    auto closed = write_chunk();
    // The chunk record may have reached the output whole before one of its index records failed.
    // `write_out` then kept the chunk, and the second cut removes it. When `safe_end` lies at or
    // before the chunk, the first cut was already enough.
    if (!closed && holds_failed_message && chunk_offset < safe_end) {
      (void)out->truncate(chunk_offset);
    }
    return closed;
  }

  // A member because `close_chunk` still needs it after `write_chunk` has failed.
  std::uint64_t chunk_offset = 0;

  Result<void, Error> write_chunk() {
    chunk_offset = position;
    const std::uint64_t uncompressed_size = chunk.size();
    // The checksum covers the records before compression.
    const auto uncompressed_crc =
        static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), chunk.data(), chunk.size()));
    const std::uint8_t* payload = chunk.data();
    std::uint64_t payload_size = chunk.size();
    if (options.compression != Compression::None) {
      auto n = compress();
      if (!n) {
        failure = n.error();  // the open chunk cannot be written: nothing more can
        return fail(*failure);
      }
      payload = compressed.data();
      payload_size = *n;
    }

    // The prefix is put together by hand because the payload stays outside `record`. The fixed
    // fields make 40 bytes, so with the name "zstd" the length is 44 plus the payload.
    record.clear();
    record.push_back(static_cast<std::uint8_t>(Opcode::Chunk));
    put_le<std::uint64_t>(record, 8 + 8 + 8 + 4 + 4 + compression_name.size() + 8 + payload_size);
    put_le<std::uint64_t>(record, chunk_start_time);
    put_le<std::uint64_t>(record, chunk_end_time);
    put_le<std::uint64_t>(record, uncompressed_size);
    put_le<std::uint32_t>(record, uncompressed_crc);
    put_string(record, compression_name);
    put_le<std::uint64_t>(record, payload_size);
    // Plain `emit` and no boundary yet: header and payload are one record, and a cut between them
    // would leave half of it in the file.
    if (auto r = emit(record); !r) return r;
    if (auto r = emit(payload, payload_size); !r) return r;
    mark_boundary();

    // The 0 is the length of the message indexes, filled in after the loop. The chunk's own length
    // is taken now, before `position` moves on.
    ChunkIndexInfo index{chunk_start_time,
                         chunk_end_time,
                         chunk_offset,
                         position - chunk_offset,
                         0,
                         payload_size,
                         uncompressed_size,
                         static_cast<std::uint32_t>(chunk_channels.size())};
    const std::uint64_t indexes_offset = position;
    // Index records then follow in channel id order, whatever order the messages came in.
    std::sort(chunk_channels.begin(), chunk_channels.end());
    for (const std::uint16_t channel : chunk_channels) {
      auto& entries = chunk_entries[channel];
      // Messages mostly in time order make the sort needless, and the check costs one pass.
      if (!std::is_sorted(entries.begin(), entries.end()))
        std::sort(entries.begin(), entries.end());
      begin_record(record, Opcode::MessageIndex);
      put_le<std::uint16_t>(record, channel);
      // An entry is two 64-bit numbers, so three messages give 48 bytes.
      put_le<std::uint32_t>(record, static_cast<std::uint32_t>(entries.size() * 16));
      for (const auto& [log_time, offset] : entries) {
        put_le<std::uint64_t>(record, log_time);
        put_le<std::uint64_t>(record, offset);
      }
      finish_record(record);
      index_channels.push_back(channel);
      // `position` is read before the record is emitted, so it is the record's first byte.
      index_offsets.push_back(position);
      // Emptied right away so that the channel counts as new in the next chunk; the list keeps its
      // memory for reuse.
      entries.clear();
      if (auto r = emit_record(record); !r) return r;
    }
    index.message_index_length = position - indexes_offset;
    // Added only once the chunk and its indexes were emitted without an error, so the summary
    // names whole chunks.
    chunk_indexes.push_back(std::move(index));
    ++stats.chunk_count;

    chunk.clear();
    chunk_channels.clear();
    chunk_open = false;
    // A message larger than the chunk size grew the buffers: give that memory back.
    const std::uint64_t keep = 2 * reserve_size();
    // `clear` keeps the capacity, so swapping with an empty vector is what frees the memory. A
    // chunk size of 1 MiB allows up to 2 MiB plus 16 KiB to stay.
    if (chunk.capacity() > keep) Bytes().swap(chunk);
    if (compressed.size() > keep) Bytes().swap(compressed);
    // Closed chunks reach the output whole, with their indexes and the records before them.
    return drain();
  }

  // The extra 8192 bytes leave room for the last message, which may take the chunk past its size
  // before it closes. For a chunk size of 4 MiB this is 4,202,496 bytes, while 0 gives 8193.
  std::size_t reserve_size() const {
    return static_cast<std::size_t>(
        std::min(std::max<std::uint64_t>(options.chunk_size, 1), kMaxReserve) + kBufferSize);
  }

  // Summary -----------------------------------------------------------------------------

  void put_schema(const SchemaInfo& schema) {
    // Serves both `add_schema` and the summary, which makes the two copies of a record identical.
    // Like the other `put_` methods here it only fills `record`, and the caller emits it.
    begin_record(record, Opcode::Schema);
    put_le<std::uint16_t>(record, schema.id);
    put_string(record, schema.name);
    put_string(record, schema.encoding);
    put_le<std::uint32_t>(record, static_cast<std::uint32_t>(schema.data.size()));
    put_raw(record, schema.data.data(), schema.data.size());
    finish_record(record);
  }

  void put_channel(const ChannelInfo& channel) {
    begin_record(record, Opcode::Channel);
    put_le<std::uint16_t>(record, channel.id);
    put_le<std::uint16_t>(record, channel.schema_id);
    put_string(record, channel.topic);
    put_string(record, channel.message_encoding);
    put_map(record, channel.metadata);
    finish_record(record);
  }

  void refresh_channel_counts() const {
    // Rebuilt from the start, so repeated calls do not add up. Counting from 1 skips the unused
    // slot and leaves the ids in ascending order.
    stats.channel_message_counts.clear();
    for (std::size_t id = 1; id < channel_counts.size(); ++id) {
      if (channel_counts[id] != 0) {
        stats.channel_message_counts.emplace_back(static_cast<std::uint16_t>(id),
                                                  channel_counts[id]);
      }
    }
  }

  void put_statistics() {
    // Message counts are kept by id elsewhere, so the list must be brought up to date before it is
    // written.
    refresh_channel_counts();
    begin_record(record, Opcode::Statistics);
    put_le<std::uint64_t>(record, stats.message_count);
    put_le<std::uint16_t>(record, stats.schema_count);
    put_le<std::uint32_t>(record, stats.channel_count);
    put_le<std::uint32_t>(record, stats.attachment_count);
    put_le<std::uint32_t>(record, stats.metadata_count);
    put_le<std::uint32_t>(record, stats.chunk_count);
    put_le<std::uint64_t>(record, stats.message_start_time);
    put_le<std::uint64_t>(record, stats.message_end_time);
    // A pair is a 16-bit id and a 64-bit count, 10 bytes; three channels give 30.
    put_le<std::uint32_t>(record,
                          static_cast<std::uint32_t>(stats.channel_message_counts.size() * 10));
    for (const auto& [channel, count] : stats.channel_message_counts) {
      put_le<std::uint16_t>(record, channel);
      put_le<std::uint64_t>(record, count);
    }
    finish_record(record);
  }

  // `first_pair`: where the chunk's pairs begin in `index_channels` and `index_offsets`.
  void put_chunk_index(const ChunkIndexInfo& index, std::size_t first_pair) {
    begin_record(record, Opcode::ChunkIndex);
    put_le<std::uint64_t>(record, index.message_start_time);
    put_le<std::uint64_t>(record, index.message_end_time);
    put_le<std::uint64_t>(record, index.chunk_start_offset);
    put_le<std::uint64_t>(record, index.chunk_length);
    // Again 10 bytes for each pair of channel id and record offset.
    put_le<std::uint32_t>(record, static_cast<std::uint32_t>(index.index_offsets_count * 10));
    for (std::size_t i = first_pair; i < first_pair + index.index_offsets_count; ++i) {
      put_le<std::uint16_t>(record, index_channels[i]);
      put_le<std::uint64_t>(record, index_offsets[i]);
    }
    put_le<std::uint64_t>(record, index.message_index_length);
    put_string(record, compression_name);
    put_le<std::uint64_t>(record, index.compressed_size);
    put_le<std::uint64_t>(record, index.uncompressed_size);
    finish_record(record);
  }

  void put_metadata_index(const MetadataIndexInfo& index) {
    begin_record(record, Opcode::MetadataIndex);
    put_le<std::uint64_t>(record, index.offset);
    put_le<std::uint64_t>(record, index.length);
    put_string(record, index.name);
    finish_record(record);
  }

  // Where one kind of summary record lies, as its SummaryOffset record will state it.
  struct Group {
    Opcode opcode;
    std::uint64_t start;
    std::uint64_t length;
  };

  // Writes one summary group with `put` for each item; remembers it for its SummaryOffset.
  template <class Items, class Put>
  Result<void, Error> write_group(Opcode opcode, const Items& items, Put put,
                                  std::vector<Group>& groups) {
    const std::uint64_t start = position;
    for (const auto& item : items) {
      put(item);
      if (auto r = emit_record(record); !r) return r;
    }
    // A group without items moves nothing and gets no SummaryOffset.
    if (position != start) groups.push_back({opcode, start, position - start});
    return {};
  }

  Result<void, Error> write_summary_and_footer() {
    // DataEnd carries the data checksum, so its own bytes are left out of it. They do not belong
    // to the summary's checksum either, which starts with the next record.
    crc_scope = CrcScope::None;
    begin_record(record, Opcode::DataEnd);
    put_le<std::uint32_t>(record, static_cast<std::uint32_t>(data_crc));
    finish_record(record);
    if (auto r = emit_record(record); !r) return r;

    const std::uint64_t summary_start = position;
    crc_scope = CrcScope::Summary;
    std::vector<Group> groups;
    auto r = write_group(
        Opcode::Schema, schemas, [&](const auto& s) { put_schema(s); }, groups);
    // Each group is tried only if the one before went out, and the first error falls through to
    // the return below.
    if (r)
      r = write_group(
          Opcode::Channel, channels, [&](const auto& c) { put_channel(c); }, groups);
    if (r) {
      // A single item, so that the one Statistics record goes through `write_group` and gets its
      // offset too.
      const int one[1] = {0};
      r = write_group(
          Opcode::Statistics, one, [&](int) { put_statistics(); }, groups);
    }
    if (r) {
      // Each chunk's pairs follow those of the chunks before it.
      std::size_t first_pair = 0;
      r = write_group(
          Opcode::ChunkIndex, chunk_indexes,
          [&](const ChunkIndexInfo& c) {
            // The pairs were stored in the order of the chunks. If the first chunk has two
            // channels and the second three, they own pairs 0 to 1 and 2 to 4. Another order of
            // `chunk_indexes` would break this sum.
            put_chunk_index(c, first_pair);
            first_pair += c.index_offsets_count;
          },
          groups);
    }
    if (r) {
      r = write_group(
          Opcode::MetadataIndex, metadata_indexes, [&](const auto& m) { put_metadata_index(m); },
          groups);
    }
    if (!r) return r;

    // The offset records still count towards the summary checksum, as the scope is unchanged.
    const std::uint64_t summary_offset_start = position;
    for (const Group& group : groups) {
      begin_record(record, Opcode::SummaryOffset);
      put_le<std::uint8_t>(record, static_cast<std::uint8_t>(group.opcode));
      put_le<std::uint64_t>(record, group.start);
      put_le<std::uint64_t>(record, group.length);
      finish_record(record);
      if (auto e = emit_record(record); !e) return e;
    }

    // The summary CRC covers the Footer up to its own field.
    begin_record(record, Opcode::Footer);
    // Two 64-bit offsets and the checksum make 20 bytes.
    put_le<std::uint64_t>(record, summary_start);
    put_le<std::uint64_t>(record, summary_offset_start);
    // Four bytes stand in for the checksum while the length is computed, so that 20 is stored.
    // They are removed again before the record is emitted and summed.
    record.resize(record.size() + 4);
    finish_record(record);
    record.resize(record.size() - 4);
    if (auto e = emit(record); !e) return e;
    // The checksum field cannot cover itself, so the scope ends here. The footer's boundary is
    // marked only once these last four bytes are emitted.
    crc_scope = CrcScope::None;
    record.clear();
    put_le<std::uint32_t>(record, static_cast<std::uint32_t>(summary_crc));
    if (auto e = emit_record(record); !e) return e;
    if (auto e = emit(kMagic.data(), kMagic.size()); !e) return e;
    // Marks the closing magic as an end, so that a complete file counts as whole.
    mark_boundary();
    return drain();
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&& other) noexcept {
  // Moving a writer onto itself would otherwise finish its file and leave it empty.
  if (this != &other) {
    Writer released(std::move(*this));  // finishes the file this writer held
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Writer::~Writer() {
  // A moved-from writer has no `Impl`, and a failed one must not add to a file already cut back.
  // An error from the `finish` below is dropped, so a caller who needs to know must call it first.
  if (!impl_ || impl_->finished || impl_->failure) return;
  try {
    (void)finish();
  } catch (...) {
    // Releasing never throws; the file stays cut at its last whole record.
  }
}

Result<Writer, Error> Writer::open(std::unique_ptr<Output> output, WriterOptions options) {
  if (auto error = check_text(options.profile, "profile")) return fail(*error);
  if (auto error = check_text(options.library, "library")) return fail(*error);
  auto impl = std::make_unique<Impl>();
  impl->out = std::move(output);
  impl->options = std::move(options);
  impl->compression_name = compression_name(impl->options.compression);
  impl->buffer.reserve(kBufferSize);
  impl->boundaries.reserve(256);
  // Makes the unused slot 0, so that the first channel lands at index 1.
  impl->chunk_entries.resize(1);
  impl->channel_counts.resize(1);
  if (impl->options.compression == Compression::Zstd) {
    impl->zstd = ZSTD_createCCtx();
    if (impl->zstd == nullptr) {
      return fail(Error(Errc::Compression, "zstd compression failed: no compression context"));
    }
  } else if (impl->options.compression == Compression::Lz4) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&impl->lz4, LZ4F_VERSION))) {
      return fail(Error(Errc::Compression, "lz4 compression failed: no compression context"));
    }
  }
  impl->chunk.reserve(impl->reserve_size());

  // The magic and the Header are emitted in the data scope, so the checksum in DataEnd covers
  // them. They may stay in the buffer, in which case a failing output shows only in a later call.
  if (auto r = impl->emit(kMagic.data(), kMagic.size()); !r) return fail(r.error());
  impl->mark_boundary();
  begin_record(impl->record, Opcode::Header);
  put_string(impl->record, impl->options.profile);
  put_string(impl->record, impl->options.library);
  finish_record(impl->record);
  if (auto r = impl->emit_record(impl->record); !r) return fail(r.error());
  return Writer(std::move(impl));
}

Result<std::uint16_t, Error> Writer::add_schema(std::string_view name, std::string_view encoding,
                                                std::span<const std::uint8_t> data) {
  Impl& w = *impl_;
  if (auto error = w.unusable()) return fail(*error);
  if (w.schemas.size() >= kMaxIds) {
    return fail(Error(Errc::TooManySchemas, "too many schemas: at most 65535"));
  }
  if (auto error = check_text(name, "schema name")) return fail(*error);
  if (auto error = check_text(encoding, "schema encoding")) return fail(*error);
  if (data.size() > kMaxU32) {
    return fail(Error(Errc::TooLong, fmt::format("schema data is longer than {} bytes", kMaxU32)));
  }
  // Ids follow the order of adding and start at 1, so the id of a schema is its index plus one.
  SchemaInfo schema{static_cast<std::uint16_t>(w.schemas.size() + 1), std::string(name),
                    std::string(encoding), Bytes(data.begin(), data.end())};
  w.put_schema(schema);
  // The record overtakes the messages of an open chunk, which reach the output only when it
  // closes. Nothing is registered unless this succeeds.
  if (auto r = w.emit_record(w.record); !r) return fail(r.error());
  w.schemas.push_back(std::move(schema));
  w.stats.schema_count = static_cast<std::uint16_t>(w.schemas.size());
  return w.schemas.back().id;
}

Result<std::uint16_t, Error> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                 std::string_view message_encoding,
                                                 const TextMap& metadata) {
  Impl& w = *impl_;
  if (auto error = w.unusable()) return fail(*error);
  // Ids have no gaps, so comparing with the count is enough. 0 passes and means that the channel
  // has no schema.
  if (schema_id > w.schemas.size()) {
    return fail(Error(Errc::UnknownSchema, fmt::format("unknown schema id {}", schema_id)));
  }
  if (w.channels.size() >= kMaxIds) {
    return fail(Error(Errc::TooManyChannels, "too many channels: at most 65535"));
  }
  if (auto error = check_text(topic, "topic")) return fail(*error);
  if (auto error = check_text(message_encoding, "message encoding")) return fail(*error);
  if (auto error = check_map(metadata, "channel metadata")) return fail(*error);
  ChannelInfo channel{static_cast<std::uint16_t>(w.channels.size() + 1), schema_id,
                      std::string(topic), std::string(message_encoding), metadata};
  w.put_channel(channel);
  if (auto r = w.emit_record(w.record); !r) return fail(r.error());
  w.channels.push_back(std::move(channel));
  // These two lists must grow together with `channels`, because `write_message` and `add_to_chunk`
  // use the channel id as an index without a further test.
  w.chunk_entries.emplace_back();
  w.channel_counts.push_back(0);
  w.stats.channel_count = static_cast<std::uint32_t>(w.channels.size());
  return w.channels.back().id;
}

Result<void, Error> Writer::write_message(const Message& message) {
  Impl& w = *impl_;
  if (auto error = w.unusable()) return fail(*error);
  if (message.channel_id == 0 || message.channel_id > w.channels.size()) {
    return fail(
        Error(Errc::UnknownChannel, fmt::format("unknown channel id {}", message.channel_id)));
  }
  const std::uint64_t record_size = kRecordPrefixSize + kMessageFieldsSize + message.data.size();
  // A message larger than a chunk gets a chunk of its own.
  if (record_size > w.options.chunk_size) {
    if (auto r = w.close_chunk(); !r) return r;
  }
  w.add_to_chunk(message);
  Statistics& stats = w.stats;
  // The first message sets both times, as 0 would otherwise remain the least one.
  if (stats.message_count == 0) {
    stats.message_start_time = message.log_time;
    stats.message_end_time = message.log_time;
  }
  stats.message_start_time = std::min(stats.message_start_time, message.log_time);
  stats.message_end_time = std::max(stats.message_end_time, message.log_time);
  ++stats.message_count;
  ++w.channel_counts[message.channel_id];
  const bool full = w.chunk.size() >= w.options.chunk_size;
  // A duration of 0 turns this limit off. The time span comes from log times and is looked at only
  // when a message arrives, so that message still belongs to the chunk. The difference cannot
  // wrap, since the end is never before the start.
  const bool long_enough = w.options.chunk_duration != 0 &&
                           w.chunk_end_time - w.chunk_start_time >= w.options.chunk_duration;
  if (full || long_enough) return w.close_chunk(/*holds_failed_message=*/true);
  return {};
}

Result<void, Error> Writer::write_metadata(std::string_view name, const TextMap& metadata) {
  Impl& w = *impl_;
  if (auto error = w.unusable()) return fail(*error);
  if (auto error = check_text(name, "metadata name")) return fail(*error);
  if (auto error = check_map(metadata, "metadata")) return fail(*error);
  begin_record(w.record, Opcode::Metadata);
  put_string(w.record, name);
  put_map(w.record, metadata);
  finish_record(w.record);
  // Read before the record is emitted, so it is the record's first byte and the difference below
  // its full length. The record is not held back for an open chunk.
  const std::uint64_t offset = w.position;
  if (auto r = w.emit_record(w.record); !r) return r;
  w.metadata_indexes.push_back({offset, w.position - offset, std::string(name)});
  ++w.stats.metadata_count;
  return {};
}

Result<void, Error> Writer::finish() {
  Impl& w = *impl_;
  if (auto error = w.unusable()) return fail(*error);
  // The last messages must be written before the summary that lists their chunk.
  if (auto r = w.close_chunk(); !r) return r;
  auto r = w.write_summary_and_footer();
  // Set even when the summary failed, so that no second attempt can append another one. The output
  // is not synced here; durability needs a call to `sync`.
  w.finished = true;
  return r;
}

Result<void, Error> Writer::sync() {
  Impl& w = *impl_;
  // Tests only for a failure, so a sync after `finish` is allowed. Messages in the open chunk are
  // not written by this call, as it empties the output buffer alone.
  if (w.failure) return fail(*w.failure);
  if (auto r = w.drain(); !r) return r;
  if (const std::error_code error = w.out->sync()) {
    // A failed sync also stops the writer, and the destructor will then not finish the file.
    w.failure = Error(Errc::Sync, "failed to sync the output", error);
    return fail(*w.failure);
  }
  return {};
}

const Statistics& Writer::statistics() const {
  // The returned reference points at live numbers. Later writes change the totals, while the
  // per-channel list is renewed only here and in `finish`.
  impl_->refresh_channel_counts();
  return impl_->stats;
}

// Like the other calls on `impl_`, this needs a writer that has not been moved from.
Output& Writer::output() noexcept { return *impl_->out; }

bool Writer::finished() const noexcept { return impl_->finished; }

}  // namespace ovix::mcap
