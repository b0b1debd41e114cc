/*
 * Checks the TOML conversions in both directions on real message types, mostly by comparing the
 * complete refusal text, so a change of wording, key path or line feed shows up. Most refusal
 * checks parse a small document, decode the value under `v` and compare the outcome with "ok" or
 * the expected message. Other tests look at the nodes that encoding produces, at headers the
 * reader must reject by throwing, and at the message for a type without le_bytes support.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/codec/le_bytes.hpp"
#include "core/codec/toml.hpp"
#include "core/schema/types.hpp"

namespace ovix::core::codec {
namespace {

toml::table parse(std::string_view text) { return toml::parse(text); }

// The document must contain `key`, since the result of `get` is dereferenced unchecked. Decoding
// starts at the value below it, so `v` itself does not appear in an expected path.
template <class T>
std::string refusal(std::string_view text, std::string_view key = "v") {
  toml::table t = parse(text);
  auto r = from_toml_value<T>(*t.get(key));
  if (r) return "ok";
  return r.error().text();
}

TEST(TomlCodec, RecordTableKeysSortedAndRoundTrip) {
  FrameHeader h{7, 1712, "base"};
  auto t = to_toml_table(h);
  ASSERT_TRUE(t);
  std::string keys;
  for (const auto& [k, v] : *t) keys += std::string(k.str()) + ";";
  // The header is initialised as seq, timestamp_us, frame_id, yet the keys come out in byte order,
  // because the table sorts them whatever order they were inserted in.
  EXPECT_EQ(keys, "frame_id;seq;timestamp_us;");
  auto back = from_toml_value<FrameHeader>(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 7u);
  EXPECT_EQ(back->timestamp_us, 1712u);
  EXPECT_EQ(back->frame_id, "base");
}

// A hardware version stored as an SDK-side parameter: exactly major, minor and patch, in
// that order, as integers.
TEST(TomlCodec, HardwareVersionIsATableOfItsThreeNumbers) {
  auto t = to_toml_table(HwVersion{1, 2, 3});
  ASSERT_TRUE(t);
  std::string written;
  for (const auto& [k, v] : *t) {
    // Must stop the test on failure, because `as_integer` below gives null for a node of another
    // type.
    ASSERT_TRUE(v.is_integer()) << k.str();
    written += std::string(k.str()) + "=" + std::to_string(v.as_integer()->get()) + ";";
  }
  // The table sorts its keys, and the byte order of these three names happens to be the order of a
  // version number too.
  EXPECT_EQ(written, "major=1;minor=2;patch=3;");
  auto back = from_toml_value<HwVersion>(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->major, 1);
  EXPECT_EQ(back->minor, 2);
  EXPECT_EQ(back->patch, 3);
}

TEST(TomlCodec, RangeRules) {
  // The largest i64, 9223372036854775807, still fits a TOML integer; one more fits the u64 field
  // but has no TOML form.
  FrameHeader h{1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), ""};
  EXPECT_TRUE(to_toml_table(h));
  h.timestamp_us += 1;
  auto r = to_toml_table(h);
  ASSERT_FALSE(r);
  // No "in" line follows, because encoding, unlike decoding, adds no key to the error.
  EXPECT_EQ(r.error().text(), "u64 value was too large\n");

  // The minus sets the sign bit of the NaN, which encoding must clear, while the infinity has to
  // keep its sign.
  Quaternion<float> q{-std::numeric_limits<float>::quiet_NaN(),
                      -std::numeric_limits<float>::infinity(), 0.1f, 1.0f};
  auto qt = to_toml_table(q);
  ASSERT_TRUE(qt);
  const double x = qt->get("x")->as_floating_point()->get();
  EXPECT_TRUE(std::isnan(x));
  EXPECT_FALSE(std::signbit(x));
  EXPECT_EQ(qt->get("y")->as_floating_point()->get(), -std::numeric_limits<double>::infinity());
  // Compared with the widened 0.1f, not with 0.1: a float holds about 0.100000001, and widening to
  // double keeps that value exactly.
  EXPECT_EQ(qt->get("z")->as_floating_point()->get(), static_cast<double>(0.1f));
}

TEST(TomlCodec, Refusals) {
  // All three fields are missing; the one reported is the first in the record's field order, not
  // the first by name.
  EXPECT_EQ(refusal<FrameHeader>("v = {}"), "missing field `seq`\n");
  EXPECT_EQ(refusal<FrameHeader>("v = { seq = -1, timestamp_us = 1, frame_id = '' }"),
            "invalid value: integer `-1`, expected u32\nin `seq`\n");
  EXPECT_EQ(refusal<FrameHeader>("v = { seq = 1.0, timestamp_us = 1, frame_id = '' }"),
            "invalid type: floating point `1.0`, expected u32\nin `seq`\n");
  // `Seq` is an unknown key, as names match by case, so its string value is passed over and the
  // fault in `frame_id` is what gets reported.
  EXPECT_EQ(refusal<FrameHeader>("v = { seq = 1, timestamp_us = 1, frame_id = 2, Seq = 'x' }"),
            "invalid type: integer `2`, expected a string\nin `frame_id`\n");
  // The two elements fill seq and timestamp_us; position 2 has neither an element nor a default,
  // hence length 2.
  EXPECT_EQ(refusal<FrameHeader>("v = [1, 2]"),
            "invalid length 2, expected struct FrameHeader with 3 elements\n");
  EXPECT_EQ(refusal<FrameHeader>("v = [1, 2, 'a', 4]"),
            "invalid length 4, expected fewer elements in array\n");
  EXPECT_EQ(refusal<FrameHeader>("v = true"),
            "invalid type: boolean `true`, expected struct FrameHeader\n");
  EXPECT_EQ(refusal<FrameHeader>("v = 2.0"),
            "invalid type: floating point `2.0`, expected struct FrameHeader\n");
  // Covers the date-time text as well: half a second is written ".5" with its trailing zeros
  // trimmed, and the offset as "-07:00".
  EXPECT_EQ(refusal<FrameHeader>("v = 1979-05-27T07:32:00.5-07:00"),
            "invalid type: string \"1979-05-27T07:32:00.5-07:00\", expected struct FrameHeader\n");
  EXPECT_EQ(refusal<FrameHeader>("v = 07:32:00"),
            "invalid type: string \"07:32:00\", expected struct FrameHeader\n");
  // The path holds table keys alone, so a fault within an array names the array's key and no
  // index.
  EXPECT_EQ(refusal<Pose>("v = { position = [1, 2], orientation = [0, 0, 0, 1] }"),
            "invalid length 2, expected an array of length 3\nin `position`\n");
  EXPECT_EQ(refusal<Pose>("v = { position = {}, orientation = [0, 0, 0, 1] }"),
            "invalid type: map, expected an array of length 3\nin `position`\n");
  // The nested record raises the error with an empty path, and the enclosing one adds
  // `orientation` as it passes through.
  EXPECT_EQ(refusal<Pose>("v = { position = [1, 2, 3], orientation = { x = 0, y = 0, z = 0 } }"),
            "missing field `w`\nin `orientation`\n");
  EXPECT_EQ(refusal<Quaternion<double>>("v = [0, 0, 1]"),
            "invalid length 3, expected struct Quaternion with 4 elements\n");
  EXPECT_EQ(refusal<Quaternion<double>>("v = false"),
            "invalid type: boolean `false`, expected struct Quaternion\n");
  EXPECT_EQ(refusal<std::vector<double>>("v = [1, 'x']"),
            "invalid type: string \"x\", expected f64\n");
  EXPECT_EQ(refusal<std::vector<double>>("v = {}"), "invalid type: map, expected a sequence\n");
  EXPECT_EQ(refusal<std::vector<double>>("v = 3"),
            "invalid type: integer `3`, expected a sequence\n");
  EXPECT_EQ(refusal<std::int8_t>("v = 128"), "invalid value: integer `128`, expected i8\n");
  // A float is refused for an integer type even when its value is whole.
  EXPECT_EQ(refusal<std::int64_t>("v = 3.0"), "invalid type: floating point `3.0`, expected i64\n");
  EXPECT_EQ(refusal<double>("v = true"), "invalid type: boolean `true`, expected f64\n");
  // From here on, values that look doubtful but are accepted: NaN as a double, a number beyond
  // float's range, and a date read as a string.
  EXPECT_EQ(refusal<double>("v = nan"), "ok");
  EXPECT_EQ(refusal<float>("v = 1e300"), "ok");
  EXPECT_EQ(refusal<std::string>("v = 1979-05-27"), "ok");
}

TEST(TomlCodec, SequencesAndDatetimeText) {
  auto t = parse("a = [1, 2.5]\nb = 1979-05-27T07:32:00Z\nc = []");
  // An integer element is accepted where a double is wanted, so a list may mix 1 and 2.5.
  EXPECT_EQ(from_toml_value<std::vector<double>>(*t.get("a")).value(),
            (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(from_toml_value<std::string>(*t.get("b")).value(), "1979-05-27T07:32:00Z");
  EXPECT_TRUE(from_toml_value<std::vector<std::int16_t>>(*t.get("c")).value().empty());
  auto f = from_toml_value<float>(*parse("v = 1e300").get("v"));
  // 1e300 is far above the largest float, about 3.4e38, and becomes an infinity instead of a
  // refusal.
  EXPECT_EQ(*f, std::numeric_limits<float>::infinity());
  auto arr = to_toml_value(std::vector<double>{1.5, -std::nan("")});
  ASSERT_TRUE(arr);
  const auto* a = (*arr)->as_array();
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(std::signbit((*a)[1].as_floating_point()->get()));
}

TEST(TomlCodec, DeviceLogModelRecord) {
  // Each row pairs a document with the entire text `refusal` must return. The rows go through the
  // table form, then the positional form, then values that are neither, where floats are written
  // out in plain digits without an exponent.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"v = {}", "missing field `timestamp_ms`\n"},
      {"v = { timestamp_ms = 5 }", "missing field `data`\n"},
      {"v = { timestamp_ms = 5, data = [1, 2], note = 'x' }", "ok"},
      {"v = { timestamp_ms = 5, data = [1, 300] }",
       "invalid value: integer `300`, expected u8\nin `data`\n"},
      {"v = { timestamp_ms = 5, data = {} }",
       "invalid type: map, expected a sequence\nin `data`\n"},
      {"v = { timestamp_ms = -1, data = [] }",
       "invalid value: integer `-1`, expected u64\nin `timestamp_ms`\n"},
      // With two bad keys the one that sorts first is reported.
      {"v = { timestamp_ms = 'x', data = 'y' }",
       "invalid type: string \"y\", expected a sequence\nin `data`\n"},
      {"v = { timestamp_ms = 5, Data = [1] }", "missing field `data`\n"},
      {"v = [5, [1, 2]]", "ok"},
      {"v = [5]", "invalid length 1, expected struct DeviceLog with 2 elements\n"},
      {"v = []", "invalid length 0, expected struct DeviceLog with 2 elements\n"},
      {"v = [5, [1], 7]", "invalid length 3, expected fewer elements in array\n"},
      {"v = true", "invalid type: boolean `true`, expected struct DeviceLog\n"},
      {"v = 2.0", "invalid type: floating point `2.0`, expected struct DeviceLog\n"},
      {"v = -3", "invalid type: integer `-3`, expected struct DeviceLog\n"},
      {"v = nan", "invalid type: floating point `NaN`, expected struct DeviceLog\n"},
      {"v = -inf", "invalid type: floating point `-inf`, expected struct DeviceLog\n"},
      {"v = 1e20",
       "invalid type: floating point `100000000000000000000.0`, expected struct "
       "DeviceLog\n"},
      {"v = 1.5e-7", "invalid type: floating point `0.00000015`, expected struct DeviceLog\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<DeviceLog>(c.text), c.expected) << c.text;
  // "ok" says nothing about the decoded fields, so one accepted positional document is decoded
  // again to check its values.
  auto log = from_toml_value<DeviceLog>(*parse("v = [5, [1, 2]]").get("v"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->timestamp_ms, 5u);
  EXPECT_EQ(log->data, (std::vector<std::uint8_t>{1, 2}));
}

TEST(TomlCodec, EncodingWorkedExamples) {
  BacklashStatus status{};
  // The largest value a TOML integer can hold; the next one up, set below, must be refused
  // although the field can store it.
  status.generation = 9223372036854775807u;
  EXPECT_TRUE(to_toml_table(status));
  status.generation = 9223372036854775808u;
  EXPECT_EQ(to_toml_table(status).error().text(), "u64 value was too large\n");

  JointEntry joint{};
  joint.torque = -std::numeric_limits<float>::quiet_NaN();
  joint.target_pos = -std::numeric_limits<float>::infinity();
  auto jt = to_toml_table(joint);
  ASSERT_TRUE(jt);
  const double torque = jt->get("torque")->as_floating_point()->get();
  EXPECT_TRUE(std::isnan(torque));
  EXPECT_FALSE(std::signbit(torque));
  EXPECT_EQ(jt->get("target_pos")->as_floating_point()->get(),
            -std::numeric_limits<double>::infinity());
  std::string keys;
  for (const auto& [k, v] : *jt) keys += std::string(k.str()) + ";";
  // Sorted by name, and every field is present even though most were left at zero.
  EXPECT_EQ(keys, "actual_pos;actual_vel;bcast_seq;nid;status;target_pos;target_vel;torque;");

  auto vofa = to_toml_table(VofaEntry20{});
  ASSERT_TRUE(vofa);
  // A fixed array is written at full length, so the reader gets 20 elements even from a
  // value-initialised entry.
  EXPECT_EQ(vofa->get("ch")->as_array()->size(), 20u);

  auto chunk = to_toml_table(JointCalibChunk{});
  ASSERT_TRUE(chunk);
  // An empty list keeps its key with an empty array, unlike an empty optional, which drops the
  // key. The empty frame name below is likewise written as an empty string.
  EXPECT_TRUE(chunk->get("payload")->as_array()->empty());
  auto header = to_toml_table(FrameHeader{});
  ASSERT_TRUE(header);
  EXPECT_EQ(header->get("frame_id")->as_string()->get(), "");

  auto shorts = to_toml_value(std::vector<std::int16_t>{-2, 7});
  ASSERT_TRUE(shorts);
  const auto* a = (*shorts)->as_array();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)[0].as_integer()->get(), -2);
  EXPECT_EQ((*a)[1].as_integer()->get(), 7);
}

TEST(TomlCodec, PrimitiveEdges) {
  // Both ends of the i8 range are accepted; 128, one past the top, is refused in the Refusals
  // test.
  EXPECT_EQ(refusal<std::int8_t>("v = 127"), "ok");
  EXPECT_EQ(refusal<std::int8_t>("v = -128"), "ok");
  EXPECT_EQ(refusal<std::int8_t>("v = 1.0"), "invalid type: floating point `1.0`, expected i8\n");
  EXPECT_EQ(refusal<std::int64_t>("v = 9223372036854775807"), "ok");
  // The largest u64 that a TOML document can express, since its integers are signed 64-bit.
  EXPECT_EQ(refusal<std::uint64_t>("v = 9223372036854775807"), "ok");
  EXPECT_EQ(refusal<std::uint64_t>("v = -1"), "invalid value: integer `-1`, expected u64\n");
  // A date decodes as a string but not as a number, and the message shows it in its string form.
  EXPECT_EQ(refusal<double>("v = 1979-05-27"),
            "invalid type: string \"1979-05-27\", expected f64\n");
  EXPECT_EQ(refusal<double>("v = 'fast'"), "invalid type: string \"fast\", expected f64\n");
  // Integers do not stand in for booleans, not even 0 or 1.
  EXPECT_EQ(refusal<bool>("v = 1"), "invalid type: integer `1`, expected a boolean\n");
  EXPECT_EQ(refusal<std::string>("v = [1]"), "invalid type: sequence, expected a string\n");
  EXPECT_EQ(refusal<std::vector<double>>("v = 1979-05-27"),
            "invalid type: string \"1979-05-27\", expected a sequence\n");
  // f32 keeps the sign of a NaN and becomes an infinity beyond its range.
  // (toml++ reads the text "-nan" without its sign, so the value is built directly.)
  auto f = from_toml_value<float>(toml::value<double>(-std::numeric_limits<double>::quiet_NaN()));
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isnan(*f));
  // Decoding keeps the sign of the NaN, in contrast to encoding, which clears it.
  EXPECT_TRUE(std::signbit(*f));
  EXPECT_EQ(from_toml_value<float>(*parse("v = -1e300").get("v")).value(),
            -std::numeric_limits<float>::infinity());
  // 16777217 is 2^24 + 1, which a float cannot represent; it lies midway between two floats and
  // rounds to the even one, 16777216.
  EXPECT_EQ(from_toml_value<float>(*parse("v = 16777217").get("v")).value(), 16777216.0f);
}

// Documents that reach the reader's internal checks (a debug build of the reader used to abort
// on them): each is refused as a parse error, and its well-formed neighbours still parse.
TEST(TomlReader, HeadersTheKeyReaderRulesOutAreParseErrors) {
  const char* const malformed[] = {
      "[[[", "[[[a]]]", "[[ [", "[[\t[",          "[.",      "[ . ]", "[[.]]",
      "[=",  "[[=",     "[#",   "a = 1\n[[[b]]]", "[a]\n[[["};
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)toml::parse(text), toml::parse_error);
  }
  // Close look-alikes of the malformed texts: spaces inside the brackets, a bracket within a
  // quoted key, and a nested array as a value are all legal, so rejecting brackets too eagerly
  // would fail here.
  const char* const wellformed[] = {"[a]", "[[a]]", "[ a ]", "[[ a ]]", "[\"[\"]", "a = [[1]]"};
  for (const char* text : wellformed) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW((void)toml::parse(text));
  }
}

TEST(LeBytes, RefusalNamesTheFullTypePath) {
  // Takes the type alone and no value: the message is derived from the type, and it is compared
  // whole, path included.
  EXPECT_EQ(le_bytes_unsupported<FrameHeader>(),
            "ovix_core::schemas::generated::frame_header::FrameHeader does not support le_bytes "
            "serialization");
}

}  // namespace
}  // namespace ovix::core::codec
