// Reading a fingertip info record in chunks: the echo, length and size checks over a scripted
// exchange, and the simulated hand's records, which describe a layout the decoder accepts.
#include "commands/viz/tactile/fingertip_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "commands/viz/tactile/fingertip_decoder.hpp"
#include "core/compact/compact.hpp"
#include "sdk/device/testing/connected_sim.hpp"

namespace ovix::cli::viz {
namespace {

// `format_bytes` sets the length of the format text, and through it the size of the encoded
// record.
core::FingertipSensorInfo sample_info(std::size_t format_bytes = 40) {
  core::FingertipSensorInfo info;
  info.header.frame_id = "ring_tip_sensor_frame";
  info.digest = 0x1234ABCD;
  info.model = "pad";
  info.format = std::string(format_bytes, 'x');
  return info;
}

// A device that serves `bytes` in chunks of `size`, announcing `total`; `tamper` may change an
// answer. Records the offsets asked for.
struct ScriptedRecord {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 7;
  // Left unset, the real size of `bytes` is announced.
  std::optional<std::uint16_t> total;
  std::function<void(core::FingertipInfoChunk&)> tamper;
  std::vector<std::uint16_t> asked;

  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // where it is.
  InfoChunkExchange exchange() {
    return [this](std::uint8_t finger,
                  std::uint16_t offset) -> Result<core::FingertipInfoChunk, std::string> {
      asked.push_back(offset);
      core::FingertipInfoChunk c;
      c.finger = finger;
      c.offset = offset;
      c.total = total.value_or(static_cast<std::uint16_t>(bytes.size()));
      // Both ends are clamped to the record, so an offset at or past its end gives an empty range,
      // and with it the empty chunk that tells the reader to stop.
      const std::size_t from = std::min<std::size_t>(offset, bytes.size());
      const std::size_t to = std::min(bytes.size(), from + size);
      c.chunk.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(to));
      // Runs last, so that it can overwrite the echo, the total or the bytes already filled in.
      if (tamper) tamper(c);
      return c;
    };
  }
};

TEST(FingertipInfo, TheChunksAreJoinedFromOffsetZeroAndDecoded) {
  ScriptedRecord record{core::compact_to_bytes(sample_info())};
  auto info = read_fingertip_info(record.exchange(), 3);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->header.frame_id, "ring_tip_sensor_frame");
  EXPECT_EQ(info->digest, 0x1234ABCDu);
  EXPECT_EQ(info->format, std::string(40, 'x'));
  // Offsets 7 apart, then the end of the record, answered by the empty chunk.
  ASSERT_GE(record.asked.size(), 3u);
  // The last request is left out, since the final piece of data may be shorter than 7 bytes and
  // the offset after it no multiple of 7.
  for (std::size_t i = 0; i + 1 < record.asked.size(); ++i) EXPECT_EQ(record.asked[i], i * 7) << i;
  EXPECT_EQ(record.asked.back(), record.bytes.size());
}

TEST(FingertipInfo, BadAnswersGiveTheirTexts) {
  const auto bytes = core::compact_to_bytes(sample_info());
  const auto size = static_cast<std::uint16_t>(bytes.size());
  struct Row {
    const char* name;
    std::function<void(ScriptedRecord&)> setup;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"another finger",
       [](ScriptedRecord& r) { r.tamper = [](core::FingertipInfoChunk& c) { c.finger = 4; }; },
       "fingertip info chunk echo mismatch: got 4/0; expected 3/0"},
      {"another offset",
       [](ScriptedRecord& r) {
         // The first chunk, at offset 0, is left alone, so the mismatch shows up on the second
         // request and the echo is seen to be checked each time.
         r.tamper = [](core::FingertipInfoChunk& c) {
           if (c.offset == 7) c.offset = 8;
         };
       },
       "fingertip info chunk echo mismatch: got 3/8; expected 3/7"},
      {"announced longer",
       [size](ScriptedRecord& r) { r.total = static_cast<std::uint16_t>(size + 1); },
       fmt::format("fingertip info length mismatch: got {}; expected {}", size, size + 1)},
      {"a record that never ends",
       [](ScriptedRecord& r) {
         // The chunk is never empty, so the offset climbs by 3. It reaches 65535 = 3 * 21845,
         // which is still asked for; the next step, to 65538, is refused.
         r.tamper = [](core::FingertipInfoChunk& c) { c.chunk.assign(3, 0xFF); };
         r.size = 3;
         r.bytes.assign(3, 0xFF);
       },
       "fingertip info is too large"},
  };
  for (const Row& row : rows) {
    ScriptedRecord record{bytes};
    row.setup(record);
    auto info = read_fingertip_info(record.exchange(), 3);
    ASSERT_FALSE(info) << row.name;
    EXPECT_EQ(info.error(), row.error) << row.name;
  }
  // Three bytes announced as three: echo and length are right, so the failure comes from the
  // decoding.
  ScriptedRecord garbage{{0xFF, 0xFF, 0xFF}};
  auto undecodable = read_fingertip_info(garbage.exchange(), 3);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().starts_with("invalid fingertip info: ")) << undecodable.error();
  // An error of the exchange itself must come back unchanged, without added context.
  const InfoChunkExchange silent =
      [](std::uint8_t, std::uint16_t) -> Result<core::FingertipInfoChunk, std::string> {
    return fail(std::string("no fingertip info chunk within 2.0 s"));
  };
  auto none = read_fingertip_info(silent, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no fingertip info chunk within 2.0 s");
}

TEST(FingertipInfo, ARecordOf65535BytesIsReadAndOneMoreByteIsTooLarge) {
  // The format's length chosen so that the encoded record is exactly 65535 bytes.
  std::size_t format_bytes = 65535 - core::compact_to_bytes(sample_info(0)).size();
  while (core::compact_to_bytes(sample_info(format_bytes)).size() > 65535) --format_bytes;
  auto exact = core::compact_to_bytes(sample_info(format_bytes));
  // The first guess takes the rest of the record to be as long as with an empty format, and the
  // loop corrects it downwards; this makes sure it landed exactly on the limit.
  ASSERT_EQ(exact.size(), 65535u);
  // 65535 = 15 * 4096 + 4095, so the sixteenth chunk brings the offset to exactly 65535, the last
  // one a request can carry, and the empty chunk is fetched there.
  ScriptedRecord fits{exact, 4096};
  auto info = read_fingertip_info(fits.exchange(), 3);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->format.size(), format_bytes);

  // 65536 = 16 * 4096: the sixteenth chunk would move the offset one past the limit, so it is
  // refused before any total is compared.
  ScriptedRecord over{core::compact_to_bytes(sample_info(format_bytes + 1)), 4096};
  ASSERT_EQ(over.bytes.size(), 65536u);
  over.total = 0;  // a 16-bit total cannot say 65536
  auto refused = read_fingertip_info(over.exchange(), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fingertip info is too large");
}

TEST(FingertipInfoDevice, TheSimulatedHandsRecordsDescribeALayoutTheDecoderTakes) {
  sdk::testing::ConnectedSim sim("hand2", {"--device-layer"});
  ASSERT_TRUE(sim.device) << sim.error;
  // One exchange serves all five fingers, so its subscription is reused from one record to the
  // next.
  const InfoChunkExchange exchange = device_info_exchange(*sim.device);
  for (std::uint8_t finger = 0; finger < 5; ++finger) {
    auto info = read_fingertip_info(exchange, finger);
    ASSERT_TRUE(info) << info.error();
    // The finger is passed on because the decoder compares the record's frame id with the one
    // expected for it.
    auto decoder = build_fingertip_decoder(*info, finger);
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_GT(decoder->point_count, 0u);
  }
}

}  // namespace
}  // namespace ovix::cli::viz
