#include "sdk/device_log/device_log_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/device_log/device_log_loader.hpp"
#include "support/env.hpp"
#include "support/sim/device_log.hpp"

namespace ovix::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

/// A version-1 frame whose header announces `length` whatever the payload is.
Bytes frame_with(std::uint16_t length, const Bytes& payload, std::uint8_t version = 1) {
  Bytes f{version, 0x10, 0x27, 0, 0, 0, 0, 0, 0};  // timestamp 10000
  f.push_back(static_cast<std::uint8_t>(length));
  f.push_back(static_cast<std::uint8_t>(length >> 8));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes payload_of(std::uint8_t level, const std::string& a, const std::string& b) {
  return sim::wire::Writer().varint(level).text(a).text(b).take();
}

TEST(LogFrameV1, ReadsTheEntryOfAWellFormedFrame) {
  const Bytes frame = sim::log_frame_v1(0x0102030405060708ull, 3, "imu", "over temperature");
  auto entry = parse_log_frame_v1(frame);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (DeviceLogEntry{"Warn", "[imu] over temperature", 0x0102030405060708ull}));
  EXPECT_EQ(log_frame_v1_payload(frame).size(), frame.size() - 11);

  for (std::uint8_t level = 0; level <= 4; ++level) {
    static const char* kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
    auto e = parse_log_frame_v1(frame_with(4, payload_of(level, "a", "")));
    ASSERT_TRUE(e) << int(level);
    EXPECT_EQ(e->level, kNames[level]);
    EXPECT_EQ(e->message, "[a] ");
    EXPECT_EQ(e->timestamp, 10000u);
  }
}

TEST(LogFrameV1, RefusesEveryViolationOfTheLayout) {
  const Bytes good = payload_of(2, "bus", "ok");
  struct Case {
    const char* what;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"ten bytes", Bytes(10, 1)},
      {"exactly the header (empty payload)", frame_with(0, {})},
      {"version 2", frame_with(static_cast<std::uint16_t>(good.size()), good, 2)},
      {"version 0", frame_with(static_cast<std::uint16_t>(good.size()), good, 0)},
      {"length 247 matching the frame", frame_with(247, Bytes(247, 0))},
      {"length 300 matching the frame", frame_with(300, Bytes(300, 0))},
      {"length above the bytes", frame_with(static_cast<std::uint16_t>(good.size() + 1), good)},
      {"length below the bytes", frame_with(static_cast<std::uint16_t>(good.size() - 1), good)},
      {"one byte after the payload",
       [&] {
         Bytes f = frame_with(static_cast<std::uint16_t>(good.size()), good);
         f.push_back(0);
         return f;
       }()},
      {"one byte after the two texts",
       [&] {
         Bytes p = good;
         p.push_back(0);
         return frame_with(static_cast<std::uint16_t>(p.size()), p);
       }()},
      {"level 5", frame_with(static_cast<std::uint16_t>(good.size()), payload_of(5, "bus", "ok"))},
      {"level as a long varint", frame_with(7, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}))},
      {"second text missing", frame_with(5, bytes_of({1, 3, 'b', 'u', 's'}))},
      {"text longer than the payload", frame_with(4, bytes_of({1, 9, 'a', 'b'}))},
      {"invalid UTF-8 in the first text", frame_with(5, bytes_of({1, 2, 0xC3, 0x28, 0}))},
      {"invalid UTF-8 in the second text",
       frame_with(5, bytes_of({1, 0, 2, 0xED, 0xA0}))},  // a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_log_frame_v1(c.frame)) << c.what;
  }
  // The largest payload length allowed is 246.
  Bytes padded_text = payload_of(2, "", std::string(243, 'y'));
  ASSERT_EQ(padded_text.size(), 247u);
  EXPECT_FALSE(parse_log_frame_v1(frame_with(247, padded_text)));
  Bytes just_fits = payload_of(2, "", std::string(242, 'y'));  // 1 + 1 + 2 (varint 242) + 242
  ASSERT_EQ(just_fits.size(), 246u);
  EXPECT_TRUE(parse_log_frame_v1(frame_with(246, just_fits)));
}

TEST(LogFrameV1, EveryTruncationOfAGoodFrameIsRefused) {
  const Bytes frame = sim::log_frame_v1(77, 1, "motor", "joint 3 limit reached");
  for (std::size_t n = 0; n < frame.size(); ++n) {
    EXPECT_FALSE(parse_log_frame_v1(std::span(frame).first(n))) << n;
  }
  EXPECT_TRUE(parse_log_frame_v1(frame));
}

TEST(DeferredLogFrame, ChecksTheDataLengthAndIgnoresTrailingBytes) {
  const Bytes ok = bytes_of({8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0xAA, 0xBB, 0xCC});
  auto parsed = parse_deferred_log_frame(ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->timestamp, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), bytes_of({0xAA, 0xBB, 0xCC}));

  Bytes trailing = ok;
  trailing.push_back(0xDD);
  parsed = parse_deferred_log_frame(trailing);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data.size(), 3u);

  auto empty = parse_deferred_log_frame(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());

  EXPECT_FALSE(parse_deferred_log_frame(Bytes(9, 0)));
  EXPECT_FALSE(parse_deferred_log_frame(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 2, 3})));
  EXPECT_FALSE(parse_deferred_log_frame(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1})));
}

TEST(DeferredLogFrame, MalformedFramesAreShownByTheirFirst32Bytes) {
  EXPECT_EQ(leading_bytes_text({}), "[]");
  EXPECT_EQ(leading_bytes_text(bytes_of({1, 2, 3})), "[1, 2, 3]");
  Bytes many;
  for (int i = 0; i < 40; ++i) many.push_back(static_cast<std::uint8_t>(200 + i % 50));
  const std::string text = leading_bytes_text(many);
  EXPECT_TRUE(text.starts_with("[200, 201, "));
  EXPECT_TRUE(text.ends_with(", 231]")) << text;  // the 32nd byte
}

TEST(DeviceLogFiles, NamedByTheModeAndTheLocalDate) {
  // 2026-12-21T23:30:00Z
  const auto late_evening =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'797'895'800));
  struct Case {
    const char* tz;
    DeviceLogMode mode;
    const char* name;
  };
  for (const Case& c : {Case{"UTC0", DeviceLogMode::Version1, "device_text_2026-12-21.bin"},
                        Case{"UTC0", DeviceLogMode::Deferred, "device_2026-12-21.bin"},
                        Case{"EAST-2", DeviceLogMode::Version1, "device_text_2026-12-22.bin"},
                        Case{"WEST10", DeviceLogMode::Deferred, "device_2026-12-21.bin"}}) {
    SCOPED_TRACE(c.tz);
    test::ScopedEnv tz({{"TZ", std::string(c.tz)}});
    ::tzset();
    EXPECT_EQ(device_log_file_for("/logs", c.mode, late_evening),
              std::filesystem::path("/logs") / c.name);
  }
  ::tzset();
}

TEST(DeviceLogTypeCode, FirstFourWholeCharactersOfTheIdentity) {
  struct Case {
    std::string identity;
    std::string code;
  };
  for (const Case& c :
       std::vector<Case>{{"GBRD24A0001", "GBRD"},
                         {"GBRD", "GBRD"},
                         {"GBR", "UNKN"},
                         {"", "UNKN"},
                         {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F-7", "\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F"},
                         {"AB\xC3", "UNKN"},  // a cut character
                         {"A\xFF"
                          "BCD",
                          "UNKN"}}) {  // not UTF-8
    EXPECT_EQ(device_type_code(c.identity), c.code) << c.identity;
  }
}

}  // namespace
}  // namespace ovix::sdk
