/*
 * Pins the stream format against files stored beside the page's tests. One set of sample frames is
 * encoded and compared with the stored bytes; those bytes are then decoded through the test
 * client, cut in two at every position, and compared with a stored text dump. A last test checks
 * that damaged input is refused. Changing a sample frame changes the expected bytes, so both
 * stored files have to be rewritten with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/files.hpp"
#include "support/viz/stream_client.hpp"
#include "viz/archetypes.hpp"
#include "viz/wire.hpp"

namespace ovix::viz {
namespace {

// The golden stream that the C++ client and the page's decoder (web/viewer/test) both read.
std::vector<wire::Bytes> golden_frames() {
  // The last character takes three bytes in UTF-8, so a reader that treats the string length as a
  // character count goes wrong here.
  RecordingInfo info{"ovix_viz", "rec-golden", "Ovix Glove ZG1E0001 \xe2\x9c\x93",
                     1'700'000'000'000'000'000, StoreKind::Recording};
  std::vector<Row> rows;
  rows.push_back(Row{"world", true, {}, components_of(ViewCoordinates{"RFU"})});
  Row t;
  t.path = "tactile/display/raw";
  // The timestamp lies beyond 2^53, where a double no longer holds every integer, and the last
  // entry is the smallest 64-bit value. Both catch readers that narrow times.
  t.times = {{"device_time", TimelineKind::Timestamp, 1'700'000'000'123'000'000},
             {"sensor_time", TimelineKind::Duration, 250'000'000},
             {"blueprint", TimelineKind::Sequence, std::numeric_limits<std::int64_t>::min()}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Eight bytes at width 4 are two pixels, in line with the 2 by 1 size below.
  t.components.push_back(make_component<std::uint8_t>(
      "Image:rgba", 4, std::vector<std::uint8_t>{0, 0, 0, 0, 42, 42, 42, 255}));
  t.components.push_back(
      make_component<std::uint32_t>("Image:size", 2, std::vector<std::uint32_t>{2, 1}));
  // One value needs its sign carried through all eight bytes, the other does not fit in 32 bits.
  t.components.push_back(
      make_component<std::int64_t>("n", 1, std::vector<std::int64_t>{-5, 1LL << 40}));
  // Negative zero, NaN and infinity are easily lost in conversion. Comparing bytes and dumps
  // avoids the problem that NaN never equals itself.
  t.components.push_back(make_component<float>(
      "f", 3,
      std::vector<float>{1.5f, -0.0f, nan, 1e-7f, std::numeric_limits<float>::infinity(), 3}));
  t.components.push_back(make_component<double>("d", 1, std::vector<double>{0.1, -2.5e300}));
  // The quote, tab and newline test escaping in the line-based dump; the empty text is a length
  // with no bytes after it.
  t.components.push_back(make_texts("labels", {"a\"b", "tab\there\nline", ""}));
  t.components.push_back(make_component<float>("empty", 3, std::vector<float>{}));
  rows.push_back(t);
  LayoutMessage data{LayoutMessage::Kind::Data,
                     "layout-1",
                     {Row{"viewport", false, {}, {make_bool("Viewport:auto_layout", false)}}}};
  // Has no rows but both flags set, the reverse of the data message above.
  LayoutMessage activate{LayoutMessage::Kind::Activate, "layout-1", {}, true, true};
  // A frame of a kind this version does not know: readers skip it by its length.
  wire::Bytes unknown{8, 0, 0, 0, 99, 0, 0, 0, 1, 2, 3, 4};
  DataStatus status{
      {{"joint_states", StreamStatus::State::Stale, "joint_states: no frame received for 1.0 s"},
       {"thumb fingertip", StreamStatus::State::Live, ""},
       {"EMF poses \xe2\x9c\x93", StreamStatus::State::Ended,
        "EMF poses stream ended: Device disconnected"}}};
  return {wire::encode_hello(info),
          wire::encode_batch(rows),
          wire::encode_layout({data, activate}),
          unknown,
          wire::encode_replay_end(2),
          wire::encode_dropped(3),
          wire::encode_heartbeat(),
          wire::encode_status(status),
          wire::encode_status(DataStatus{})};
}

std::string golden_dir() { return std::string(OVIX_SOURCE_DIR) + "/web/viewer/test/"; }

using test::read_file;

// Feeds the bytes in two pieces and dumps one line per decoded frame. A splitter error is recorded
// and ends the loop; a frame that fails to decode is recorded and leaves its line out.
std::string dump_all(const std::string& bytes, std::size_t split) {
  test::viz::FrameSplitter splitter;
  splitter.feed(bytes.data(), split);
  std::string out;
  auto drain = [&] {
    while (true) {
      auto next = splitter.next();
      EXPECT_TRUE(next);
      if (!next || !*next) return;
      auto decoded = test::viz::decode_frame(**next);
      EXPECT_TRUE(decoded) << decoded.error();
      if (decoded) out += test::viz::dump_frame(*decoded) + "\n";
    }
  };
  // Draining before the second piece arrives makes the splitter hold back a frame that the cut
  // runs through.
  drain();
  splitter.feed(bytes.data() + split, bytes.size() - split);
  drain();
  return out;
}

TEST(WireGolden, EncoderWritesTheGoldenStreamByteForByte) {
  std::string bytes;
  for (const auto& f : golden_frames()) {
    // The rule is 4 although encoded frames are padded to 8: the handwritten unknown frame is 12
    // bytes long.
    EXPECT_EQ(f.size() % 4, 0u);
    bytes.append(f.begin(), f.end());
  }
  // With this variable set, the files are rewritten before the comparison below reads them. Each
  // temporary stream closes at the end of its statement, so the data is on file by then.
  if (std::getenv("OVIX_WRITE_GOLDEN")) {
    std::ofstream(golden_dir() + "golden.bin", std::ios::binary) << bytes;
    std::ofstream(golden_dir() + "golden.jsonl", std::ios::binary) << dump_all(bytes, bytes.size());
  }
  EXPECT_EQ(bytes, read_file(golden_dir() + "golden.bin"));
}

TEST(WireGolden, TheCppClientDecodesItAsTheGoldenDumpSaysAtEverySplit) {
  const std::string bytes = read_file(golden_dir() + "golden.bin");
  const std::string expected = read_file(golden_dir() + "golden.jsonl");
  // Without this, two empty files would agree with each other and the loop would pass without
  // decoding anything.
  ASSERT_FALSE(bytes.empty());
  // Both ends are included, so the first or the second piece may be empty.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    ASSERT_EQ(dump_all(bytes, split), expected) << split;
  }
}

TEST(WireDecoder, RefusesTruncatedAndBadlyFramedInput) {
  auto frame = wire::encode_batch(std::vector<Row>{Row{"a", true, {}, {make_text("x", "hello")}}});
  // Cut the payload but keep the outer length consistent: the rows no longer fit.
  for (std::size_t keep = 8; keep + 4 < frame.size(); keep += 4) {
    wire::Bytes cut(frame.begin(), frame.begin() + keep);
    const auto length = static_cast<std::uint32_t>(cut.size() - 4);
    std::memcpy(cut.data(), &length, 4);
    EXPECT_FALSE(test::viz::decode_frame(cut)) << keep;
  }
  test::viz::FrameSplitter s;
  // A length of 5 means a frame of 9 bytes, which is not a multiple of 4, so it is refused from
  // the length alone.
  const std::uint8_t odd[4] = {5, 0, 0, 0};
  s.feed(std::span<const std::uint8_t>(odd));
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace ovix::viz
