/*
 * Exercises the MCAP writer on files in temporary folders and compares the bytes read back with
 * lists built beside the writes. A typical path opens the writer, registers a channel, writes
 * messages under the returned id, finishes by moving the writer away, and then parses the file.
 * Reading has to wait for the finish or the writer's release, because the summary and footer are
 * written at that point. The comparison of counts at the end is also tested alone, on hand-made
 * statistics and without a file.
 */
#include "recording/mcap_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/schema/types/joint_state.hpp"
#include "recording/schema_registry.hpp"
#include "support/bytes.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/reader.hpp"
#include "support/temp_dir.hpp"

namespace ovix::recording {

// The test hook the writer befriends: start the message counter anywhere.
struct EncoderWriterTestAccess {
  // Moves only the wrapper's own count. The statistics inside the MCAP writer keep counting real
  // messages, so a finish after this call reports a mismatch unless the value equals the true
  // number.
  static void set_messages_written(EncoderWriter& writer, std::uint64_t n) {
    writer.messages_written_ = n;
  }
};

namespace {

namespace tm = ovix::test::mcap;
using client::testing::LogCapture;

using test::byte_view;

// The 4096-byte chunk size applies to the tests that open through here; compression matters only
// where a test passes its own.
EncoderWriter open_in(const test::TempDir& dir, Compression compression = Compression::Zstd) {
  auto writer = open_mcap_writer(dir / "recording.mcap", compression, 4096);
  if (!writer) ADD_FAILURE() << writer.error().message();
  return std::move(*writer);
}

TEST(RecordingMcapWriter, TopicsAreRegisteredWithALeadingSlash) {
  test::TempDir dir;
  LogCapture logs;
  EncoderWriter writer = open_in(dir);
  const struct {
    const char* topic;
    const char* stored;
  } cases[] = {{"tf", "/tf"}, {"/tf", "/tf"}, {"joint_states", "/joint_states"}, {"", "/"}};
  // Ids start at 1 and rise with each call, even for a topic already present: "tf" and "/tf" are
  // both stored as "/tf" but get channels 1 and 2.
  std::uint16_t expected_id = 1;
  for (const auto& c : cases) {
    auto id = register_channel(writer, c.topic, "jsonschema", R"({"type":"object"})");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, expected_id);
    // One expected number serves for both ids because every registration adds one schema and one
    // channel, which keeps the two sequences in step.
    EXPECT_TRUE(logs.has(fmt::format("registered channel '{}' with channel_id={}, schema_id={}",
                                     c.stored, expected_id, expected_id)))
        << logs.all();
    ++expected_id;
  }
  // The indexed read below depends on the summary at the end of the file, so the writer must be
  // finished first.
  ASSERT_TRUE(finish_writer(std::move(writer)));
  auto indexed = tm::read_indexed(tm::read_file_bytes(dir / "recording.mcap"));
  ASSERT_TRUE(indexed) << indexed.error();
  std::vector<std::string> topics, names;
  for (const auto& ch : indexed->channels) {
    topics.push_back(ch.topic);
    EXPECT_EQ(ch.message_encoding, "json");
    EXPECT_TRUE(ch.metadata.empty());
  }
  for (const auto& s : indexed->schemas) names.push_back(s.name);
  EXPECT_EQ(topics, (std::vector<std::string>{"/tf", "/tf", "/joint_states", "/"}));
  // Schemas take the stored topic as their name, slash included, so the two lists must match entry
  // for entry, duplicates too.
  EXPECT_EQ(names, topics);
}

TEST(RecordingMcapWriter, SchemaTextIsStoredByteForByte) {
  test::TempDir dir;
  const auto registered = json_schema_for(core::JointStateFrame::kSchemaId);
  ASSERT_TRUE(registered);
  const std::string schema_text(*registered);
  // Guards the test's own input: a very short schema would make the byte comparison below prove
  // little.
  ASSERT_GT(schema_text.size(), 100u);
  EncoderWriter writer = open_in(dir);
  ASSERT_TRUE(register_channel(writer, "joint_states", "jsonschema", schema_text));
  ASSERT_TRUE(finish_writer(std::move(writer)));
  auto indexed = tm::read_indexed(tm::read_file_bytes(dir / "recording.mcap"));
  ASSERT_TRUE(indexed) << indexed.error();
  ASSERT_EQ(indexed->schemas.size(), 1u);
  EXPECT_EQ(indexed->schemas[0].encoding, "jsonschema");
  EXPECT_EQ(indexed->schemas[0].data, schema_text);
}

// Covers the sequence number from the first message through the 32-bit wrap, with a refused write
// in between.
TEST(RecordingMcapWriter, SequencesCountMessagesAndWrapAt32Bits) {
  test::TempDir dir;
  EncoderWriter writer = open_in(dir, Compression::Lz4);
  auto channel = register_channel(writer, "tf", "jsonschema", "{}");
  ASSERT_TRUE(channel);
  std::vector<tm::Message> expected;
  for (std::uint32_t i = 0; i < 5; ++i) {
    // The log and publish times start at different bases, 100 and 200, so a writer that swapped
    // the two would fail the comparison.
    ASSERT_TRUE(write_channel_message(writer, *channel, 100 + i, 200 + i, byte_view("{}")));
    expected.push_back({*channel, i, 100 + i, 200 + i, "{}"});
  }
  // A refused message does not count.
  ASSERT_FALSE(write_channel_message(writer, 42, 1, 1, byte_view("{}")));
  EXPECT_EQ(writer.messages_written(), 5u);
  // Puts the count at the last value that fits 32 bits. The next message gets sequence 4294967295;
  // the count then becomes 0x100000000, whose low 32 bits are 0, so the one after gets sequence 0.
  EncoderWriterTestAccess::set_messages_written(writer, 0xFFFF'FFFFull);
  ASSERT_TRUE(write_channel_message(writer, *channel, 300, 300, byte_view("[1]")));
  ASSERT_TRUE(write_channel_message(writer, *channel, 301, 301, byte_view("[2]")));
  expected.push_back({*channel, 4294967295u, 300, 300, "[1]"});
  expected.push_back({*channel, 0, 301, 301, "[2]"});
  // The count itself is 64 bits wide and does not wrap: 0xFFFFFFFF plus two messages.
  EXPECT_EQ(writer.messages_written(), 0x1'0000'0001ull);
  // The counter was moved on by hand, so the statistics no longer agree with it.
  auto finished = finish_writer(std::move(writer));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "MCAP finish error: writer message count mismatch");
  // The failed check does not cost the data, since the file is completed before the counts are
  // compared. All seven accepted messages must still be readable.
  auto stream = tm::read_stream(tm::read_file_bytes(dir / "recording.mcap"));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->messages, expected);
  EXPECT_EQ(stream->messages[4].sequence, 4u);
}

TEST(RecordingMcapWriter, FinishCheckComparesStatisticsWithTheMessagesWritten) {
  auto stats = [](std::uint64_t total, std::vector<std::pair<std::uint16_t, std::uint64_t>> per) {
    mcap::Statistics s;
    s.message_count = total;
    s.channel_message_counts = std::move(per);
    return std::optional<mcap::Statistics>(s);
  };
  // The expected count is 5 in each case. In "per-channel sum off" the total agrees but the
  // channels add up to 2 + 2 = 4, so a check of the total alone would miss it. An empty error text
  // marks the case that must succeed.
  const struct {
    const char* what;
    std::optional<mcap::Statistics> statistics;
    const char* error;
  } cases[] = {
      {"no statistics", std::nullopt, "MCAP finish error: writer returned no message statistics"},
      {"fewer", stats(4, {{1, 2}, {2, 2}}), "MCAP finish error: writer message count mismatch"},
      {"per-channel sum off", stats(5, {{1, 2}, {2, 2}}),
       "MCAP finish error: writer message count mismatch"},
      {"equal", stats(5, {{3, 1}, {1, 4}}), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_finish_counts(5, c.statistics);
    if (*c.error != '\0') {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().kind(), RecorderError::Kind::McapFinish) << c.what;
      EXPECT_EQ(checked.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(checked) << c.what;
      EXPECT_EQ(checked->message_count, 5u);
      // The input listed channel 3 before channel 1, so this also proves that the counts are
      // sorted by id.
      EXPECT_EQ(checked->channel_message_counts,
                (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{1, 4}, {3, 1}}));
    }
  }
}

TEST(RecordingMcapWriter, FinishReportsCountsAndTheSizeOnDisk) {
  test::TempDir dir;
  LogCapture logs;
  EncoderWriter writer = open_in(dir);
  auto a = register_channel(writer, "a", "jsonschema", "{}");
  auto b = register_channel(writer, "b", "jsonschema", "{}");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_metadata(writer, "recording_info", {{"device", "SIM-1"}, {"rate", "1000"}}));
  EXPECT_TRUE(logs.has("wrote metadata 'recording_info' with 2 entries")) << logs.all();
  std::vector<tm::Message> written;
  for (std::uint32_t i = 0; i < 30; ++i) {
    // Multiples of three go to the first channel: 0, 3, up to 27 make 10 messages, which leaves 20
    // for the second. The unequal split would expose swapped counts.
    const std::uint16_t channel = i % 3 == 0 ? *a : *b;
    const std::string data = fmt::format("{{\"i\":{}}}", i);
    ASSERT_TRUE(write_channel_message(writer, channel, 1000 * i, 1000 * i, byte_view(data)));
    written.push_back({channel, i, 1000ull * i, 1000ull * i, data});
  }
  // Takes a copy, because path() returns a reference into the writer and the next line moves that
  // writer away.
  const auto path = writer.path();
  auto finished = finish_writer(std::move(writer));
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->message_count, 30u);
  EXPECT_EQ(finished->channel_message_counts,
            (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{*a, 10}, {*b, 20}}));
  // The reported size must include the summary and footer, so it is compared with the finished
  // file and not with the bytes of the messages.
  EXPECT_EQ(finished->size_bytes, std::filesystem::file_size(path));
  EXPECT_TRUE(logs.has(fmt::format("MCAP recording finished: 30 frames, {} bytes at {}",
                                   finished->size_bytes, path.string())))
      << logs.all();
  const std::string bytes = tm::read_file_bytes(path);
  auto indexed = tm::read_indexed(bytes);
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->messages, written);
  tm::leave_for_check("recording_finish", bytes, {written});
}

TEST(RecordingMcapWriter, OpeningTruncatesAnExistingFile) {
  test::TempDir dir;
  { std::ofstream(dir / "recording.mcap") << std::string(100000, 'x'); }
  // The old content is already on disk here, because the temporary stream above closed at the end
  // of its statement.
  EncoderWriter writer = open_in(dir, Compression::None);
  ASSERT_TRUE(finish_writer(std::move(writer)));
  const std::string bytes = tm::read_file_bytes(dir / "recording.mcap");
  // A finished file without messages takes far less than 1000 bytes, while any long remainder of
  // the 100000 old ones would exceed the limit.
  EXPECT_LT(bytes.size(), 1000u);
  EXPECT_TRUE(tm::read_indexed(bytes));
}

TEST(RecordingMcapWriter, AMissingFolderIsAnIoError) {
  test::TempDir dir;
  LogCapture logs;
  // Only the parent folder is absent, so the test also shows that opening does not create folders.
  const auto path = dir / "missing" / "recording.mcap";
  auto writer = open_mcap_writer(path, Compression::Lz4, 4096);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), RecorderError::Kind::Io);
  // The system's text for the missing folder must reach the caller with the error prefix, and the
  // log line without it but with the path.
  EXPECT_EQ(writer.error().message(), "IO error: No such file or directory");
  EXPECT_TRUE(logs.has(
      fmt::format("failed to create MCAP file at {}: No such file or directory", path.string())))
      << logs.all();
}

TEST(RecordingMcapWriter, ReleasingAnUnfinishedWriterLeavesACompleteFile) {
  test::TempDir dir;
  std::vector<tm::Message> written;
  {
    // The writer lives only in this block and is never finished explicitly. Its destruction at the
    // closing brace completes the file, so the read must stay outside the block.
    EncoderWriter writer = open_in(dir);
    auto channel = register_channel(writer, "tf", "jsonschema", "{}");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(write_channel_message(writer, *channel, 7, 7, byte_view("{}")));
    written.push_back({*channel, 0, 7, 7, "{}"});
  }
  const std::string bytes = tm::read_file_bytes(dir / "recording.mcap");
  auto indexed = tm::read_indexed(bytes);
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->messages, written);
}

}  // namespace
}  // namespace ovix::recording
