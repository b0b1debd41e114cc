/*
 * Feeds the extractor streams built from encoded frames, noise and damaged headers, and compares
 * the frames that come out, the bytes left buffered and the warning logged. The helpers build and
 * join byte strings and empty an extractor; each test, and each split in the table test, starts
 * with a fresh one, so no bytes carry over.
 */
#include "client/transport/serial_frames.hpp"

#include <gtest/gtest.h>

#include <array>

#include "client/testing/log_capture.hpp"
#include "core/frame.hpp"
#include "support/frames.hpp"

namespace ovix::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame is 20 bytes longer than its payload: 0 gives 20, and 1480 gives the largest, 1500.
Bytes stream_frame(std::uint32_t seq, std::size_t payload_size, std::uint8_t fill = 0x11) {
  return test::encoded_frame(core::MsgType::STREAM_DATA, seq, payload_size, fill);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> drain(SerialFrameExtractor& x) {
  std::vector<Bytes> frames;
  while (auto f = x.next_frame()) frames.push_back(std::move(*f));
  return frames;
}

// A plausible header with a large payload length: a "false" magic byte in noise.
const Bytes kFalseStart = {0x5A, 0x10, 0x21, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x03};

struct Case {
  const char* name;
  Bytes stream;
  std::vector<Bytes> frames;
};

TEST(SerialFrameExtractor, FindsEveryFrameWhereverTheStreamIsSplit) {
  const Bytes a = stream_frame(1, 10);
  const Bytes b = stream_frame(2, 0);
  Bytes bad_crc = stream_frame(3, 4);
  // Changes only the stored CRC, so the header still decodes and the frame gets as far as the CRC
  // check.
  bad_crc.back() ^= 0xFF;
  Bytes bad_version = stream_frame(4, 2);
  bad_version[1] = 0x20;
  // The plausible false start announces 1000 payload bytes, 1020 in all, but its stream holds only
  // 68. It can never complete, so both frames behind it are found only by the scan inside an
  // incomplete candidate.
  const std::vector<Case> cases = {
      {"two frames back to back", cat({a, b}), {a, b}},
      {"noise before and between", cat({{0x00, 0x13, 0x37}, a, {0xFF, 0x5B}, b}), {a, b}},
      {"bad CRC skipped", cat({bad_crc, a}), {a}},
      {"wrong version skipped", cat({bad_version, b}), {b}},
      {"lone magic bytes", cat({{0x5A, 0x5A}, a, {0x5A}, b}), {a, b}},
      {"false start with a plausible header", cat({kFalseStart, a, b}), {a, b}},
      {"false start inside noise before a frame", cat({{1, 2}, kFalseStart, {3}, b}), {b}},
  };
  for (const auto& c : cases) {
    // Both ends are included, so one of the two appends is empty at split 0 and at the full
    // length. Draining between them checks that a partial frame survives a failed search.
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      SCOPED_TRACE(::testing::Message() << c.name << ", split at " << split);
      SerialFrameExtractor x;
      x.append(std::span(c.stream).first(split));
      auto frames = drain(x);
      x.append(std::span(c.stream).subspan(split));
      auto rest = drain(x);
      frames.insert(frames.end(), rest.begin(), rest.end());
      EXPECT_EQ(frames, c.frames);
    }
  }
}

TEST(SerialFrameExtractor, KeepsAnIncompleteFrameForLater) {
  const Bytes a = stream_frame(1, 100);
  SerialFrameExtractor x;
  // The 50 bytes hold the whole header of a 120-byte frame, so its length is known and only the
  // rest is awaited; nothing may be dropped.
  x.append(std::span(a).first(50));
  EXPECT_FALSE(x.next_frame());
  EXPECT_EQ(x.size(), 50u);
  x.append(std::span(a).subspan(50));
  EXPECT_EQ(x.next_frame(), a);
  EXPECT_EQ(x.size(), 0u);
}

TEST(SerialFrameExtractor, LeavesBytesWithoutAnyMagicByteAlone) {
  SerialFrameExtractor x;
  const Bytes noise = {1, 2, 3, 4};
  x.append(noise);
  EXPECT_FALSE(x.next_frame());
  EXPECT_EQ(x.size(), 4u);
}

using Capture = testing::LogCapture;

TEST(SerialFrameExtractor, PayloadLengthLimit) {
  Capture log;
  const Bytes largest = stream_frame(1, 1480);
  ASSERT_EQ(largest.size(), 1500u);
  Bytes too_large = stream_frame(2, 0);
  // Only the length field changes (0x05C9), so the stream still holds just 20 bytes here. Skipping
  // the announced 1501 would swallow the frame behind it; dropping one byte at a time reaches it,
  // with a single warning.
  too_large[16] = 0xC9;  // 1481
  too_large[17] = 0x05;
  const Bytes after = stream_frame(3, 1);
  SerialFrameExtractor x("ovix_client::transport::usb");
  x.append(cat({largest, too_large, after}));
  EXPECT_EQ(drain(x), (std::vector<Bytes>{largest, after}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Frame too large: 1501 bytes (max=1500), skipping"}));
}

TEST(SerialFrameExtractor, DropsTheOldestBytesBeyondTheLimit) {
  SerialFrameExtractor x;
  const Bytes old(65000, 0x01);
  EXPECT_FALSE(x.append(old));
  Bytes fresh(1000, 0x02);
  // The result is the length before the append, not the 464 bytes dropped to make room.
  EXPECT_EQ(x.append(fresh), std::optional<std::size_t>(65000));
  EXPECT_EQ(x.size(), 65536u);
  // A frame behind the kept bytes is still found.
  const Bytes a = stream_frame(1, 3);
  // The buffer is exactly full now, so these 23 bytes push out 23 old ones.
  EXPECT_EQ(x.append(a), std::optional<std::size_t>(65536));
  EXPECT_EQ(x.next_frame(), a);
}

}  // namespace
}  // namespace ovix::client
