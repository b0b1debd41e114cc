/*
 * Parses whole MCAP files held in memory and refuses those whose parts contradict each other.
 * There are two routes: read_stream walks the records from the front and can accept a file that
 * was cut short, while read_indexed starts from the footer, goes through the summary and follows
 * its offsets back to chunks and metadata. Both split bytes with record_at, decode fields with
 * Cursor and share the parse functions and check_indexes. Raw records are views into the input
 * while parsing runs, so the bytes must stay alive and unchanged during the call.
 */
#include "support/mcap/reader.hpp"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace ovix::test::mcap {
namespace {

using ovix::mcap::Opcode;
constexpr std::string_view kMagic("\x89MCAP0\r\n", 8);

// crc32 with a null buffer yields zlib's starting value. crc32_z takes a size_t length where crc32
// takes a uInt, so the length of very large data is not truncated.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Bounds-checked little-endian reads; the first failure sticks and names where it happened.
class Cursor {
 public:
  // `base` is the place of the first byte of `bytes` in the whole, so that error texts name an
  // offset in the file and not in the body. For messages inside a chunk it counts within the
  // uncompressed records instead.
  Cursor(std::string_view bytes, std::uint64_t base, std::string what)
      : bytes_(bytes), base_(base), what_(std::move(what)) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint64_t offset() const { return base_ + at_; }
  std::size_t remaining() const { return bytes_.size() - at_; }
  bool at_end() const { return at_ == bytes_.size(); }

  // Builds the value lowest byte first, whatever the host's byte order: the bytes 34 12 (hex) give
  // 0x34 | 0x12 << 8 = 0x1234. On too few bytes it returns 0 and does not advance, so callers can
  // read several fields in a row and test ok() once at the end.
  template <class T>
  T le() {
    T value = 0;
    if (!need(sizeof(T), "integer")) return value;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // The cast to uint8_t comes first because char may be signed, and a byte such as 0x89 would
      // then extend its sign into all the higher bits. Widening to 64 bits keeps shifts of up to
      // 56 defined.
      value |= static_cast<T>(static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[at_ + i]))
                              << (8 * i));
    }
    at_ += sizeof(T);
    return value;
  }
  std::string_view take(std::uint64_t n, const char* field) {
    if (!need(n, field)) return {};
    auto out = bytes_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  std::string string(const char* field) {
    const auto n = le<std::uint32_t>();
    return std::string(take(n, field));
  }
  // The 4-byte length counts bytes, not entries. The pairs get a cursor of their own over just
  // those bytes, so a pair that runs over the end fails there instead of eating into the next
  // field.
  TextMap map(const char* field) {
    TextMap out;
    const auto n = le<std::uint32_t>();
    Cursor inner(take(n, field), offset() - n, what_);
    while (ok() && inner.ok() && !inner.at_end()) {
      std::string key = inner.string("map key");
      std::string value = inner.string("map value");
      // emplace reports false for a key that is already there, which is turned into an error. The
      // inner.ok() test comes first so that a half-read pair is not stored.
      if (inner.ok() && !out.emplace(std::move(key), std::move(value)).second) {
        fail(fmt::format("duplicate key in {}", field));
      }
    }
    if (!inner.ok()) fail(inner.error());
    return out;
  }
  void fail(std::string message) {
    if (error_.empty()) error_ = fmt::format("{} at offset {}: {}", what_, offset(), message);
  }
  // Every field read: nothing may remain.
  void expect_end() {
    if (ok() && !at_end()) fail(fmt::format("{} unread bytes", remaining()));
  }

 private:
  // Compares n with what is left, not at_ + n with the size: a 64-bit length from a file can be
  // near the maximum, and the sum would wrap. at_ never passes bytes_.size(), so remaining()
  // cannot wrap either.
  bool need(std::uint64_t n, const char* field) {
    if (!ok()) return false;
    if (n > remaining()) {
      fail(fmt::format("{} needs {} bytes, {} left", field, n, remaining()));
      return false;
    }
    return true;
  }

  std::string_view bytes_;
  std::uint64_t base_;
  std::size_t at_ = 0;
  std::string what_;
  std::string error_;
};

// A record split into its parts but not decoded. `body` points into the bytes given to record_at
// and is valid just as long as they are. `offset` counts from their start, which is the file's
// start or, for a message in a chunk, the start of the uncompressed records.
struct RawRecord {
  std::uint8_t opcode;
  std::uint64_t offset;  // of the opcode
  std::string_view body;
  // 9 is the opcode byte plus the 8-byte length: a record at 8 with a body of 20 bytes ends at 37,
  // where the next one starts.
  std::uint64_t end() const { return offset + 9 + body.size(); }
};

// Reads one record header at `offset`; nullopt with `error` set on a short or oversized record.
std::optional<RawRecord> record_at(std::string_view bytes, std::uint64_t offset,
                                   std::string& error) {
  // The offset may come from an index in the file, so it is compared first: past the end, the
  // subtraction would wrap and substr would throw.
  if (offset > bytes.size() || bytes.size() - offset < 9) {
    error = fmt::format("record at offset {}: cut short in its opcode or length", offset);
    return std::nullopt;
  }
  Cursor c(bytes.substr(offset), offset, "record");
  const auto opcode = c.le<std::uint8_t>();
  const auto length = c.le<std::uint64_t>();
  if (length > c.remaining()) {
    error = fmt::format("record 0x{:02X} at offset {}: length {} runs past the end ({} left)",
                        opcode, offset, length, c.remaining());
    return std::nullopt;
  }
  return RawRecord{opcode, offset, c.take(length, "body")};
}

// Like the other parse functions, reads its fields without checks in between and looks at the
// cursor at the end. After a failure the remaining reads yield zeros and empty texts, which are
// dropped in favour of the error.
Result<Schema, std::string> parse_schema(const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "schema");
  Schema s;
  s.id = c.le<std::uint16_t>();
  s.name = c.string("name");
  s.encoding = c.string("encoding");
  s.data = std::string(c.take(c.le<std::uint32_t>(), "data"));
  c.expect_end();
  // Id 0 is refused because a channel uses it to say that it has no schema; read_stream accepts
  // such channels.
  if (c.ok() && s.id == 0) c.fail("schema id 0");
  if (!c.ok()) return fail(c.error());
  return s;
}

Result<Channel, std::string> parse_channel(const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "channel");
  Channel ch;
  ch.id = c.le<std::uint16_t>();
  ch.schema_id = c.le<std::uint16_t>();
  ch.topic = c.string("topic");
  ch.message_encoding = c.string("message encoding");
  ch.metadata = c.map("metadata");
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  return ch;
}

Result<Metadata, std::string> parse_metadata(const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "metadata");
  Metadata m;
  m.name = c.string("name");
  m.map = c.map("metadata");
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  return m;
}

struct ParsedChunk {
  ChunkInfo info;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::string records;  // uncompressed
  // Messages by their offset in `records`.
  std::map<std::uint64_t, Message> messages;
};

Result<std::string, std::string> decompress(std::string_view compression, std::string_view in,
                                            std::uint64_t size, std::uint64_t where) {
  std::string out(static_cast<std::size_t>(size), '\0');
  if (compression.empty()) {
    if (in.size() != size) {
      return fail(fmt::format("chunk at offset {}: {} stored bytes, uncompressed size {}", where,
                              in.size(), size));
    }
    return std::string(in);
  }
  if (compression == "zstd") {
    // ZSTD_decompress returns the bytes written or an error code, both as size_t. Data that needs
    // more room than `out` has is an error code, and data that gives less shows up as n != size.
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n) || n != size) {
      return fail(fmt::format("chunk at offset {}: zstd data does not give {} bytes", where, size));
    }
    return out;
  }
  if (compression == "lz4") {
    LZ4F_dctx* dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
      return fail(std::string("no lz4 context"));
    }
    std::size_t in_used = in.size();
    std::size_t out_used = out.size();
    const std::size_t hint =
        LZ4F_decompress(dctx, out.data(), &out_used, in.data(), &in_used, nullptr);
    // A complete frame returns 0, having used all the input and filled the output.
    LZ4F_freeDecompressionContext(dctx);
    // The context is already freed, but hint is a plain number and can still be examined; one free
    // thus serves success and failure alike.
    if (LZ4F_isError(hint) || hint != 0 || in_used != in.size() || out_used != size) {
      return fail(fmt::format("chunk at offset {}: lz4 frame does not give {} bytes", where, size));
    }
    return out;
  }
  return fail(fmt::format("chunk at offset {}: unknown compression \"{}\"", where, compression));
}

// Decodes the chunk's fields, unpacks its records, then walks them as messages. `channels` holds
// the ids a message may use: in read_stream those declared before the chunk, in read_indexed those
// of the whole summary.
Result<ParsedChunk, std::string> parse_chunk(const RawRecord& r,
                                             const std::set<std::uint16_t>& channels) {
  Cursor c(r.body, r.offset + 9, "chunk");
  ParsedChunk chunk;
  chunk.info.offset = r.offset;
  chunk.info.message_start_time = c.le<std::uint64_t>();
  chunk.info.message_end_time = c.le<std::uint64_t>();
  chunk.uncompressed_size = c.le<std::uint64_t>();
  const auto crc = c.le<std::uint32_t>();
  chunk.info.compression = c.string("compression");
  chunk.compressed_size = c.le<std::uint64_t>();
  const std::string_view stored = c.take(chunk.compressed_size, "records");
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  auto records = decompress(chunk.info.compression, stored, chunk.uncompressed_size, r.offset);
  if (!records) return fail(records.error());
  chunk.records = std::move(*records);
  // A stored CRC of 0 means that none was written. It covers the uncompressed records, so it can
  // be checked only after decompress().
  if (crc != 0 && crc_of(chunk.records) != crc) {
    return fail(fmt::format("chunk at offset {}: CRC mismatch (stored 0x{:08X}, computed 0x{:08X})",
                            r.offset, crc, crc_of(chunk.records)));
  }
  std::uint64_t at = 0;
  std::string error;
  std::uint64_t least = UINT64_MAX, greatest = 0;
  while (at < chunk.records.size()) {
    auto inner = record_at(chunk.records, at, error);
    if (!inner) return fail(fmt::format("in chunk at offset {}: {}", r.offset, error));
    if (inner->opcode != static_cast<std::uint8_t>(Opcode::Message)) {
      return fail(fmt::format("in chunk at offset {}: record 0x{:02X} at {} is not a message",
                              r.offset, inner->opcode, at));
    }
    Cursor m(inner->body, at + 9, "message in chunk");
    Message message;
    message.channel_id = m.le<std::uint16_t>();
    message.sequence = m.le<std::uint32_t>();
    message.log_time = m.le<std::uint64_t>();
    message.publish_time = m.le<std::uint64_t>();
    // The data has no length of its own: after 2 + 4 + 8 + 8 = 22 bytes of fixed fields it is the
    // rest of the body. Nothing can be left over, so no expect_end() is needed.
    message.data = std::string(m.take(m.remaining(), "data"));
    if (!m.ok()) return fail(m.error());
    if (!channels.count(message.channel_id)) {
      return fail(fmt::format("in chunk at offset {}: message at {} on unknown channel {}",
                              r.offset, at, message.channel_id));
    }
    least = std::min(least, message.log_time);
    greatest = std::max(greatest, message.log_time);
    chunk.messages.emplace(at, std::move(message));
    // A message with 10 bytes of data has a body of 32 and takes 41 bytes, so after offset 0 the
    // next is at 41. Each step is at least 9 bytes, so the loop ends.
    at = inner->end();
  }
  // Without a message, `least` and `greatest` would still hold their start values, so this comes
  // before the comparison of times.
  if (chunk.messages.empty()) return fail(fmt::format("chunk at offset {} is empty", r.offset));
  if (least != chunk.info.message_start_time || greatest != chunk.info.message_end_time) {
    return fail(fmt::format("chunk at offset {}: times {} to {}, messages {} to {}", r.offset,
                            chunk.info.message_start_time, chunk.info.message_end_time, least,
                            greatest));
  }
  chunk.info.message_count = chunk.messages.size();
  return chunk;
}

struct MessageIndex {
  std::uint16_t channel_id;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
};

Result<MessageIndex, std::string> parse_message_index(const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "message index");
  MessageIndex index;
  index.channel_id = c.le<std::uint16_t>();
  const auto n = c.le<std::uint32_t>();
  Cursor entries(c.take(n, "entries"), c.offset() - n, "message index entries");
  // Each entry is two 64-bit numbers. A length such as 40 leaves 8 over and is refused before the
  // loop, which therefore never meets half an entry.
  if (c.ok() && n % 16 != 0) c.fail("entries not a multiple of 16 bytes");
  while (c.ok() && entries.ok() && !entries.at_end()) {
    const auto time = entries.le<std::uint64_t>();
    const auto offset = entries.le<std::uint64_t>();
    index.entries.emplace_back(time, offset);
  }
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  return index;
}

// Checks a chunk's message indexes against its messages: every entry names a message of its
// channel at its log time, in log-time order, and each message is named exactly once.
std::optional<std::string> check_indexes(const ParsedChunk& chunk,
                                         const std::vector<MessageIndex>& indexes) {
  std::set<std::uint64_t> named;
  std::set<std::uint16_t> indexed_channels;
  for (const auto& index : indexes) {
    if (!indexed_channels.insert(index.channel_id).second) {
      return fmt::format("chunk at offset {}: two message indexes for channel {}",
                         chunk.info.offset, index.channel_id);
    }
    // Entries with equal log times pass in either order, as is_sorted asks just that no entry is
    // less than the one before it.
    if (!std::is_sorted(index.entries.begin(), index.entries.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; })) {
      return fmt::format("chunk at offset {}: index of channel {} not in log-time order",
                         chunk.info.offset, index.channel_id);
    }
    for (const auto& [time, offset] : index.entries) {
      auto it = chunk.messages.find(offset);
      if (it == chunk.messages.end() || it->second.channel_id != index.channel_id ||
          it->second.log_time != time) {
        return fmt::format(
            "chunk at offset {}: index entry ({}, {}) of channel {} names no such "
            "message",
            chunk.info.offset, time, offset, index.channel_id);
      }
      if (!named.insert(offset).second) {
        return fmt::format("chunk at offset {}: message at {} indexed twice", chunk.info.offset,
                           offset);
      }
    }
  }
  // Each offset in `named` is known to be a message of this chunk, so equal counts mean that none
  // was left out. With 3 messages and entries for 2, the index that is short or absent is noticed
  // here.
  if (named.size() != chunk.messages.size()) {
    return fmt::format("chunk at offset {}: {} messages, {} indexed", chunk.info.offset,
                       chunk.messages.size(), named.size());
  }
  return std::nullopt;
}

struct Footer {
  std::uint64_t summary_start;
  std::uint64_t summary_offset_start;
  std::uint32_t summary_crc;
};

Result<Footer, std::string> parse_footer(const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "footer");
  // The three reads must happen in field order, and the braces guarantee it: initializers in a
  // braced list are evaluated from left to right.
  Footer f{c.le<std::uint64_t>(), c.le<std::uint64_t>(), c.le<std::uint32_t>()};
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  return f;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The digits are looked up through unsigned char because a signed char would make 0x89 negative
  // and index before the array. The high half comes first: 0xAF gives "af".
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// A file that cannot be opened gives an empty string and no error here; read_stream and
// read_indexed then refuse it for lacking the magic.
std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

/// The Header record at `at`: the file's profile and library into `view`.
std::optional<std::string> read_header(const RawRecord& r, std::uint64_t at, StreamView& view) {
  Cursor c(r.body, at + 9, "header");
  view.profile = c.string("profile");
  view.library = c.string("library");
  c.expect_end();
  if (!c.ok()) return c.error();
  return std::nullopt;
}

/// The DataEnd record `r` at `at` and what follows it: the data section's CRC, then the
/// summary's records up to the Footer and the closing magic (read_indexed checks the summary
/// in depth). A whole file is `complete`; with `allow_partial`, a file cut anywhere after
/// DataEnd is read as far as it goes.
std::optional<std::string> read_data_end(std::string_view bytes, const RawRecord& r,
                                         std::uint64_t at, bool allow_partial, StreamView& view) {
  Cursor c(r.body, at + 9, "data end");
  const auto crc = c.le<std::uint32_t>();
  c.expect_end();
  if (!c.ok()) return c.error();
  // The CRC covers the file from its first byte, opening magic included, up to but not including
  // the DataEnd record at `at`.
  const auto computed = crc_of(bytes.substr(0, at));
  if (crc != 0 && crc != computed) {
    return fmt::format("data section CRC mismatch (stored 0x{:08X}, computed 0x{:08X})", crc,
                       computed);
  }
  std::string error;
  std::uint64_t s = r.end();
  while (true) {
    // Without allow_partial, a file that stops here goes on to record_at, which reports too few
    // bytes for a record.
    if (s == bytes.size() && allow_partial) return std::nullopt;  // cut inside the summary
    auto rec = record_at(bytes, s, error);
    if (!rec) {
      if (!allow_partial) return error;
      view.cut_in_a_record = true;
      return std::nullopt;
    }
    if (rec->opcode == static_cast<std::uint8_t>(Opcode::Footer)) {
      const std::string_view after = bytes.substr(rec->end());
      // With the file cut right after the footer, `after` is empty and starts_with is true; with 3
      // bytes left, they must be the first 3 of the magic. Other bytes go on to the strict check
      // below and fail even in a partial file.
      if (allow_partial && after.size() < 8 && kMagic.starts_with(after)) {
        return std::nullopt;  // cut before the closing magic or inside it
      }
      if (bytes.size() - rec->end() != 8 || bytes.substr(rec->end()) != kMagic) {
        return std::string("footer is not followed by the magic and the file's end");
      }
      break;
    }
    s = rec->end();
  }
  view.complete = true;
  return std::nullopt;
}

}  // namespace

// Walks the data section once, with `at` on the start of a record at each turn. The last chunk is
// held back until its message indexes have gone by, and close_chunk then hands its messages to the
// view. With allow_partial the file may stop at any byte after the opening magic, so the magic
// alone gives a view without records; a malformed record before the cut is still an error.
Result<StreamView, std::string> read_stream(std::string_view bytes, bool allow_partial) {
  StreamView view;
  if (bytes.substr(0, 8) != kMagic) return fail(std::string("file does not start with the magic"));
  std::uint64_t at = 8;
  // 0 is there from the start so that a channel without a schema passes the lookup below;
  // parse_schema already refuses a Schema record with that id.
  std::set<std::uint16_t> schema_ids{0}, channel_ids;
  std::optional<ParsedChunk> chunk;  // the last chunk, until its indexes are read
  std::vector<MessageIndex> indexes;
  std::string error;
  bool header = false;
  // Does nothing when no chunk is held, so it can be called before each record that is not an
  // index. Messages and chunk go to the view even when a problem is found, as the callers then
  // return the error and drop the view.
  auto close_chunk = [&](bool cut_short) -> std::optional<std::string> {
    if (!chunk) return std::nullopt;
    // A partial file may end before all of a chunk's indexes.
    std::optional<std::string> problem;
    if (!cut_short) problem = check_indexes(*chunk, indexes);
    // The map is ordered by offset, so messages are appended in file order, not by log time.
    for (auto& [offset, message] : chunk->messages) view.messages.push_back(message);
    view.chunks.push_back(chunk->info);
    chunk.reset();
    indexes.clear();
    return problem;
  };
  while (true) {
    if (at == bytes.size()) {
      if (!allow_partial) return fail(fmt::format("file ends at offset {} without DataEnd", at));
      if (auto problem = close_chunk(true)) return fail(*problem);
      return view;
    }
    auto r = record_at(bytes, at, error);
    if (!r) {
      // A record can only run past the file's end when it is the last one.
      if (!allow_partial) return fail(error);
      view.cut_in_a_record = true;
      if (auto problem = close_chunk(true)) return fail(*problem);
      return view;
    }
    const auto op = static_cast<Opcode>(r->opcode);
    if (!header && op != Opcode::Header) {
      return fail(fmt::format("first record at offset 8 is 0x{:02X}, not a header", r->opcode));
    }
    // Message indexes belong to the chunk right before them, so a record of another kind means
    // that the chunk's indexes are all read and can be checked. This has to run before the switch,
    // where a new Chunk would overwrite the held one.
    if (op != Opcode::MessageIndex) {
      if (auto problem = close_chunk(false)) return fail(*problem);
    }
    switch (op) {
      case Opcode::Header: {
        if (header) return fail(fmt::format("second header at offset {}", at));
        header = true;
        if (auto problem = read_header(*r, at, view)) return fail(*problem);
        break;
      }
      case Opcode::Schema: {
        auto s = parse_schema(*r);
        if (!s) return fail(s.error());
        if (!schema_ids.insert(s->id).second) {
          return fail(fmt::format("schema id {} repeated at offset {}", s->id, at));
        }
        view.schemas.push_back(std::move(*s));
        break;
      }
      case Opcode::Channel: {
        auto ch = parse_channel(*r);
        if (!ch) return fail(ch.error());
        if (!schema_ids.count(ch->schema_id)) {
          return fail(fmt::format("channel {} names unknown schema {}", ch->id, ch->schema_id));
        }
        if (!channel_ids.insert(ch->id).second) {
          return fail(fmt::format("channel id {} repeated at offset {}", ch->id, at));
        }
        view.channels.push_back(std::move(*ch));
        break;
      }
      case Opcode::Chunk: {
        auto parsed = parse_chunk(*r, channel_ids);
        if (!parsed) return fail(parsed.error());
        chunk = std::move(*parsed);
        break;
      }
      case Opcode::MessageIndex: {
        // No chunk is held before the first one, nor after a record of another kind has closed it:
        // the sequence Chunk, Metadata, MessageIndex is refused.
        if (!chunk) return fail(fmt::format("message index at offset {} follows no chunk", at));
        auto index = parse_message_index(*r);
        if (!index) return fail(index.error());
        indexes.push_back(std::move(*index));
        break;
      }
      case Opcode::Metadata: {
        auto m = parse_metadata(*r);
        if (!m) return fail(m.error());
        view.metadata.push_back(std::move(*m));
        break;
      }
      case Opcode::DataEnd:
        // read_data_end goes through the rest of the file, so the loop stops here. The last chunk
        // was already closed before the switch.
        if (auto problem = read_data_end(bytes, *r, at, allow_partial, view)) return fail(*problem);
        return view;
      default:
        return fail(fmt::format("unexpected record 0x{:02X} in the data section at offset {}",
                                r->opcode, at));
    }
    at = r->end();
  }
}

namespace {

/// The Footer of an indexed file, with where it stands.
struct PlacedFooter {
  Footer footer;
  std::uint64_t at;
};

/// The file's closing magic and the Footer before it: its offsets in place and the summary's
/// CRC.
Result<PlacedFooter, std::string> read_footer(std::string_view bytes) {
  // Opcode, length and a body of 8 + 8 + 4 bytes: 29 in all. The fixed size lets the footer be
  // found from the end: in a file of 1000 bytes it stands at 1000 - 8 - 29 = 963.
  constexpr std::size_t kFooterRecord = 1 + 8 + 20;
  if (bytes.size() < 8 + kFooterRecord + 8 || bytes.substr(0, 8) != kMagic ||
      bytes.substr(bytes.size() - 8) != kMagic) {
    return fail(std::string("file does not start and end with the magic"));
  }
  const std::uint64_t footer_at = bytes.size() - 8 - kFooterRecord;
  std::string error;
  auto footer_record = record_at(bytes, footer_at, error);
  // The last test holds the body to exactly 20 bytes, so a byte that merely equals the opcode is
  // not enough to pass for a footer.
  if (!footer_record || footer_record->opcode != static_cast<std::uint8_t>(Opcode::Footer) ||
      footer_record->end() != bytes.size() - 8) {
    return fail(std::string("no footer before the closing magic"));
  }
  auto footer = parse_footer(*footer_record);
  if (!footer) return fail(footer.error());
  // The order summary_start <= summary_offset_start <= footer_at keeps the substr and the
  // subtraction below in range. A summary_start of 0 is refused, as this reader finds the rest
  // through the summary.
  if (footer->summary_start == 0 || footer->summary_start > footer->summary_offset_start ||
      footer->summary_offset_start > footer_at) {
    return fail(fmt::format("footer offsets {} and {} out of place", footer->summary_start,
                            footer->summary_offset_start));
  }
  // The CRC runs from the summary's start through the footer's two offsets and stops before the
  // stored CRC itself. With the footer at 963 that is up to 963 + 25 = 988, which leaves 4 bytes
  // of CRC and 8 of magic in a file of 1000.
  const auto summary_crc =
      crc_of(bytes.substr(footer->summary_start, footer_at + 1 + 8 + 16 - footer->summary_start));
  if (footer->summary_crc != 0 && footer->summary_crc != summary_crc) {
    return fail(fmt::format("summary CRC mismatch (stored 0x{:08X}, computed 0x{:08X})",
                            footer->summary_crc, summary_crc));
  }
  return PlacedFooter{*footer, footer_at};
}

/// The SummaryOffset records between the summary and the Footer: groups in order, each naming
/// a run of `summary`'s records of its opcode, together covering the summary. Their opcodes go
/// to `groups`.
std::optional<std::string> check_summary_offsets(std::string_view bytes, const PlacedFooter& f,
                                                 const std::vector<RawRecord>& summary,
                                                 std::vector<std::uint8_t>& groups) {
  std::string error;
  // Where the next group has to start, since groups follow each other without gap or overlap. With
  // the summary at 500, a first group of length 120 moves this to 620, and after the last group it
  // must equal summary_offset_start.
  std::uint64_t expected_start = f.footer.summary_start;
  for (std::uint64_t at = f.footer.summary_offset_start; at < f.at;) {
    auto r = record_at(bytes.substr(0, f.at), at, error);
    if (!r) return error;
    if (r->opcode != static_cast<std::uint8_t>(Opcode::SummaryOffset)) {
      return fmt::format("record 0x{:02X} among the summary offsets", r->opcode);
    }
    Cursor c(r->body, at + 9, "summary offset");
    const auto group = c.le<std::uint8_t>();
    const auto start = c.le<std::uint64_t>();
    const auto length = c.le<std::uint64_t>();
    c.expect_end();
    if (!c.ok()) return c.error();
    if (start != expected_start) {
      return fmt::format("summary group 0x{:02X} starts at {}, expected {}", group, start,
                         expected_start);
    }
    // `summary` is in file order, so the last record that starts in the group sets the final
    // value. With records at 500 to 560 and 560 to 620, a length of 100 takes in the start of both
    // but gives covered = 120, so a group that ends inside a record is refused.
    std::uint64_t covered = 0;
    for (const auto& s : summary) {
      if (s.offset >= start && s.offset < start + length) {
        if (s.opcode != group) {
          return fmt::format("record 0x{:02X} inside summary group 0x{:02X}", s.opcode, group);
        }
        covered = s.end() - start;
      }
    }
    if (covered != length) {
      return fmt::format("summary group 0x{:02X} length {} does not end on a record", group,
                         length);
    }
    groups.push_back(group);
    expected_start = start + length;
    at = r->end();
  }
  if (expected_start != f.footer.summary_offset_start) {
    return std::string("summary offsets do not cover the summary");
  }
  return std::nullopt;
}

Result<Statistics, std::string> parse_statistics(const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "statistics");
  Statistics st;
  st.message_count = c.le<std::uint64_t>();
  st.schema_count = c.le<std::uint16_t>();
  st.channel_count = c.le<std::uint32_t>();
  st.attachment_count = c.le<std::uint32_t>();
  st.metadata_count = c.le<std::uint32_t>();
  st.chunk_count = c.le<std::uint32_t>();
  st.message_start_time = c.le<std::uint64_t>();
  st.message_end_time = c.le<std::uint64_t>();
  const auto n = c.le<std::uint32_t>();
  // Each entry is 2 bytes of channel id and 8 of count, so two channels take 20 bytes. A length
  // that is no multiple of 10 makes the last read fail, and that error is handed to `c` after the
  // loop.
  Cursor counts(c.take(n, "channel message counts"), c.offset() - n, "statistics counts");
  while (c.ok() && counts.ok() && !counts.at_end()) {
    const auto channel = counts.le<std::uint16_t>();
    const auto count = counts.le<std::uint64_t>();
    st.channel_message_counts.emplace_back(channel, count);
  }
  if (!counts.ok()) c.fail(counts.error());
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  return st;
}

/// The Metadata record that the MetadataIndex `r` names in `data` (the file before its
/// summary), of the length and name the index gives.
Result<Metadata, std::string> read_indexed_metadata(std::string_view data, const RawRecord& r) {
  Cursor c(r.body, r.offset + 9, "metadata index");
  const auto offset = c.le<std::uint64_t>();
  const auto length = c.le<std::uint64_t>();
  const auto name = c.string("name");
  c.expect_end();
  if (!c.ok()) return fail(c.error());
  std::string error;
  // `data` ends where the summary starts, so an index cannot name a record inside the summary.
  auto m = record_at(data, offset, error);
  if (!m || m->opcode != static_cast<std::uint8_t>(Opcode::Metadata) ||
      m->end() - m->offset != length) {
    return fail(
        fmt::format("metadata index names no metadata record of {} bytes at {}", length, offset));
  }
  auto metadata = parse_metadata(*m);
  if (!metadata) return fail(metadata.error());
  if (metadata->name != name) {
    return fail(fmt::format("metadata index name \"{}\", record \"{}\"", name, metadata->name));
  }
  return metadata;
}

/// The summary's records but its ChunkIndexes, into `view`; those are kept for later, in
/// order, in `chunk_indexes`.
std::optional<std::string> read_summary(std::string_view data,
                                        const std::vector<RawRecord>& summary,
                                        std::optional<Statistics>& statistics,
                                        std::set<std::uint16_t>& channel_ids,
                                        std::vector<RawRecord>& chunk_indexes, IndexedView& view) {
  for (const auto& r : summary) {
    switch (static_cast<Opcode>(r.opcode)) {
      case Opcode::Schema: {
        auto s = parse_schema(r);
        if (!s) return s.error();
        view.schemas.push_back(std::move(*s));
        break;
      }
      case Opcode::Channel: {
        auto ch = parse_channel(r);
        if (!ch) return ch.error();
        channel_ids.insert(ch->id);
        view.channels.push_back(std::move(*ch));
        break;
      }
      case Opcode::Statistics: {
        if (statistics) return std::string("two statistics records");
        auto st = parse_statistics(r);
        if (!st) return st.error();
        statistics = std::move(*st);
        break;
      }
      // Put off because parse_chunk needs the full set of channel ids, and nothing here requires
      // the channels to come before the chunk indexes.
      case Opcode::ChunkIndex:
        chunk_indexes.push_back(r);
        break;
      case Opcode::MetadataIndex: {
        auto metadata = read_indexed_metadata(data, r);
        if (!metadata) return metadata.error();
        view.metadata.push_back(std::move(*metadata));
        break;
      }
      default:
        return fmt::format("unexpected record 0x{:02X} in the summary", r.opcode);
    }
  }
  return std::nullopt;
}

/// A message of an indexed file, with what orders it: its log time, then its place.
struct Located {
  std::uint64_t log_time, chunk_offset, message_offset;
  Message message;
};

/// The ChunkIndex `r`: the chunk it names in `data` (after `previous_chunk_end`, which moves
/// to the chunk's end), the same as the index says, and its message indexes right after it.
/// The chunk's messages go to `located`, its description to `view`.
std::optional<std::string> read_indexed_chunk(std::string_view data, const RawRecord& r,
                                              const std::set<std::uint16_t>& channel_ids,
                                              std::uint64_t& previous_chunk_end,
                                              std::vector<Located>& located, IndexedView& view) {
  Cursor c(r.body, r.offset + 9, "chunk index");
  const auto start_time = c.le<std::uint64_t>();
  const auto end_time = c.le<std::uint64_t>();
  const auto chunk_offset = c.le<std::uint64_t>();
  const auto chunk_length = c.le<std::uint64_t>();
  const auto n = c.le<std::uint32_t>();
  Cursor offsets(c.take(n, "message index offsets"), c.offset() - n, "message index offsets");
  std::vector<std::pair<std::uint16_t, std::uint64_t>> index_offsets;
  while (c.ok() && offsets.ok() && !offsets.at_end()) {
    const auto channel = offsets.le<std::uint16_t>();
    const auto offset = offsets.le<std::uint64_t>();
    index_offsets.emplace_back(channel, offset);
  }
  if (!offsets.ok()) c.fail(offsets.error());
  const auto index_length = c.le<std::uint64_t>();
  const auto compression = c.string("compression");
  const auto compressed_size = c.le<std::uint64_t>();
  const auto uncompressed_size = c.le<std::uint64_t>();
  c.expect_end();
  if (!c.ok()) return c.error();
  // Chunks may touch but not overlap: after a chunk from 8 to 208, the next may start at 208 but
  // not at 150. Chunk indexes must therefore stand in the order of their chunks, and no chunk can
  // be counted twice.
  if (chunk_offset < previous_chunk_end) {
    return fmt::format("chunk index at {} names an earlier or overlapping chunk", r.offset);
  }
  std::string error;
  auto chunk_record = record_at(data, chunk_offset, error);
  if (!chunk_record || chunk_record->opcode != static_cast<std::uint8_t>(Opcode::Chunk) ||
      chunk_record->end() - chunk_offset != chunk_length) {
    return fmt::format("chunk index names no chunk of {} bytes at {}", chunk_length, chunk_offset);
  }
  previous_chunk_end = chunk_record->end();
  auto chunk = parse_chunk(*chunk_record, channel_ids);
  if (!chunk) return chunk.error();
  if (chunk->info.message_start_time != start_time || chunk->info.message_end_time != end_time ||
      chunk->info.compression != compression || chunk->compressed_size != compressed_size ||
      chunk->uncompressed_size != uncompressed_size) {
    return fmt::format("chunk index at {} disagrees with its chunk at {}", r.offset, chunk_offset);
  }
  // The message indexes lie right after the chunk, together `index_length` bytes.
  std::vector<MessageIndex> indexes;
  // Each index must start where the one before it ends. With the chunk ending at 208 and indexes
  // of 47 and 31 bytes, they stand at 208 and 255, `expected` ends at 286, and index_length has to
  // be 78.
  std::uint64_t expected = chunk_record->end();
  for (const auto& [channel, offset] : index_offsets) {
    auto ir = record_at(data, offset, error);
    if (!ir || ir->opcode != static_cast<std::uint8_t>(Opcode::MessageIndex) ||
        offset != expected) {
      return fmt::format("chunk index names no message index of channel {} at {}", channel, offset);
    }
    auto index = parse_message_index(*ir);
    if (!index) return index.error();
    if (index->channel_id != channel) {
      return fmt::format("message index at {} is of channel {}, not {}", offset, index->channel_id,
                         channel);
    }
    expected = ir->end();
    indexes.push_back(std::move(*index));
  }
  if (expected - chunk_record->end() != index_length) {
    return fmt::format("chunk at {}: message index length {}, records take {}", chunk_offset,
                       index_length, expected - chunk_record->end());
  }
  // This also notices a channel left out of index_offsets, as its messages would then go unnamed.
  if (auto problem = check_indexes(*chunk, indexes)) return problem;
  for (auto& [offset, message] : chunk->messages) {
    located.push_back({message.log_time, chunk_offset, offset, message});
  }
  view.chunks.push_back(chunk->info);
  return std::nullopt;
}

/// The messages into `view` by log time, and the statistics that the file states against
/// those of what it holds.
std::optional<std::string> check_statistics(std::vector<Located> located,
                                            const Statistics& statistics, IndexedView& view) {
  // Chunk and message offsets together are unique, so no two elements compare equal and the result
  // is fixed even though std::sort is not stable. Messages with equal log times come out in file
  // order.
  std::sort(located.begin(), located.end(), [](const Located& a, const Located& b) {
    return std::tie(a.log_time, a.chunk_offset, a.message_offset) <
           std::tie(b.log_time, b.chunk_offset, b.message_offset);
  });
  std::map<std::uint16_t, std::uint64_t> counts;
  for (auto& l : located) {
    ++counts[l.message.channel_id];
    view.messages.push_back(std::move(l.message));
  }
  Statistics derived;
  derived.message_count = view.messages.size();
  derived.schema_count = static_cast<std::uint16_t>(view.schemas.size());
  derived.channel_count = static_cast<std::uint32_t>(view.channels.size());
  derived.metadata_count = static_cast<std::uint32_t>(view.metadata.size());
  derived.chunk_count = static_cast<std::uint32_t>(view.chunks.size());
  // front() and back() need at least one message; as the vector is sorted by log time, they hold
  // the least and the greatest.
  if (!view.messages.empty()) {
    derived.message_start_time = view.messages.front().log_time;
    derived.message_end_time = view.messages.back().log_time;
  }
  derived.channel_message_counts.assign(counts.begin(), counts.end());
  if (derived != statistics) {
    return fmt::format(
        "statistics disagree with the file: {} messages in {} chunks stated, "
        "{} in {} found",
        statistics.message_count, statistics.chunk_count, derived.message_count,
        derived.chunk_count);
  }
  view.statistics = statistics;
  return std::nullopt;
}

}  // namespace

// The order of steps matters, as later ones rely on offsets that earlier ones have checked:
// footer, summary offsets, summary records, chunks, and last the statistics, which are compared
// with what the others put into the view.
Result<IndexedView, std::string> read_indexed(std::string_view bytes) {
  auto footer = read_footer(bytes);
  if (!footer) return fail(footer.error());
  const std::uint64_t summary_start = footer->footer.summary_start;
  IndexedView view;
  std::string error;
  std::vector<RawRecord> summary;
  for (std::uint64_t at = summary_start; at < footer->footer.summary_offset_start;) {
    // Cutting the view at summary_offset_start keeps offsets counted from the file's start, yet
    // refuses a summary record that runs into the summary offsets.
    auto r = record_at(bytes.substr(0, footer->footer.summary_offset_start), at, error);
    if (!r) return fail(error);
    summary.push_back(*r);
    at = r->end();
  }
  if (auto problem = check_summary_offsets(bytes, *footer, summary, view.summary_groups)) {
    return fail(*problem);
  }
  const std::string_view data = bytes.substr(0, summary_start);
  std::optional<Statistics> statistics;
  std::set<std::uint16_t> channel_ids;
  std::vector<RawRecord> chunk_indexes;
  if (auto problem = read_summary(data, summary, statistics, channel_ids, chunk_indexes, view)) {
    return fail(*problem);
  }
  std::vector<Located> located;
  // Carried from chunk to chunk by read_indexed_chunk; 0 sets no limit for the first one.
  std::uint64_t previous_chunk_end = 0;
  for (const auto& r : chunk_indexes) {
    if (auto problem =
            read_indexed_chunk(data, r, channel_ids, previous_chunk_end, located, view)) {
      return fail(*problem);
    }
  }
  if (!statistics) return fail(std::string("no statistics record"));
  if (auto problem = check_statistics(std::move(located), *statistics, view)) {
    return fail(*problem);
  }
  return view;
}

}  // namespace ovix::test::mcap
