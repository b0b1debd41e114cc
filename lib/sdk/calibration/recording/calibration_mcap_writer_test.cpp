/*
 * Tests the calibration MCAP writer by reading back what it produced. Most cases write to a memory
 * output whose state the test shares, which also exposes the number of syncs and can make a sync
 * fail; two use a real file in a temporary directory. A typical case registers a channel, writes,
 * finishes or releases the writer, and then parses the bytes. The parsed messages, schemas,
 * channels or metadata are compared with the expected ones.
 */
#include "sdk/calibration/recording/calibration_mcap_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/memory_output.hpp"
#include "support/mcap/reader.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace tm = ovix::test::mcap;

using test::byte_view;

// The state is shared between the test and the output owned by the writer, so the bytes can still
// be read once the writer is finished or destroyed.
struct Memory {
  std::shared_ptr<tm::MemoryOutput::State> state = std::make_shared<tm::MemoryOutput::State>();
  CalibrationMcapWriter writer() {
    auto made =
        CalibrationMcapWriter::create_over(std::make_unique<tm::MemoryOutput>(state), "full.mcap");
    EXPECT_TRUE(made);
    return std::move(*made);
  }
};

// Registers a minimal schema and a JSON channel over it, both named by the topic. Messages need a
// registered channel id, so the tests that write messages call this first.
std::uint16_t add_channel(CalibrationMcapWriter& writer, const char* topic) {
  auto& mcap = writer.mcap_writer();
  auto schema = mcap.add_schema(topic, "jsonschema", byte_view(R"({"type":"object"})"));
  EXPECT_TRUE(schema);
  auto channel = mcap.add_channel(*schema, topic, "json");
  EXPECT_TRUE(channel);
  return *channel;
}

TEST(CalibrationMcapWriter, RefusesAnExistingFileAndLeavesItUntouched) {
  test::TempDir dir;
  { std::ofstream(dir / "full.mcap") << "an earlier run"; }
  auto writer = CalibrationMcapWriter::create(dir / "full.mcap");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), CalibrationMcapError::Kind::Io);
  // The comparison with std::errc goes through the portable error condition, so it doesn't depend
  // on the platform's own error number.
  EXPECT_EQ(writer.error().io_error(), std::errc::file_exists);
  EXPECT_EQ(tm::read_file_bytes(dir / "full.mcap"), "an earlier run");
}

TEST(CalibrationMcapWriter, ClampsTimesAndCountsSequencesFromZero) {
  struct Write {
    std::uint64_t log, publish;
    std::uint64_t want_log, want_publish;
  };
  // In the last set the message 5/9 follows one logged at 7. Its log time rises to 7 while its
  // publish time, already later, stays at 9. The middle set shows a publish time being raised on
  // the very first message, with no earlier one involved.
  const std::vector<std::vector<Write>> cases = {
      {{100, 100, 100, 100}, {90, 90, 100, 100}, {120, 120, 120, 120}},
      {{50, 40, 50, 50}},
      {{0, 0, 0, 0}, {7, 3, 7, 7}, {5, 9, 7, 9}},
  };
  for (const auto& writes : cases) {
    // A new memory and writer for each set start the last time and the sequence from zero again.
    Memory memory;
    std::vector<tm::Message> expected;
    {
      CalibrationMcapWriter writer = memory.writer();
      const std::uint16_t channel = add_channel(writer, "/emf");
      for (std::uint32_t i = 0; i < writes.size(); ++i) {
        const std::string data = "{\"n\":" + std::to_string(i) + "}";
        ASSERT_TRUE(
            writer.write_message(channel, writes[i].log, writes[i].publish, byte_view(data)));
        // The loop index doubles as the expected sequence number, which ties the count to the
        // order of writing.
        expected.push_back({channel, i, writes[i].want_log, writes[i].want_publish, data});
      }
      ASSERT_TRUE(std::move(writer).finish());
    }
    auto stream = tm::read_stream(memory.state->bytes);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->messages, expected);
    for (const auto& chunk : stream->chunks) EXPECT_EQ(chunk.compression, "lz4");
    // The first log time, 100, 50 or 0, gives each set a distinct name.
    tm::leave_for_check("calibration_times_" + std::to_string(writes.front().log),
                        memory.state->bytes, {expected});
  }
}

TEST(CalibrationMcapWriter, ARefusedMessageChangesNeitherTimeNorSequence) {
  Memory memory;
  CalibrationMcapWriter writer = memory.writer();
  const std::uint16_t channel = add_channel(writer, "/emf");
  // Channel 9 was never registered, so the writer refuses the message. Had its time of 200 been
  // kept, the next message would be raised from 150 to 200, and had it used up a number, that
  // message would carry 1 instead of 0.
  auto refused = writer.write_message(9, 200, 200, byte_view("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CalibrationMcapError::Kind::Mcap);
  EXPECT_EQ(refused.error().text(), "unknown channel id 9");
  ASSERT_TRUE(writer.write_message(channel, 150, 150, byte_view("{}")));
  ASSERT_TRUE(std::move(writer).finish());
  auto stream = tm::read_stream(memory.state->bytes);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->messages, (std::vector<tm::Message>{{channel, 0, 150, 150, "{}"}}));
}

TEST(CalibrationMcapWriter, JsonChannelsAreNamedByTopicAndTheirSchemasByTheSchemasOwnName) {
  Memory memory;
  {
    CalibrationMcapWriter writer = memory.writer();
    // The first two calls register the same type for different topics. Each call adds its own
    // schema record, so the file holds two with equal names and contents.
    EXPECT_EQ(register_json_channel<0x8004>(writer.mcap_writer(), "tf"), 1);
    EXPECT_EQ(register_json_channel<0x8004>(writer.mcap_writer(), "tf_static"), 2);
    EXPECT_EQ(register_json_channel<0x8001>(writer.mcap_writer(), "glove/emf_poses"), 3);
    // The lookup fails before the writer is touched, so this call leaves nothing in the file and
    // the counts below stay at three.
    auto missing = register_json_channel(writer.mcap_writer(), 0x7FFF, "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "JSON schema is unavailable for schema id 0x7fff");
    ASSERT_TRUE(std::move(writer).finish());
  }
  auto indexed = tm::read_indexed(memory.state->bytes);
  ASSERT_TRUE(indexed) << indexed.error();
  ASSERT_EQ(indexed->schemas.size(), 3u);
  EXPECT_EQ(indexed->schemas[0].name, "ovix.FrameTransforms");
  EXPECT_EQ(indexed->schemas[1].name, "ovix.FrameTransforms");
  EXPECT_EQ(indexed->schemas[2].name, "ovix.EmfPoseArray");
  EXPECT_EQ(indexed->schemas[0].encoding, "jsonschema");
  EXPECT_EQ(indexed->schemas[0].data, indexed->schemas[1].data);
  EXPECT_NE(indexed->schemas[0].data.find("\"transforms\""), std::string::npos);
  ASSERT_EQ(indexed->channels.size(), 3u);
  // The second channel refers to the second schema record, not back to the first one of the same
  // type.
  EXPECT_EQ(indexed->channels[1], (tm::Channel{2, 2, "tf_static", "json", {}}));
  EXPECT_EQ(indexed->channels[2], (tm::Channel{3, 3, "glove/emf_poses", "json", {}}));
  tm::leave_for_check("calibration_json_channels", memory.state->bytes, {});
}

TEST(CalibrationMcapWriter, WritesMetadataInKeyOrderAndAnEmptyMap) {
  Memory memory;
  {
    CalibrationMcapWriter writer = memory.writer();
    // The pairs are given with "source" first, so the order found on disk can't simply be the
    // order of insertion.
    ASSERT_TRUE(writer.write_metadata("calibration_recording",
                                      {{"source", "glove"}, {"privacy", "raw_motion_data"}}));
    // An empty map still produces a record of its own, which the count of two below confirms.
    ASSERT_TRUE(writer.write_metadata("calibration_recording_final", {}));
    ASSERT_TRUE(std::move(writer).finish());
  }
  const std::string& bytes = memory.state->bytes;
  // Key order on disk: "privacy" before "source".
  EXPECT_LT(bytes.find("privacy"), bytes.find("source"));
  auto indexed = tm::read_indexed(bytes);
  ASSERT_TRUE(indexed) << indexed.error();
  ASSERT_EQ(indexed->metadata.size(), 2u);
  EXPECT_EQ(indexed->metadata[1], (tm::Metadata{"calibration_recording_final", {}}));
  tm::leave_for_check("calibration_metadata", bytes, {});
}

TEST(CalibrationMcapWriter, FinishSyncsAfterItsLastWriteAndReturnsTheLength) {
  Memory memory;
  CalibrationMcapWriter writer = memory.writer();
  const std::uint16_t channel = add_channel(writer, "/emf");
  ASSERT_TRUE(writer.write_message(channel, 1, 1, byte_view("{}")));
  // Writing a message doesn't sync, so the single sync counted below belongs to finish.
  EXPECT_EQ(memory.state->syncs, 0);
  auto length = std::move(writer).finish();
  ASSERT_TRUE(length) << length.error().text();
  EXPECT_EQ(*length, memory.state->bytes.size());
  EXPECT_EQ(memory.state->syncs, 1);
  // The output had its final size when it was synced, so nothing was written afterwards that the
  // sync would have missed.
  EXPECT_EQ(memory.state->size_at_last_sync, memory.state->bytes.size());
  EXPECT_TRUE(tm::read_indexed(memory.state->bytes));
}

TEST(CalibrationMcapWriter, FinishOnARealFileGivesItsSizeOnDisk) {
  test::TempDir dir;
  auto writer = CalibrationMcapWriter::create(dir / "full.mcap");
  ASSERT_TRUE(writer) << writer.error().text();
  const std::uint16_t channel = add_channel(*writer, "/tf");
  ASSERT_TRUE(writer->write_message(channel, 10, 10, byte_view(R"({"transforms":[]})")));
  auto length = std::move(*writer).finish();
  ASSERT_TRUE(length) << length.error().text();
  // Finishing has already closed the file, so the size the file system reports is the final one
  // and must match the returned length.
  EXPECT_EQ(*length, std::filesystem::file_size(dir / "full.mcap"));
  EXPECT_TRUE(tm::read_indexed(tm::read_file_bytes(dir / "full.mcap")));
}

TEST(CalibrationMcapWriter, ASyncFailureIsAnIoError) {
  Memory memory;
  // The output shares this state, so setting the flag before the writer exists is enough to make
  // its later sync fail.
  memory.state->fail_sync = true;
  CalibrationMcapWriter writer = memory.writer();
  auto length = std::move(writer).finish();
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().kind(), CalibrationMcapError::Kind::Io);
  EXPECT_EQ(length.error().io_error(), std::errc::io_error);
  // The file itself is complete; only its durability is in doubt.
  EXPECT_TRUE(tm::read_indexed(memory.state->bytes));
}

TEST(CalibrationMcapWriter, ReleasedUnfinishedCompletesTheFileWithoutSyncing) {
  Memory memory;
  std::vector<tm::Message> expected;
  {
    // The writer is destroyed at the end of this block without a call to finish, and the checks
    // after it read what the destructor left behind.
    CalibrationMcapWriter writer = memory.writer();
    const std::uint16_t channel = add_channel(writer, "/emf");
    ASSERT_TRUE(writer.write_message(channel, 5, 5, byte_view("{}")));
    expected.push_back({channel, 0, 5, 5, "{}"});
  }
  EXPECT_EQ(memory.state->syncs, 0);
  auto indexed = tm::read_indexed(memory.state->bytes);
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(indexed->messages, expected);
  tm::leave_for_check("calibration_released", memory.state->bytes, {expected});
}

}  // namespace
}  // namespace ovix::sdk
