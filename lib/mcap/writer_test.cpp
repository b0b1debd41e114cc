/*
 * Tests the MCAP writer by running it against an in-memory output or a real file, then reading the
 * resulting bytes back. The stream read walks the records in file order and also accepts partial
 * files when asked. The indexed read goes through the summary and gives the messages in log-time
 * order, so the two reads check different parts of the same file. The later tests run one fixed
 * script of calls against outputs that fill up, fail or hit a size limit, and compare what is left
 * with what the script had accepted. The tests that need a process-wide limit or a kill do so in a
 * forked child, and the parent judges the file it leaves.
 */
#include "mcap/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/memory_output.hpp"
#include "support/mcap/reader.hpp"
#include "support/temp_dir.hpp"

namespace ovix::mcap {
namespace {

namespace tm = ovix::test::mcap;
using tm::MemoryOutput;

using test::byte_view;

// Takes two hex digits per output byte, so "894d" gives two bytes. The bound i + 1 < size skips a
// single digit left at the end, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Holds the output's state apart from the output itself. The writer takes ownership of what
// output() returns, while the shared state lets a test set limits beforehand and read the bytes
// after the writer is gone.
struct Memory {
  std::shared_ptr<MemoryOutput::State> state = std::make_shared<MemoryOutput::State>();
  // Each call makes a new output over the same state, so use one Memory per file.
  std::unique_ptr<Output> output() { return std::make_unique<MemoryOutput>(state); }
  const std::string& bytes() const { return state->bytes; }
};

// Reports with ADD_FAILURE because the ASSERT macros return without a value and so cannot be used
// in a function that returns a Writer.
Writer open_writer(Memory& memory, WriterOptions options) {
  auto writer = Writer::open(memory.output(), std::move(options));
  if (!writer) ADD_FAILURE() << writer.error().text();
  return std::move(*writer);
}

// The data is passed as a view, so m must live until the call returns. A failed ASSERT here leaves
// only this helper; the calling test carries on with its next line.
void write(Writer& writer, const tm::Message& m) {
  auto written = writer.write_message(
      {m.channel_id, m.sequence, m.log_time, m.publish_time, byte_view(m.data)});
  ASSERT_TRUE(written) << written.error().text();
}

// Builds the order expected from an indexed read. The sort must be stable: messages with equal log
// times, such as 7, 7, 7 in the chunk duration test, have to keep the order in which they were
// written.
std::vector<tm::Message> by_log_time(std::vector<tm::Message> messages) {
  std::stable_sort(messages.begin(), messages.end(),
                   [](const auto& a, const auto& b) { return a.log_time < b.log_time; });
  return messages;
}

// One schema, two channels (one with metadata), one metadata record, three messages with log
// times out of order, no compression, one chunk. Each record below was checked against the
// format by hand: lengths, offsets inside the chunk, index offsets and both file CRCs.
TEST(McapWriter, SmallFileEqualsTheGoldenBytes) {
  // Each record starts with a one-byte opcode and an eight-byte little-endian length, so a record
  // takes nine bytes more than its content. Changing one length therefore moves all later offsets,
  // including those stored in the indexes and the summary, and changes the CRCs.
  const std::string golden = unhex(
      // magic (offset 0, 8 bytes)
      "894d434150300d0a"
      // header (offset 8, 21 bytes)
      "010c0000000000000000000000040000006f766978"
      // schema (offset 29, 54 bytes)
      "032d00000000000000010004000000706f73650a0000006a736f6e736368656d"
      "61110000007b2274797065223a226f626a656374227d"
      // channel 1 (offset 83, 31 bytes)
      "04160000000000000001000100020000002f61040000006a736f6e00000000"
      // channel 2 (offset 114, 41 bytes)
      "04200000000000000002000100020000002f62040000006a736f6e0a00000001"
      "0000006b0100000076"
      // metadata (offset 155, 31 bytes)
      "0c160000000000000004000000696e666f0a00000001000000610100000031"
      // chunk (offset 186, 147 bytes)
      "068a000000000000003200000000000000c80000000000000062000000000000"
      "0056f9a3f4000000006200000000000000051800000000000000010000000000"
      "640000000000000065000000000000007b7d0517000000000000000200010000"
      "0032000000000000003200000000000000780518000000000000000100020000"
      "00c800000000000000c800000000000000797a"
      // message index 1 (offset 333, 47 bytes)
      "07260000000000000001002000000064000000000000000000000000000000c8"
      "000000000000004100000000000000"
      // message index 2 (offset 380, 31 bytes)
      "07160000000000000002001000000032000000000000002100000000000000"
      // data end (offset 411, 13 bytes)
      "0f0400000000000000fa1b8843"
      // summary schema (offset 424, 54 bytes)
      "032d00000000000000010004000000706f73650a0000006a736f6e736368656d"
      "61110000007b2274797065223a226f626a656374227d"
      // summary channel 1 (offset 478, 31 bytes)
      "04160000000000000001000100020000002f61040000006a736f6e00000000"
      // summary channel 2 (offset 509, 41 bytes)
      "04200000000000000002000100020000002f62040000006a736f6e0a00000001"
      "0000006b0100000076"
      // statistics (offset 550, 75 bytes)
      "0b42000000000000000300000000000000010002000000000000000100000001"
      "0000003200000000000000c80000000000000014000000010002000000000000"
      "0002000100000000000000"
      // chunk index (offset 625, 93 bytes)
      "0854000000000000003200000000000000c800000000000000ba000000000000"
      "0093000000000000001400000001004d0100000000000002007c010000000000"
      "004e000000000000000000000062000000000000006200000000000000"
      // metadata index (offset 718, 33 bytes)
      "0d18000000000000009b000000000000001f0000000000000004000000696e66"
      "6f"
      // summary offset 0x03 (offset 751, 26 bytes)
      "0e110000000000000003a8010000000000003600000000000000"
      // summary offset 0x04 (offset 777, 26 bytes)
      "0e110000000000000004de010000000000004800000000000000"
      // summary offset 0x0B (offset 803, 26 bytes)
      "0e11000000000000000b26020000000000004b00000000000000"
      // summary offset 0x08 (offset 829, 26 bytes)
      "0e11000000000000000871020000000000005d00000000000000"
      // summary offset 0x0D (offset 855, 26 bytes)
      "0e11000000000000000dce020000000000002100000000000000"
      // footer (offset 881, 29 bytes)
      "021400000000000000a801000000000000ef02000000000000a6daa41f"
      // magic (offset 910, 8 bytes)
      "894d434150300d0a");
  Memory memory;
  // Without compression the expected bytes do not depend on the version of a compression library.
  // The chunk size of 1 MiB is far above the three small messages, so they share one chunk.
  Writer writer = open_writer(memory, {.compression = Compression::None, .chunk_size = 1 << 20});
  const std::string schema = R"({"type":"object"})";
  // Schema ids start at 1, because a channel uses schema id 0 to say that it has no schema.
  ASSERT_EQ(writer.add_schema("pose", "jsonschema", byte_view(schema)), 1);
  ASSERT_EQ(writer.add_channel(1, "/a", "json"), 1);
  ASSERT_EQ(writer.add_channel(1, "/b", "json", {{"k", "v"}}), 2);
  // The metadata record comes before the chunk in the file because it is written before the first
  // message; moving this call would change the golden bytes.
  ASSERT_TRUE(writer.write_metadata("info", {{"a", "1"}}));
  // A message record takes 9 bytes of opcode and length, 22 of fixed fields and then its data.
  // These three take 33, 32 and 33 bytes, so they start at 0, 33 and 65 in the chunk, and the
  // chunk's records are 98 bytes long.
  write(writer, {1, 0, 100, 101, "{}"});
  write(writer, {2, 1, 50, 50, "x"});
  write(writer, {1, 2, 200, 200, "yz"});
  ASSERT_TRUE(writer.finish());
  // Reads the constant on its own first, so that a mistake made while editing it shows up as such
  // and not only as a difference from the writer.
  auto golden_read = tm::read_stream(golden);
  EXPECT_TRUE(golden_read) << "the golden file itself must read: " << golden_read.error();
  // Compares as hex so that a failure prints readable text instead of raw bytes.
  EXPECT_EQ(tm::to_hex(memory.bytes()), tm::to_hex(golden));
}

// Writes `messages` on three channels (two over one schema) and checks what both reads give.
struct RoundTrip {
  Compression compression;
  // Also sets the size of the large message in the "huge" kind, so that message exceeds the limit
  // at each chunk size.
  std::uint64_t chunk_size;
  const char* messages;  // "none", "one", "many", "huge"
};

// The kind "none" matches no branch and gives an empty list.
std::vector<tm::Message> messages_for(std::string_view kind, std::uint64_t chunk_size) {
  std::vector<tm::Message> out;
  if (kind == "one") out.push_back({2, 0, 1'000, 1'001, R"({"x":1})"});
  if (kind == "many") {
    // The step back goes past earlier messages: i = 0 to 3 get the times 1'000'000, 1'000'010,
    // 1'000'020 and 1'000'005. File order and log-time order therefore differ, and the indexed
    // read has to sort.
    for (std::uint32_t i = 0; i < 10'000; ++i) {
      // Interleaved channels; every seventh log time steps back, so chunks hold unordered times.
      const std::uint64_t time = 1'000'000 + 10ull * i - (i % 7 == 3 ? 25 : 0);
      // Channels run 1, 2, 3, 1 and so on. The publish time differs from the log time so that
      // swapping the two fields would be noticed, and the padding of 0 to 39 characters varies the
      // record length.
      out.push_back({static_cast<std::uint16_t>(1 + i % 3), i, time, time + 5,
                     fmt::format(R"({{"i":{},"pad":"{}"}})", i, std::string(i % 40, 'p'))});
    }
  }
  if (kind == "huge") {
    out.push_back({1, 0, 10, 10, "before"});
    // The data alone is larger than the chunk size, for example 4196 bytes against 4096, so this
    // message cannot share a chunk within the limit.
    out.push_back({3, 1, 20, 20, std::string(chunk_size + 100, 'h')});
    out.push_back({1, 2, 30, 30, "after"});
  }
  return out;
}

// Gives names such as "none_4096_many". They also label the files handed to leave_for_check, so
// each combination needs a name of its own.
std::string case_name(const RoundTrip& c) {
  return fmt::format("{}_{}_{}",
                     c.compression == Compression::None ? "none" : compression_name(c.compression),
                     c.chunk_size, c.messages);
}

TEST(McapWriter, RoundTripsThroughStreamAndIndexedReads) {
  std::vector<RoundTrip> cases;
  // Three compressions, three chunk sizes and four message kinds make 36 cases.
  for (auto compression : {Compression::None, Compression::Lz4, Compression::Zstd}) {
    for (std::uint64_t chunk_size : {1ull, 4096ull, 4ull << 20}) {
      for (const char* kind : {"none", "one", "many", "huge"})
        cases.push_back({compression, chunk_size, kind});
    }
  }
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(case_name(c));
    const auto messages = messages_for(c.messages, c.chunk_size);
    Memory memory;
    {
      // The writer lives in an inner scope, so the bytes are read after its destructor has run and
      // anything it added after finish() would be seen.
      Writer writer =
          open_writer(memory, {.compression = c.compression, .chunk_size = c.chunk_size});
      const std::string schema = R"({"type":"object"})";
      ASSERT_EQ(writer.add_schema("/joints", "jsonschema", byte_view(schema)), 1);
      // The same schema data under a second name must get a new id; the writer does not merge
      // equal schemas.
      ASSERT_EQ(writer.add_schema("/joints_copy", "jsonschema", byte_view(schema)), 2);
      ASSERT_EQ(writer.add_channel(1, "/joints", "json"), 1);
      ASSERT_EQ(writer.add_channel(2, "/joints_copy", "json"), 2);
      // Schema id 0 is accepted without a matching add_schema call and means a channel without a
      // schema.
      ASSERT_EQ(writer.add_channel(0, "/raw", "octets", {{"unit", "none"}}), 3);
      ASSERT_TRUE(writer.write_metadata("recording_info", {{"k", "v"}, {"empty", ""}}));
      for (const auto& m : messages) write(writer, m);
      ASSERT_TRUE(writer.finish());
    }
    const std::string& bytes = memory.bytes();
    auto stream = tm::read_stream(bytes);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_TRUE(stream->complete);
    // The stream read must return the messages as written, even where their log times step back.
    EXPECT_EQ(stream->messages, messages);
    ASSERT_EQ(stream->channels.size(), 3u);
    EXPECT_EQ(stream->channels[2].metadata, (TextMap{{"unit", "none"}}));
    ASSERT_EQ(stream->schemas.size(), 2u);
    EXPECT_EQ(stream->schemas[0].data, stream->schemas[1].data);

    auto indexed = tm::read_indexed(bytes);
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_EQ(indexed->messages, by_log_time(messages));
    // The stream read collects these from the data section and the indexed read from the summary,
    // so equality shows that the summary repeats the data section faithfully.
    EXPECT_EQ(indexed->schemas, stream->schemas);
    EXPECT_EQ(indexed->channels, stream->channels);
    EXPECT_EQ(indexed->metadata, stream->metadata);
    EXPECT_EQ(indexed->statistics.message_count, messages.size());
    for (const auto& chunk : stream->chunks) {
      EXPECT_EQ(chunk.compression, compression_name(c.compression));
      // With a limit of one byte, a single message already fills a chunk, so no two messages may
      // share one.
      if (c.chunk_size == 1) {
        EXPECT_EQ(chunk.message_count, 1u);
      }
    }
    if (std::string_view(c.messages) == "huge") {
      // The large message stands alone; the small ones around it close or open their own chunks.
      ASSERT_EQ(stream->chunks.size(), 3u);
      // The start time of 20 identifies the large message; its neighbours have the times 10 and
      // 30.
      EXPECT_EQ(stream->chunks[1].message_count, 1u);
      EXPECT_EQ(stream->chunks[1].message_start_time, 20u);
    }
    // The 10'000 records take roughly 70 bytes each, about 700 kB in all, which stays well below 4
    // MiB.
    if (std::string_view(c.messages) == "many" && c.chunk_size == (4ull << 20)) {
      EXPECT_EQ(stream->chunks.size(), 1u);
    }
    // The groups are compared in file order, which is not the order of the opcodes: the chunk
    // index, 0x08, comes after the statistics, 0x0B, and before the metadata index, 0x0D. A file
    // without messages has no chunk and so no chunk index group, hence the insertion at position
    // 3.
    std::vector<std::uint8_t> groups = {0x03, 0x04, 0x0B, 0x0D};
    if (!messages.empty()) groups.insert(groups.begin() + 3, 0x08);
    EXPECT_EQ(indexed->summary_groups, groups);
    tm::leave_for_check("round_trip_" + case_name(c), bytes, {messages});

    if (!stream->chunks.empty()) {
      // A flipped byte in the first chunk's records fails both reads on that chunk.
      std::string flipped = bytes;
      const std::uint64_t first = stream->chunks[0].offset;
      // The last byte of the chunk record: the end of its (compressed) records.
      auto record_end = [&] {
        // Reads the eight little-endian length bytes after the opcode and returns the offset just
        // past the record. In the golden file the chunk at 186 has a length of 138, so the result
        // is 186 + 9 + 138 = 333, where the first message index starts.
        std::uint64_t length = 0;
        for (int i = 0; i < 8; ++i)
          length |= std::uint64_t(std::uint8_t(bytes[first + 1 + i])) << (8 * i);
        return first + 9 + length;
      }();
      // Flipping one bit always changes the byte. The record's length stays intact, so the readers
      // still find the chunk and fail on its content.
      flipped[record_end - 1] = static_cast<char>(flipped[record_end - 1] ^ 0x40);
      // Both errors must name the damaged chunk by its offset, not just report that the file is
      // bad.
      const std::string where = fmt::format("chunk at offset {}", first);
      auto bad_stream = tm::read_stream(flipped);
      ASSERT_FALSE(bad_stream);
      EXPECT_NE(bad_stream.error().find(where), std::string::npos) << bad_stream.error();
      auto bad_indexed = tm::read_indexed(flipped);
      ASSERT_FALSE(bad_indexed);
      EXPECT_NE(bad_indexed.error().find(where), std::string::npos) << bad_indexed.error();
      // Only uncompressed records are sure to reach the CRC check. Damaged LZ4 or Zstandard data
      // may already fail while it is being decompressed, with another message.
      if (c.compression == Compression::None) {
        EXPECT_NE(bad_stream.error().find("CRC mismatch"), std::string::npos);
        EXPECT_NE(bad_indexed.error().find("CRC mismatch"), std::string::npos);
      }
    }
  }
}

TEST(McapWriter, FlippedBytesOutsideChunksFailTheFileCrcs) {
  Memory memory;
  {
    Writer writer = open_writer(memory, {.compression = Compression::Lz4});
    ASSERT_TRUE(writer.add_channel(0, "/topic", "json"));
    write(writer, {1, 0, 5, 5, "{}"});
    ASSERT_TRUE(writer.finish());
  }
  const std::string& bytes = memory.bytes();
  std::string data_flip = bytes;
  // The first match is in the data section. The flip turns the 't' into 'u', which leaves the
  // length and the UTF-8 valid, so the record still parses and only the CRC can reveal the change.
  data_flip[bytes.find("/topic") + 1] ^= 0x01;  // the channel record in the data section
  auto stream = tm::read_stream(data_flip);
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("data section CRC mismatch"), std::string::npos) << stream.error();

  std::string summary_flip = bytes;
  // The last match is the summary's copy of the same channel. It is checked with the indexed read,
  // which relies on the summary, whereas the flip above was checked with the stream read.
  summary_flip[bytes.rfind("/topic") + 1] ^= 0x01;  // the channel record in the summary
  auto indexed = tm::read_indexed(summary_flip);
  ASSERT_FALSE(indexed);
  EXPECT_NE(indexed.error().find("summary CRC mismatch"), std::string::npos) << indexed.error();
}

TEST(McapWriter, ChunkTimesSpanAndIndexesOrderOutOfOrderLogTimes) {
  Memory memory;
  {
    Writer writer = open_writer(memory, {.compression = Compression::Zstd});
    ASSERT_TRUE(writer.add_channel(0, "/t", "json"));
    write(writer, {1, 0, 100, 100, "a"});
    write(writer, {1, 1, 50, 50, "b"});
    write(writer, {1, 2, 200, 200, "c"});
    ASSERT_TRUE(writer.finish());
    // The start time is the smallest log time, not the first one written: the messages arrive as
    // 100, 50, 200 and the range is 50 to 200. The statistics stay readable after finish().
    EXPECT_EQ(writer.statistics().message_start_time, 50u);
    EXPECT_EQ(writer.statistics().message_end_time, 200u);
  }
  auto stream = tm::read_stream(memory.bytes());
  ASSERT_TRUE(stream) << stream.error();
  // All three messages have to be in one chunk, or the chunk's own time range would not show how
  // the out-of-order times are handled.
  ASSERT_EQ(stream->chunks.size(), 1u);
  EXPECT_EQ(stream->chunks[0].message_start_time, 50u);
  EXPECT_EQ(stream->chunks[0].message_end_time, 200u);
  auto indexed = tm::read_indexed(memory.bytes());
  ASSERT_TRUE(indexed) << indexed.error();
  std::vector<std::uint64_t> times;
  for (const auto& m : indexed->messages) times.push_back(m.log_time);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{50, 100, 200}));
  tm::leave_for_check("out_of_order_times", memory.bytes(), {stream->messages});
}

TEST(McapWriter, AChunkClosesOnceItsLogTimesSpanTheChunkDuration) {
  struct Case {
    const char* what;
    // The span of log times at which a chunk closes, in the same unit as the log times; 0 turns
    // the rule off.
    std::uint64_t duration;
    std::vector<std::uint64_t> times;
    std::vector<std::uint64_t> per_chunk;  // messages in each chunk, in file order
  };
  // The span is the largest minus the smallest log time in the open chunk, and the message that
  // reaches the limit still belongs to it. In the second case 1'000 - 0 closes the chunk after
  // four messages, then 2'600 - 1'500 closes the next after three. In the third, the step back to
  // 0 makes 1'000 the fifth and last message of its chunk, where 500 as the start would have kept
  // it open.
  const Case cases[] = {
      {"off", 0, {0, 1'000, 5'000, 9'000}, {4}},
      {"closes with the message that reaches the span",
       1'000,
       {0, 400, 999, 1'000, 1'500, 2'400, 2'600},
       {4, 3}},
      {"a step back in time widens the span", 1'000, {500, 600, 0, 700, 1'000, 1'200}, {5, 1}},
      {"a span of one closes every second message", 1, {10, 11, 12}, {2, 1}},
      {"equal times never close", 1, {7, 7, 7}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory memory;
    std::vector<tm::Message> messages;
    {
      Writer writer =
          open_writer(memory, {.compression = Compression::Lz4, .chunk_duration = c.duration});
      ASSERT_TRUE(writer.add_channel(0, "/a", "json"));
      ASSERT_TRUE(writer.add_channel(0, "/b", "json"));
      for (std::size_t i = 0; i < c.times.size(); ++i) {
        // Alternates between channels 1 and 2, so the span is seen to count over the whole chunk
        // and not per channel.
        messages.push_back({static_cast<std::uint16_t>(1 + i % 2), static_cast<std::uint32_t>(i),
                            c.times[i], c.times[i], fmt::format(R"({{"i":{}}})", i)});
        write(writer, messages.back());
      }
      // Also closes the chunk that is still open, which accounts for the last, shorter chunks in
      // the table.
      ASSERT_TRUE(writer.finish());
    }
    auto stream = tm::read_stream(memory.bytes());
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->messages, messages);
    std::vector<std::uint64_t> per_chunk;
    for (const auto& chunk : stream->chunks) per_chunk.push_back(chunk.message_count);
    EXPECT_EQ(per_chunk, c.per_chunk);
    auto indexed = tm::read_indexed(memory.bytes());
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_EQ(indexed->messages, by_log_time(messages));
    // The difference of the pointers is the index of the case, which works because c refers to the
    // array element itself and not to a copy.
    tm::leave_for_check(fmt::format("chunk_duration_{}", &c - cases), memory.bytes(), {messages});
  }
}

TEST(McapWriter, RefusedCallsLeaveTheWriterUsable) {
  Memory memory;
  Writer writer = open_writer(memory, {});
  ASSERT_TRUE(writer.add_channel(0, "/ok", "json"));
  // The byte 0xC3 announces a two-byte character, but 0x28 is not a continuation byte, so the
  // string is invalid UTF-8.
  const std::string bad_utf8 = "\xC3\x28";
  const std::string_view bad(bad_utf8);
  struct Case {
    const char* what;
    Error error;
  };
  // The calls run here, while the array is filled, in the order listed and on the same writer.
  // Each one thus also shows that the refusals before it did not put the writer into a failed
  // state.
  const Case cases[] = {
      {"message on channel 7", writer.write_message({7, 0, 1, 1, {}}).error()},
      {"message on channel 0", writer.write_message({0, 0, 1, 1, {}}).error()},
      {"channel over schema 3", writer.add_channel(3, "/x", "json").error()},
      {"topic", writer.add_channel(0, bad, "json").error()},
      {"message encoding", writer.add_channel(0, "/x", bad).error()},
      {"channel metadata", writer.add_channel(0, "/x", "json", {{"k", bad_utf8}}).error()},
      {"schema name", writer.add_schema(bad, "jsonschema", {}).error()},
      {"metadata name", writer.write_metadata(bad, {}).error()},
      {"metadata key", writer.write_metadata("m", {{bad_utf8, "v"}}).error()},
  };
  // Must stay in the same order as the cases above, since the two arrays are matched by index.
  const char* texts[] = {
      "unknown channel id 7",
      "unknown channel id 0",
      "unknown schema id 3",
      "topic is not valid UTF-8",
      "message encoding is not valid UTF-8",
      "channel metadata value is not valid UTF-8",
      "schema name is not valid UTF-8",
      "metadata name is not valid UTF-8",
      "metadata key is not valid UTF-8",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.text(), texts[i]) << cases[i].what;
    // A refused argument has no system error behind it, unlike a failed write or sync.
    EXPECT_FALSE(cases[i].error.cause()) << cases[i].what;
  }
  // Nothing of the refused calls reached the file; the writer goes on.
  ASSERT_EQ(writer.add_channel(0, "/next", "json"), 2);
  // Channel 2 is the second accepted channel: the four refused add_channel calls used up no ids.
  write(writer, {2, 0, 1, 1, "{}"});
  ASSERT_TRUE(writer.write_metadata("empty", {}));
  ASSERT_TRUE(writer.finish());
  auto indexed = tm::read_indexed(memory.bytes());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->channels.size(), 2u);
  EXPECT_EQ(indexed->statistics.message_count, 1u);
  ASSERT_EQ(indexed->metadata.size(), 1u);
  EXPECT_TRUE(indexed->metadata[0].map.empty());

  // The message would be valid on channel 2, so its refusal comes from the finished state alone. A
  // second finish() is refused as well, not quietly accepted.
  for (auto result : {writer.write_message({2, 0, 1, 1, {}}), writer.finish(),
                      writer.write_metadata("late", {})}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "writer has finished");
  }
  EXPECT_EQ(writer.add_channel(0, "/late", "json").error().text(), "writer has finished");
}

TEST(McapWriter, EmptyTopicsAndMapsAreWritten) {
  Memory memory;
  {
    Writer writer = open_writer(memory, {.compression = Compression::None});
    // Empty names, encodings and data are valid input and must come back as empty, in contrast to
    // invalid UTF-8, which is refused.
    ASSERT_TRUE(writer.add_schema("", "", {}));
    ASSERT_TRUE(writer.add_channel(1, "", ""));
    write(writer, {1, 0, 0, 0, ""});
    ASSERT_TRUE(writer.write_metadata("", {}));
    ASSERT_TRUE(writer.finish());
  }
  auto indexed = tm::read_indexed(memory.bytes());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->channels.at(0).topic, "");
  EXPECT_EQ(indexed->messages.at(0).data, "");
  EXPECT_EQ(indexed->metadata.at(0), (tm::Metadata{"", {}}));
  tm::leave_for_check("empty_texts", memory.bytes(), {indexed->messages});
}

TEST(McapWriter, RefusesA65536thSchemaAndChannel) {
  Memory memory;
  Writer writer = open_writer(memory, {});
  // Ids are 16 bits wide and start at 1, which leaves 65535 of them. The counter is an int because
  // a 16-bit one would wrap to 0 after 65535 and the loop would never end.
  for (int i = 1; i <= 65535; ++i) {
    auto id = writer.add_schema("s", "e", {});
    ASSERT_TRUE(id);
    ASSERT_EQ(*id, i);
    ASSERT_TRUE(writer.add_channel(static_cast<std::uint16_t>(i), "/c", "json"));
  }
  EXPECT_EQ(writer.add_schema("s", "e", {}).error().text(), "too many schemas: at most 65535");
  EXPECT_EQ(writer.add_channel(1, "/c", "json").error().text(), "too many channels: at most 65535");
  // The highest id must still be usable, and being refused one more schema and channel must not
  // stop the writer.
  write(writer, {65535, 0, 1, 1, "last"});
  ASSERT_TRUE(writer.finish());
  auto indexed = tm::read_indexed(memory.bytes());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->statistics.schema_count, 65535);
  EXPECT_EQ(indexed->statistics.channel_count, 65535u);
}

// Writes a fixed sequence of calls; the first failing call's error is returned and every
// later call must return it again.
struct Scripted {
  // Holds the messages accepted before the first error. Some may have been waiting in an open
  // chunk and never reached the output, so this is an upper bound on what a cut file can contain.
  std::vector<tm::Message> messages;
  std::optional<Error> first_error;
  // Turns false when a later call fails with an error that differs from the first.
  bool repeated = true;
};

// Makes the same calls with the same data on each run, so runs with equal options can be compared
// byte by byte. It carries on after a failure in order to see what the later calls return.
Scripted run_script(Writer& writer) {
  Scripted out;
  auto note = [&](const Error& e) {
    if (!out.first_error) {
      out.first_error = e;
    } else if (!(e == *out.first_error)) {
      out.repeated = false;
    }
  };
  // Generic because the calls return different result types: some carry a new id, others only
  // success or an error.
  auto step = [&](auto result) {
    if (!result) note(result.error());
  };
  step(writer.add_schema("/s", "jsonschema", byte_view(R"({"type":"object"})")));
  step(writer.add_channel(1, "/a", "json"));
  step(writer.add_channel(1, "/b", "json"));
  step(writer.write_metadata("info", {{"a", "1"}}));
  for (std::uint32_t i = 0; i < 40; ++i) {
    // The data is 5 + (i * 7) % 60 bytes long, from 5 to 64, for example 8 bytes for i = 9. The
    // changing length spreads the record ends, and 40 records of at least 36 bytes fill a 256-byte
    // chunk several times.
    tm::Message m{static_cast<std::uint16_t>(1 + i % 2), i, 100 + i, 100 + i,
                  std::string(5 + i * 7 % 60, 'm')};
    auto r = writer.write_message(
        {m.channel_id, m.sequence, m.log_time, m.publish_time, byte_view(m.data)});
    if (r) {
      // The test for an earlier error keeps the list to messages from before the failure.
      if (!out.first_error) out.messages.push_back(m);
    } else {
      note(r.error());
    }
  }
  step(writer.write_metadata("end", {}));
  step(writer.finish());
  return out;
}

TEST(McapWriter, OutputFailingAtAnyByteLeavesWholeRecordsAndRepeatsItsError) {
  for (auto compression : {Compression::None, Compression::Zstd}) {
    const WriterOptions options{.compression = compression, .chunk_size = 256};
    Memory whole;
    {
      Writer writer = open_writer(whole, options);
      // The run without a limit must succeed, as its bytes are the reference for each shortened
      // file below.
      ASSERT_FALSE(run_script(writer).first_error);
    }
    const std::uint64_t size = whole.bytes().size();
    // Stops one short of the full size, because an output with room for the whole file would not
    // fail.
    for (std::uint64_t capacity = 0; capacity < size; ++capacity) {
      SCOPED_TRACE(
          fmt::format("{} output full at byte {}", compression_name(compression), capacity));
      Memory memory;
      memory.state->capacity = capacity;
      auto opened = Writer::open(memory.output(), options);
      ASSERT_TRUE(opened);  // the header waits in the buffer
      Scripted script = run_script(*opened);
      ASSERT_TRUE(script.first_error);
      EXPECT_EQ(script.first_error->text(),
                "failed to write to the output: No space left on device");
      EXPECT_EQ(script.first_error->cause(), std::errc::no_space_on_device);
      EXPECT_TRUE(script.repeated);
      // A sync after the failure must return the first error too, rather than report success for
      // an incomplete file.
      EXPECT_EQ(opened->sync().error(), *script.first_error);
      const std::string bytes = memory.bytes();
      // The file is the whole file's prefix, cut after a whole record (or empty).
      EXPECT_EQ(bytes, whole.bytes().substr(0, bytes.size()));
      // When not even the first write fitted, the file lacks its opening magic and there is
      // nothing to read.
      if (bytes.empty()) continue;
      auto stream = tm::read_stream(bytes, /*allow_partial=*/true);
      ASSERT_TRUE(stream) << stream.error();
      EXPECT_FALSE(stream->complete);
      EXPECT_FALSE(stream->cut_in_a_record);
      // Only messages written before the failure are in it, in order.
      ASSERT_LE(stream->messages.size(), script.messages.size());
      // The size check has to come first: this form of std::equal takes its length from the first
      // range and would read past the end of a shorter second one.
      EXPECT_TRUE(
          std::equal(stream->messages.begin(), stream->messages.end(), script.messages.begin()));
    }
  }
}

// What a writer killed in the middle of a write leaves: the whole file cut at any byte reads as
// a partial file holding a prefix of the messages, the record the cut falls in left out.
TEST(McapWriter, AFileCutAtAnyByteReadsAsTheMessagesBeforeTheCut) {
  Memory whole;
  Scripted script;
  {
    Writer writer = open_writer(whole, {.compression = Compression::Lz4, .chunk_size = 256});
    script = run_script(writer);
    ASSERT_FALSE(script.first_error);
  }
  const std::string bytes = whole.bytes();
  bool left = false;  // one cut inside a record after a whole chunk, for the independent readers
  // Starts at 8 because the opening magic takes eight bytes, and stops before the full size so
  // that each cut is a partial file.
  for (std::size_t size = 8; size < bytes.size(); ++size) {
    SCOPED_TRACE(fmt::format("cut at byte {} of {}", size, bytes.size()));
    const std::string cut = bytes.substr(0, size);
    auto stream = tm::read_stream(cut, true);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_FALSE(stream->complete);
    ASSERT_LE(stream->messages.size(), script.messages.size());
    EXPECT_TRUE(
        std::equal(stream->messages.begin(), stream->messages.end(), script.messages.begin()));
    // Takes only the first cut that fits, so a single file is left although many cuts would do.
    if (!left && stream->cut_in_a_record && !stream->chunks.empty()) {
      tm::leave_for_check("cut_inside_a_record", cut, {stream->messages, true});
      left = true;
    }
  }
  // Without this check, a change to the script or the chunk size could quietly stop the loop from
  // producing such a cut.
  EXPECT_TRUE(left) << "no cut fell inside a record after a whole chunk";
  auto full = tm::read_stream(bytes);
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->cut_in_a_record);
  EXPECT_EQ(full->messages, script.messages);
}

TEST(McapWriter, SyncFailureIsReturnedAndRepeated) {
  Memory memory;
  memory.state->fail_sync = true;
  Writer writer = open_writer(memory, {});
  // With the channel in place, the message below would otherwise be accepted, so its error can
  // only come from the failed sync.
  ASSERT_TRUE(writer.add_channel(0, "/a", "json"));
  auto synced = writer.sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text(), "failed to sync the output: Input/output error");
  // A failed sync is final: later calls return the same error, including a further sync.
  EXPECT_EQ(writer.write_message({1, 0, 1, 1, {}}).error(), synced.error());
  EXPECT_EQ(writer.finish().error(), synced.error());
  EXPECT_EQ(writer.sync().error(), synced.error());
}

TEST(McapWriter, ReleasingAnUnfinishedWriterCompletesTheFile) {
  Memory memory;
  std::vector<tm::Message> written;
  {
    // finish() is never called here, so the file can only be completed when the writer is
    // released.
    Writer writer = open_writer(memory, {.compression = Compression::Lz4, .chunk_size = 64});
    ASSERT_TRUE(writer.add_channel(0, "/a", "json"));
    for (std::uint32_t i = 0; i < 10; ++i) {
      written.push_back({1, i, i, i, fmt::format("{{\"n\":{}}}", i)});
      write(writer, written.back());
    }
    // Locals are destroyed in reverse order, so `moved` completes the file first and the emptied
    // `writer` goes after it. Anything the latter wrote would land behind the closing magic.
    Writer moved = std::move(writer);  // the moved-from writer releases nothing
  }
  auto indexed = tm::read_indexed(memory.bytes());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->messages, written);
  tm::leave_for_check("released_unfinished", memory.bytes(), {written});
}

TEST(McapWriter, ReleasingAFailedWriterWritesNothingMore) {
  Memory memory;
  memory.state->capacity = 100;
  {
    auto writer =
        Writer::open(memory.output(), {.compression = Compression::None, .chunk_size = 1});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_channel(0, "/a", "json"));
    // The chunk size of 1 makes the message close its chunk at once, so the full output is noticed
    // in this call and not later. The 200 bytes of data alone exceed the capacity of 100.
    ASSERT_FALSE(writer->write_message({1, 0, 1, 1, byte_view(std::string(200, 'x'))}));
    // With room available again, any write made on release would succeed and show up, so the size
    // check below proves that none was made.
    memory.state->capacity = UINT64_MAX;  // the disk has room again
  }
  auto stream = tm::read_stream(memory.bytes(), true);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_FALSE(stream->cut_in_a_record);
  EXPECT_TRUE(stream->messages.empty());
  EXPECT_LE(memory.bytes().size(), 100u);
}

// Children: a real file under a file-size limit, and a process killed mid-recording.
int wait_child(pid_t pid) {
  int status = 0;
  // A signal can interrupt waitpid before the child has ended; the call is then repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(McapWriter, FileSizeLimitCutsARealFileBackToWholeRecords) {
  test::TempDir dir;
  // Each limit must be too small for the whole script, because the child reports success only if a
  // write failed.
  for (rlim_t limit : {rlim_t{100}, rlim_t{1000}, rlim_t{3000}}) {
    SCOPED_TRACE(limit);
    const auto path = dir / fmt::format("limited_{}.mcap", limit);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must end with _exit on every path. If it returned, it would carry on with the
    // parent's remaining tests. Its failures are reported through the exit codes 2, 3 and 4, since
    // the parent does not see assertions made in the child.
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
      struct rlimit rl {
        limit, limit
      };
      ::setrlimit(RLIMIT_FSIZE, &rl);
      auto output = FileOutput::create(path, platform::ExistingFile::Fail);
      if (!output) ::_exit(2);
      auto writer =
          Writer::open(std::move(*output), {.compression = Compression::None, .chunk_size = 128});
      if (!writer) ::_exit(3);
      Scripted script = run_script(*writer);
      const bool ok = script.first_error && script.repeated &&
                      script.first_error->cause() == std::errc::file_too_large;
      ::_exit(ok ? 0 : 4);
    }
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string bytes = tm::read_file_bytes(path);
    // The partial record has to be removed by making the file shorter, which the limit does not
    // prevent.
    EXPECT_LE(bytes.size(), limit);
    auto stream = tm::read_stream(bytes, true);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_FALSE(stream->cut_in_a_record);
    tm::leave_for_check(fmt::format("file_size_limit_{}", limit), bytes, {stream->messages, true});
  }
}

TEST(McapWriter, AKilledWriterLeavesItsClosedChunksReadable) {
  test::TempDir dir;
  for (std::uint32_t chunks : {1u, 3u}) {
    const auto path = dir / fmt::format("killed_{}.mcap", chunks);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto output = FileOutput::create(path, platform::ExistingFile::Fail);
      if (!output) ::_exit(2);
      auto writer =
          Writer::open(std::move(*output), {.compression = Compression::Lz4, .chunk_size = 200});
      if (!writer || !writer->add_channel(0, "/a", "json")) ::_exit(3);
      // The loop has no end of its own; the child leaves it only through the kill or a failed
      // write.
      for (std::uint32_t i = 0;; ++i) {
        const std::string data = fmt::format("{{\"i\":{}}}", i);
        if (!writer->write_message({1, i, i, i, byte_view(data)})) ::_exit(4);
        // SIGKILL cannot be caught, so no destructor runs and nothing gets finished. It is raised
        // straight after the message that closed the wanted chunk.
        if (writer->statistics().chunk_count == chunks) ::raise(SIGKILL);
      }
    }
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    const std::string bytes = tm::read_file_bytes(path);
    auto stream = tm::read_stream(bytes, true);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_FALSE(stream->complete);
    EXPECT_FALSE(stream->cut_in_a_record);
    // Data still held in the process is lost with it, so a chunk counted in the statistics must
    // already have been handed to the system.
    EXPECT_EQ(stream->chunks.size(), chunks);
    ASSERT_FALSE(stream->messages.empty());
    for (std::uint32_t i = 0; i < stream->messages.size(); ++i) {
      // The sequence numbers started at 0 and rose by one, so this shows that the file holds the
      // messages from the first on, without a gap.
      EXPECT_EQ(stream->messages[i].sequence, i);
    }
    // The last message written closed the last chunk: nothing was lost but the open chunk.
    std::uint64_t in_chunks = 0;
    for (const auto& chunk : stream->chunks) in_chunks += chunk.message_count;
    EXPECT_EQ(in_chunks, stream->messages.size());
    tm::leave_for_check(fmt::format("killed_after_{}_chunks", chunks), bytes,
                        {stream->messages, true});
  }
}

TEST(McapFileOutput, SizeIsTheFilesSizeOnDisk) {
  test::TempDir dir;
  auto output = FileOutput::create(dir / "a.mcap", platform::ExistingFile::Fail);
  ASSERT_TRUE(output);
  auto writer = Writer::open(std::move(*output), {});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->finish());
  // Unlike the other calls, sync() is still allowed after finish(), so a completed file can be
  // flushed to disk.
  ASSERT_TRUE(writer->sync());
  // Compares the size the output reports with what the file system says, for a file without any
  // messages.
  EXPECT_EQ(writer->output().size().value(), std::filesystem::file_size(dir / "a.mcap"));
}

}  // namespace
}  // namespace ovix::mcap
