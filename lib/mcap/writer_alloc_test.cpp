// What a writer keeps for its summary grows with the chunks it writes: this test binary counts
// every byte asked of the heap on the testing thread through the replaceable global operator
// new, whatever allocator lies below it (sanitizers included).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "mcap/writer.hpp"
#include "support/counting_new.hpp"

namespace ovix::mcap {
namespace {

// Takes every byte and keeps none.
class DiscardingOutput final : public Output {
 public:
  std::error_code write(std::span<const std::uint8_t> bytes,
                        std::size_t& written) noexcept override {
    size_ += bytes.size();
    written = bytes.size();
    return {};
  }
  std::error_code truncate(std::uint64_t size) noexcept override {
    size_ = size;
    return {};
  }
  std::error_code sync() noexcept override { return {}; }
  Result<std::uint64_t, std::error_code> size() noexcept override { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Chunks of one message on each of eight channels, without compression: past the first
// thousand, the heap asked for from 1,000 chunks to 10,000 follows what the file's summary keeps
// of each (its ChunkIndex record, naming eight channels): within a quarter more, the room the
// blocks' own bookkeeping takes. Storage that doubles as it grows asks for two to four times
// what it holds over such a span, its spare room and the copies it moves from.
TEST(McapWriter, TheSummaryOfALongRecordingAsksOnlyForWhatItKeeps) {
  constexpr int kChannels = 8;
  // A ChunkIndex record of a chunk of kChannels channels, without compression: opcode and
  // length, four times, the offsets' length and 10 bytes a channel, the indexes' length, the
  // empty compression name, both sizes.
  constexpr std::size_t kIndexRecord = 9 + 4 * 8 + 4 + 10 * kChannels + 8 + 4 + 2 * 8;
  const std::vector<std::uint8_t> payload(10, 'x');
  // A Message record: opcode and length, channel, sequence, both times, the payload.
  constexpr std::uint64_t kMessageRecord = 9 + 2 + 4 + 8 + 8 + 10;
  WriterOptions options;
  options.compression = Compression::None;
  options.chunk_size = kChannels * kMessageRecord;  // full at every channel's message
  auto opened = Writer::open(std::make_unique<DiscardingOutput>(), options);
  ASSERT_TRUE(opened) << opened.error().text();
  Writer writer = std::move(*opened);
  std::vector<std::uint16_t> ids;
  for (int c = 0; c < kChannels; ++c) {
    auto id = writer.add_channel(0, fmt::format("/c{}", c), "json");
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  std::uint64_t t = 0;
  const auto write_chunks = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      t += 10'000'000;
      for (const std::uint16_t id : ids) {
        auto written = writer.write_message({id, 0, t, t, payload});
        ASSERT_TRUE(written) << written.error().text();
      }
    }
  };
  write_chunks(1000);
  ASSERT_EQ(writer.statistics().chunk_count, 1000u);
  const std::size_t asked_before = t_allocated_bytes;
  write_chunks(9000);
  const std::size_t asked = t_allocated_bytes - asked_before;
  ASSERT_EQ(writer.statistics().chunk_count, 10'000u);
  EXPECT_LE(asked, 9000 * kIndexRecord * 5 / 4)
      << asked << " bytes asked for 9000 chunks, whose ChunkIndex records take "
      << 9000 * kIndexRecord;
  ASSERT_TRUE(writer.finish());
}

}  // namespace
}  // namespace ovix::mcap
