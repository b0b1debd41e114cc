#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json/value.hpp"

namespace ovix::base::json {
namespace {

TEST(JsonValue, ObjectKeysOrderedByBytes) {
  Object o;
  o.insert("timestamp_ms", 1712);
  o.insert("data", Value::array({72, 105}));
  o.insert("Z", true);
  o.insert("\xc3\xa9", 1);  // a non-ASCII key sorts after every ASCII one
  o.insert("a", nullptr);
  EXPECT_EQ(to_compact(Value(o)),
            "{\"Z\":true,\"a\":null,\"data\":[72,105],\"timestamp_ms\":1712,\"\xc3\xa9\":1}");
}

TEST(JsonValue, InsertReplacesAndFromMembersKeepsLast) {
  Object o;
  o.insert("b", 1);
  o.insert("a", 2);
  o.insert("b", 3);
  EXPECT_EQ(to_compact(Value(o)), "{\"a\":2,\"b\":3}");
  Object m = Object::from_members({{"z", 1}, {"y", 2}, {"z", 3}});
  EXPECT_EQ(to_compact(Value(m)), "{\"y\":2,\"z\":3}");
  EXPECT_TRUE(m.erase("y"));
  EXPECT_FALSE(m.erase("y"));
  ASSERT_NE(m.find("z"), nullptr);
  EXPECT_EQ(m.find("z")->as_number().text(), "3");
}

TEST(JsonValue, NumbersKeepTheirText) {
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_compact(Value(std::uint8_t{255})), "255");
  EXPECT_EQ(to_compact(Value(0.0)), "0.0");
  EXPECT_EQ(to_compact(Value(0.1f)), "0.1");
  EXPECT_EQ(to_compact(Value(std::nanf(""))), "null");
  EXPECT_EQ(to_compact(Value(*Number::parse("1.50e+3"))), "1.50e+3");
  EXPECT_FALSE(Number::parse("01").has_value());
  EXPECT_FALSE(Number::parse("1.").has_value());
  EXPECT_FALSE(Number::parse("-").has_value());
  EXPECT_FALSE(Number::parse("1e").has_value());
  EXPECT_FALSE(Number::parse("+1").has_value());
  EXPECT_EQ(Number::parse("-0")->form(), Number::Form::Float);
  EXPECT_EQ(Number::parse("-1")->form(), Number::Form::Negative);
  EXPECT_EQ(Number::parse("18446744073709551616")->form(), Number::Form::Float);
  EXPECT_EQ(Number::parse("1e400")->as_f64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Number::parse("-1e-400")->as_f64(), 0.0);
  EXPECT_EQ(Number::parse("18446744073709551616")->as_u64(), std::nullopt);
  EXPECT_EQ(Number::parse("-9223372036854775808")->as_i64(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(JsonValue, FloatReadRoundsOnceFromText) {
  // 1.00000005960464477539062500001 lies just above the midpoint between 1 and the next float;
  // rounding through double first would land on the midpoint and round to 1.
  EXPECT_EQ(Number::parse("1.00000005960464477539062500001")->as_f32(), 1.0000001192092896f);
  EXPECT_EQ(Number::parse("3.5e38")->as_f32(), std::numeric_limits<float>::infinity());
}

TEST(JsonWrite, Escapes) {
  std::string out;
  append_string(out, std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/\xe2\x9c\x94", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xe2\x9c\x94\"");
  out.clear();
  append_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWrite, PrettyLayout) {
  Value v = Value::object({{"name", "x"},
                           {"empty_list", Value(Array{})},
                           {"empty_obj", Value(Object{})},
                           {"list", Value::array({1, Value::object({{"k", 2.5}})})}});
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": 2.5\n"
            "    }\n"
            "  ],\n"
            "  \"name\": \"x\"\n"
            "}");
  EXPECT_EQ(to_compact(v), "{\"empty_list\":[],\"empty_obj\":{},\"list\":[1,{\"k\":2.5}],\"name\":\"x\"}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value("s")), "\"s\"");
}

TEST(JsonWrite, StreamingWriterKeepsCallOrder) {
  std::string out;
  Writer w(out, Style::Pretty);
  w.begin_object();
  w.key("seq");
  w.integer(std::uint32_t{7});
  w.key("frame_id");
  w.string("base");
  w.key("v");
  w.begin_array();
  w.number(1.0f);
  w.number(-0.0);
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.end_array();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"seq\": 7,\n  \"frame_id\": \"base\",\n  \"v\": [\n    1.0,\n    -0.0,\n"
            "    null\n  ]\n}");
}

}  // namespace
}  // namespace ovix::base::json
