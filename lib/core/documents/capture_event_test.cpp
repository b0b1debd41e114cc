/*
 * Checks the queue file codec against bytes built by hand, so that a changed layout shows even
 * when encoder and decoder still agree with each other. The cases cover exact bytes, a round trip
 * with its computed size, and inputs that must be refused as a whole.
 */
#include "core/documents/capture_event.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::core::documents {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowest byte first, whatever the byte order of the host: le64(1) is 01 followed by seven zero
// bytes.
Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// A brace list such as {0x61} becomes a part of one byte, so expected layouts read as count,
// length, text.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CaptureEvents, GoldenBytes) {
  const std::vector<CaptureEvent> events{{"a", "", "{}", "t"}};
  const Bytes expected =
      cat({le64(1), le64(1), {0x61}, le64(0), le64(2), {0x7B, 0x7D}, le64(1), {0x74}});
  // 8 for the count, four lengths of 8, and texts of 1 + 0 + 2 + 1 bytes: 8 + 32 + 4 = 44.
  ASSERT_EQ(expected.size(), 44u);
  EXPECT_EQ(capture_events_size(events), 44u);
  EXPECT_EQ(encode_capture_events(events), expected);
  auto back = decode_capture_events(expected);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].event, "a");
  EXPECT_EQ((*back)[0].distinct_id, "");
  EXPECT_EQ((*back)[0].properties, "{}");
  EXPECT_EQ((*back)[0].timestamp, "t");
}

TEST(CaptureEvents, RoundTripAndSize) {
  const std::vector<CaptureEvent> events{
      {"app_start", "id-1", R"({"os":"linux"})", "2026-01-01T00:00:00Z"},
      {"cmd", "id-1", "", "2026-01-01T00:00:01Z"},
  };
  const Bytes bytes = encode_capture_events(events);
  EXPECT_EQ(bytes.size(), capture_events_size(events));
  // Four length prefixes, then "app_start" 9, "id-1" 4, the properties 14 and the timestamp 20,
  // together 79.
  const std::size_t first = 32 + 9 + 4 + 14 + 20;
  EXPECT_EQ(bytes.size(), 8 + first + 32 + 3 + 4 + 0 + 20);
  // An empty properties text is 8 zero bytes.
  const std::size_t second_props = 8 + first + (8 + 3) + (8 + 4);
  // The offset is 110: 8 + 79, then the prefixed "cmd" (11) and "id-1" (12).
  EXPECT_EQ(Bytes(bytes.begin() + second_props, bytes.begin() + second_props + 8), le64(0));
  auto back = decode_capture_events(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].properties, "");
  EXPECT_EQ((*back)[0].properties, R"({"os":"linux"})");
}

TEST(CaptureEvents, Refusals) {
  // The first 8 bytes are the count, so cases that start at begin() + 8 can put another count
  // before the same event.
  const Bytes one_event = cat({le64(1), le64(1), {'e'}, le64(0), le64(0), le64(1), {'t'}});
  struct Case {
    Bytes bytes;
    Result<std::size_t, CompactError> expected;
  } cases[] = {
      {le64(0), 0u},
      {cat({le64(0), {1, 2, 3}}), 0u},  // bytes after the last event are not looked at
      {one_event, 1u},
      {{}, fail(CompactError::UnexpectedEnd)},
      {{1, 0, 0}, fail(CompactError::UnexpectedEnd)},
      // Two events announced, one held: nothing is returned.
      {cat({le64(2), Bytes(one_event.begin() + 8, one_event.end())}),
       fail(CompactError::UnexpectedEnd)},
      // A text of 10 bytes announced as 11 at the end of the file.
      {cat({le64(1), le64(0), le64(0), le64(0), le64(11), Bytes(10, 'x')}),
       fail(CompactError::UnexpectedEnd)},
      {cat({le64(1), le64(2), {0xC3, 0x28}, le64(0), le64(0), le64(0)}),
       fail(CompactError::BadUtf8)},
      {cat({le64(1), le64(3), {0xED, 0xA0, 0x80}, le64(0), le64(0), le64(0)}),
       fail(CompactError::BadUtf8)},
      // A forged count reserves a bounded amount and fails at the end of the bytes.
      {cat({le64(~std::uint64_t{0}), Bytes(one_event.begin() + 8, one_event.end())}),
       fail(CompactError::UnexpectedEnd)},
      {cat({le64(1), le64(~std::uint64_t{0})}), fail(CompactError::UnexpectedEnd)},
  };
  for (const auto& c : cases) {
    auto r = decode_capture_events(c.bytes);
    // The expected outcome is itself a Result, so its state picks the branch: a number of events
    // or an error code.
    if (c.expected) {
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(r->size(), *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
  EXPECT_EQ(to_string(CompactError::UnexpectedEnd), "Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace ovix::core::documents
