#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/codec/le_bytes.hpp"
#include "core/codec/toml.hpp"
#include "core/schema/types.hpp"

namespace ovix::core::codec {
namespace {

toml::table parse(std::string_view text) { return toml::parse(text); }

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
  EXPECT_EQ(keys, "frame_id;seq;timestamp_us;");
  auto back = from_toml_value<FrameHeader>(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 7u);
  EXPECT_EQ(back->timestamp_us, 1712u);
  EXPECT_EQ(back->frame_id, "base");
}

TEST(TomlCodec, RangeRules) {
  FrameHeader h{1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), ""};
  EXPECT_TRUE(to_toml_table(h));
  h.timestamp_us += 1;
  auto r = to_toml_table(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "u64 value was too large\n");

  Quaternion<float> q{-std::numeric_limits<float>::quiet_NaN(),
                      -std::numeric_limits<float>::infinity(), 0.1f, 1.0f};
  auto qt = to_toml_table(q);
  ASSERT_TRUE(qt);
  const double x = qt->get("x")->as_floating_point()->get();
  EXPECT_TRUE(std::isnan(x));
  EXPECT_FALSE(std::signbit(x));
  EXPECT_EQ(qt->get("y")->as_floating_point()->get(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(qt->get("z")->as_floating_point()->get(), static_cast<double>(0.1f));
}

TEST(TomlCodec, Refusals) {
  EXPECT_EQ(refusal<FrameHeader>("v = {}"), "missing field `seq`\n");
  EXPECT_EQ(refusal<FrameHeader>("v = { seq = -1, timestamp_us = 1, frame_id = '' }"),
            "invalid value: integer `-1`, expected u32\nin `seq`\n");
  EXPECT_EQ(refusal<FrameHeader>("v = { seq = 1.0, timestamp_us = 1, frame_id = '' }"),
            "invalid type: floating point `1.0`, expected u32\nin `seq`\n");
  EXPECT_EQ(refusal<FrameHeader>("v = { seq = 1, timestamp_us = 1, frame_id = 2, Seq = 'x' }"),
            "invalid type: integer `2`, expected a string\nin `frame_id`\n");
  EXPECT_EQ(refusal<FrameHeader>("v = [1, 2]"),
            "invalid length 2, expected struct FrameHeader with 3 elements\n");
  EXPECT_EQ(refusal<FrameHeader>("v = [1, 2, 'a', 4]"),
            "invalid length 4, expected fewer elements in array\n");
  EXPECT_EQ(refusal<FrameHeader>("v = true"),
            "invalid type: boolean `true`, expected struct FrameHeader\n");
  EXPECT_EQ(refusal<FrameHeader>("v = 2.0"),
            "invalid type: floating point `2.0`, expected struct FrameHeader\n");
  EXPECT_EQ(refusal<FrameHeader>("v = 1979-05-27T07:32:00.5-07:00"),
            "invalid type: string \"1979-05-27T07:32:00.5-07:00\", expected struct FrameHeader\n");
  EXPECT_EQ(refusal<FrameHeader>("v = 07:32:00"),
            "invalid type: string \"07:32:00\", expected struct FrameHeader\n");
  EXPECT_EQ(refusal<Pose>("v = { position = [1, 2], orientation = [0, 0, 0, 1] }"),
            "invalid length 2, expected an array of length 3\nin `position`\n");
  EXPECT_EQ(refusal<Pose>("v = { position = {}, orientation = [0, 0, 0, 1] }"),
            "invalid type: map, expected an array of length 3\nin `position`\n");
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
  EXPECT_EQ(refusal<std::int64_t>("v = 3.0"),
            "invalid type: floating point `3.0`, expected i64\n");
  EXPECT_EQ(refusal<double>("v = true"), "invalid type: boolean `true`, expected f64\n");
  EXPECT_EQ(refusal<double>("v = nan"), "ok");
  EXPECT_EQ(refusal<float>("v = 1e300"), "ok");
  EXPECT_EQ(refusal<std::string>("v = 1979-05-27"), "ok");
}

TEST(TomlCodec, SequencesAndDatetimeText) {
  auto t = parse("a = [1, 2.5]\nb = 1979-05-27T07:32:00Z\nc = []");
  EXPECT_EQ(from_toml_value<std::vector<double>>(*t.get("a")).value(),
            (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(from_toml_value<std::string>(*t.get("b")).value(), "1979-05-27T07:32:00Z");
  EXPECT_TRUE(from_toml_value<std::vector<std::int16_t>>(*t.get("c")).value().empty());
  auto f = from_toml_value<float>(*parse("v = 1e300").get("v"));
  EXPECT_EQ(*f, std::numeric_limits<float>::infinity());
  auto arr = to_toml_value(std::vector<double>{1.5, -std::nan("")});
  ASSERT_TRUE(arr);
  const auto* a = (*arr)->as_array();
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(std::signbit((*a)[1].as_floating_point()->get()));
}

TEST(LeBytes, RefusalNamesTheFullTypePath) {
  EXPECT_EQ(le_bytes_unsupported<FrameHeader>(),
            "ovix_core::schemas::generated::frame_header::FrameHeader does not support le_bytes "
            "serialization");
}

}  // namespace
}  // namespace ovix::core::codec
