#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/records/rs485_bus.hpp"
#include "core/records/tactile_bag.hpp"

namespace ovix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// Builds compact bytes by hand, independently of the encoder.
struct ByteBuilder {
  Bytes bytes;
  ByteBuilder& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  ByteBuilder& text(std::string_view s) {
    bytes.push_back(static_cast<std::uint8_t>(s.size()));  // short texts only
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  ByteBuilder& f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  ByteBuilder& f32(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
};

// One frame of a 24 x 31 bag: schema, three empty texts, counts, then the three lists.
Bytes one_frame_bag() {
  ByteBuilder b;
  b.text("ovixhand_nc").raw({0x00, 0x00, 0x00}).raw({0x01, 0x18, 0x1F});
  b.raw({0x01}).f64(0.25);
  b.raw({0x14});
  for (int i = 0; i < 20; ++i) b.f64(i * 0.5);
  b.raw({0xE8, 0x05});
  for (int i = 0; i < 744; ++i) b.f32(static_cast<float>(i));
  return b.bytes;
}

TEST(TactileBag, DecodesTheWorkedLayout) {
  const Bytes bytes = one_frame_bag();
  ASSERT_EQ(bytes.size(), 12u + 3 + 3 + 1 + 8 + 1 + 160 + 2 + 744 * 4);
  auto bag = decode_tactile_bag(bytes);
  ASSERT_TRUE(bag) << to_string(bag.error());
  EXPECT_EQ(bag->schema, "ovixhand_nc");
  EXPECT_EQ(bag->pose_name, "");
  EXPECT_EQ(bag->frames, 1u);
  EXPECT_EQ(bag->rows, 24);
  EXPECT_EQ(bag->cols, 31);
  EXPECT_EQ(bag->t, std::vector<double>{0.25});
  ASSERT_EQ(bag->qpos.size(), 20u);
  EXPECT_EQ(bag->qpos[19], 9.5);
  ASSERT_EQ(bag->pressure.size(), 744u);
  EXPECT_EQ(bag->pressure[743], 743.0f);
  EXPECT_EQ(encode_tactile_bag(*bag), bytes);
}

TEST(TactileBag, LeavesListLengthsToTheReaders) {
  // Three frames announced, one timestamp and no other values.
  ByteBuilder b;
  b.text("ovixhand_nc").text("fist").text("left").text("2026-01-02T03:04:05Z");
  b.raw({0x03, 0x98, 0x00, 0x1F});  // rows 24 as a non-minimal varint
  b.raw({0x01}).f64(1.0).raw({0x00, 0x00});
  auto bag = decode_tactile_bag(b.bytes);
  ASSERT_TRUE(bag) << to_string(bag.error());
  EXPECT_EQ(bag->frames, 3u);
  EXPECT_EQ(bag->rows, 24);
  EXPECT_EQ(bag->pose_name, "fist");
  EXPECT_EQ(bag->hand_side, "left");
  EXPECT_EQ(bag->created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(bag->t.size(), 1u);
  EXPECT_TRUE(bag->qpos.empty());
}

TEST(TactileBag, FailsWithTheFirstFailingFieldsError) {
  struct Case {
    const char* what;
    Bytes bytes;
    CompactError error;
  };
  Bytes truncated = one_frame_bag();
  truncated.pop_back();
  Bytes bad_schema = one_frame_bag();
  bad_schema[1] = 0xFF;
  Bytes long_rows = ByteBuilder{}.text("x").raw({0, 0, 0, 0x01, 0xFF, 0xFF, 0x04}).bytes;
  const Case cases[] = {
      {"last pressure cut short", truncated, CompactError::UnexpectedEnd},
      {"schema not UTF-8", bad_schema, CompactError::BadUtf8},
      {"rows wider than u16", long_rows, CompactError::BadVarint},
      {"empty input", {}, CompactError::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    auto bag = decode_tactile_bag(c.bytes);
    ASSERT_FALSE(bag) << c.what;
    EXPECT_EQ(bag.error(), c.error) << c.what << ": " << to_string(bag.error());
  }
}

Bytes bus_entry(std::uint8_t seed, std::uint8_t valid) {
  // Six u32 counters (one byte each here, 300 for the first: AC 02), the loss rate, the flag.
  return ByteBuilder{}
      .raw({0xAC, 0x02, seed, 2, 3, 4, 5})
      .raw({0xE7, 0x07})  // 999 permille
      .raw({valid})
      .bytes;
}

Bytes bus_diagnostics(int entries, std::uint8_t last_valid = 1) {
  ByteBuilder b;
  b.raw({0x80, 0x01, 0x07, 0xE8, 0x07});  // 128 ms, sequence 7, window 1000 ms
  for (int i = 0; i < entries; ++i) {
    const Bytes e = bus_entry(static_cast<std::uint8_t>(10 + i), i + 1 == entries ? last_valid : 1);
    b.bytes.insert(b.bytes.end(), e.begin(), e.end());
  }
  return b.bytes;
}

TEST(Rs485BusDiagnostics, DecodesFiveBuses) {
  Bytes bytes = bus_diagnostics(5, 0);
  bytes.push_back(0x55);  // bytes after the record are not looked at
  auto d = decode_rs485_bus_diagnostics(bytes);
  ASSERT_TRUE(d) << to_string(d.error());
  EXPECT_EQ(d->sample_time_ms, 128u);
  EXPECT_EQ(d->sample_sequence, 7u);
  EXPECT_EQ(d->window_ms, 1000u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d->buses[i].request_attempt_total, 300u);
    EXPECT_EQ(d->buses[i].response_ok_total, 10u + i);
    EXPECT_EQ(d->buses[i].window_response_failed, 5u);
    EXPECT_EQ(d->buses[i].response_loss_rate_permille, 999);
    EXPECT_EQ(d->buses[i].valid, i != 4);
  }
  bytes.pop_back();
  EXPECT_EQ(encode_rs485_bus_diagnostics(*d), bytes);
}

TEST(Rs485BusDiagnostics, RefusesShortAndMalformedPayloads) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"four complete buses", bus_diagnostics(4), "Hit the end of buffer, expected more data"},
      {"valid flag 2", bus_diagnostics(5, 2), "Found a bool that wasn't 0 or 1"},
      {"sequence varint of six bytes",
       {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Found a varint that didn't terminate. Is the usize too big for this platform?"},
  };
  for (const Case& c : cases) {
    auto d = decode_rs485_bus_diagnostics(c.bytes);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(to_string(d.error()), c.error) << c.what;
  }
}

}  // namespace
}  // namespace ovix::core
