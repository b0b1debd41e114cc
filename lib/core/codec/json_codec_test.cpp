// Worked examples of the JSON codecs: key orders, error texts with positions, nesting limits,
// fixed arrays, value decoding and float rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"
#include "core/schema/types.hpp"

namespace ovix::core::codec {
namespace {

using base::json::Style;
using base::json::Value;

// --- worked examples ------------------------------------------------------------------------

TEST(JsonCodec, FrameHeaderSortedThroughValueDeclaredWhenWrittenDirectly) {
  FrameHeader h{7, 1712, "base"};
  // The value tree holds its members sorted by key, so frame_id comes out ahead of seq although it
  // is declared last.
  EXPECT_EQ(base::json::to_compact(to_json_value(h)),
            "{\"frame_id\":\"base\",\"seq\":7,\"timestamp_us\":1712}");
  // The direct writer walks the field list instead of building a tree, which keeps the declared
  // order: seq, timestamp_us, frame_id.
  EXPECT_EQ(to_json_text(h), "{\"seq\":7,\"timestamp_us\":1712,\"frame_id\":\"base\"}");
  EXPECT_EQ(to_json_text(h, Style::Pretty),
            "{\n  \"seq\": 7,\n  \"timestamp_us\": 1712,\n  \"frame_id\": \"base\"\n}");
}

TEST(JsonCodec, QuaternionThroughValueIsWrittenWxyz) {
  // The initializer order is x, y, z, w, so 1.0f is w. Sorting puts w first, and the negative zero
  // in z must keep its sign in the text.
  Quaternion<float> q{0.1f, 0.0f, -0.0f, 1.0f};
  EXPECT_EQ(base::json::to_compact(to_json_value(q)), "{\"w\":1.0,\"x\":0.1,\"y\":0.0,\"z\":-0.0}");
  // JSON has no number for NaN or infinity, so both become null. Written directly, w goes back to
  // the last place.
  Quaternion<float> nan_q{std::nanf(""), std::numeric_limits<float>::infinity(), 0, 0};
  EXPECT_EQ(to_json_text(nan_q), "{\"x\":null,\"y\":null,\"z\":0.0,\"w\":0.0}");
}

// The number texts at the layout boundaries, through the value builder, the streaming text
// writer and a typed record (Vector3 holds f32, Vector3F64 f64): every path gives one text.
template <class F, class Record>
void expect_number_text(F value, const std::string& text, const std::string& record_text,
                        const Record& record) {
  // The same number goes through the tree, a bare writer and both record forms. The record's
  // fields must already be in alphabetical order, since one record_text serves the declared and
  // the sorted output alike.
  EXPECT_EQ(base::json::to_compact(Value(value)), text);
  std::string streamed;
  // The temporary Writer appends to `streamed` and is gone at the end of this statement, before
  // the text is compared.
  base::json::Writer(streamed).number(value);
  EXPECT_EQ(streamed, text);
  EXPECT_EQ(to_json_text(record), record_text);
  EXPECT_EQ(base::json::to_compact(to_json_value(record)), record_text);
}

TEST(JsonCodec, NumberTextsAtTheBoundariesOfBothWidths) {
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // For f32, plain digits run from 1e-6 up to 1e12, and 1e-7 and 1e13 take an exponent. A whole
  // number in plain form gets ".0", and a positive exponent its plus sign.
  const std::pair<float, std::string> f32_cases[] = {
      {1e-7f, "1e-7"},  {1e-6f, "0.000001"},     {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"}, {1.5e13f, "1.5e+13"},    {-0.0f, "-0.0"},
      {0.1f, "0.1"},    {std::nanf(""), "null"}, {kInfF, "null"},
      {-kInfF, "null"},
  };
  for (const auto& [value, text] : f32_cases) {
    SCOPED_TRACE(text);
    // The value stands first in this record and in the middle of the f64 one below, so its text is
    // also checked next to commas and neighbouring members.
    expect_number_text(value, text, "{\"x\":" + text + ",\"y\":1.0,\"z\":0.0}",
                       Vector3{value, 1.0f, 0.0f});
  }
  // The f64 limits differ from those of f32: 1e-6 already takes an exponent while 1e-5 is plain,
  // and at the upper end 1e15 is plain and 1e16 is not.
  const std::pair<double, std::string> f64_cases[] = {
      {1e-7, "1e-7"},  {1e-6, "1e-6"},      {1e-5, "0.00001"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"}, {2.5e20, "2.5e+20"}, {-0.0, "-0.0"},    {std::nan(""), "null"},
      {kInf, "null"},  {-kInf, "null"},
  };
  for (const auto& [value, text] : f64_cases) {
    SCOPED_TRACE(text);
    expect_number_text(value, text, "{\"x\":0.5,\"y\":" + text + ",\"z\":2.0}",
                       Vector3F64{0.5, value, 2.0});
  }
}

TEST(JsonCodec, TextErrorsOfRecords) {
  // Columns count from 1 and point at the last character read. In {"seq":1,"seq":2} the second key
  // closes at column 14, and the duplicate is reported there before its colon is looked at, so the
  // text cut off after that key gives the same error. A missing field is reported at the closing
  // brace, as in {"seq":1} at column 9. Unknown members are still checked for syntax: 256 fits a
  // u32, so the row with "x":tru fails at its brace, column 50.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"[1,2]", "invalid length 2, expected struct FrameHeader with 3 elements at line 1 column 5"},
      {"[1,2,\"a\",9]", "trailing characters at line 1 column 10"},
      {"[1,2,\"a\",]", "trailing comma at line 1 column 10"},
      {"[1,2,\"a\"", "EOF while parsing a list at line 1 column 8"},
      {"[]", "invalid length 0, expected struct FrameHeader with 3 elements at line 1 column 2"},
      {"{\"seq\":1,\"seq\":2}", "duplicate field `seq` at line 1 column 14"},
      {"{\"seq\":1,\"seq\"", "duplicate field `seq` at line 1 column 14"},
      {"{\"seq\":1}", "missing field `timestamp_us` at line 1 column 9"},
      {"{\"Seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}",
       "missing field `seq` at line 1 column 40"},
      {"{\"seq\":256,\"timestamp_us\":2,\"frame_id\":\"\",\"x\":tru}",
       "expected ident at line 1 column 50"},
      {"{\"seq\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {"{\"seq\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"{\"seq\":null}", "invalid type: null, expected u32 at line 1 column 11"},
      {"{\"frame_id\":5}", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"\"x\"", "invalid type: string \"x\", expected struct FrameHeader at line 1 column 3"},
      {"null", "invalid type: null, expected struct FrameHeader at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct FrameHeader at line 1 column 1"},
      {"1.5", "invalid type: number, expected struct FrameHeader at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"seq\" 1}", "expected `:` at line 1 column 8"},
      {"{\"seq\":1 \"x\":1}", "expected `,` or `}` at line 1 column 10"},
      {"{\"seq\":1,}", "trailing comma at line 1 column 10"},
      {"{seq:1}", "key must be a string at line 1 column 2"},
      {"{\"seq\":1", "EOF while parsing an object at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<FrameHeader>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
  auto ok = from_json_text<FrameHeader>(
      "{\"s\\u0065q\":1,\"x\":{\"y\":[[[]]]},\"x\":2,\"frame_id\":\"f\",\"timestamp_us\":3}");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->seq, 1u);
  EXPECT_EQ(ok->timestamp_us, 3u);
  EXPECT_EQ(ok->frame_id, "f");
}

// Each member is first compared with the field expected next, against the text itself: keys
// that begin like it, extend it, spell it through an escape or end before it are told apart
// from it, a field met again is a duplicate, and the fields are the same whichever way their
// keys were read.
TEST(JsonCodec, KeysNearTheExpectedFieldNameAreToldApartFromIt) {
  struct Row {
    std::string text;
    std::string expected;  // the header's fields, or the error
  };
  const Row rows[] = {
      {R"({"seq":1,"timestamp_us":2,"frame_id":"f"})", "1 2 f"},
      {R"({"se":7,"seq":1,"timestamp_us":2,"frame_id":"f"})", "1 2 f"},
      {R"({"seqq":7,"seq":1,"timestamp_us":2,"frame_id":"f"})", "1 2 f"},
      {R"({"":7,"seq":1,"timestamp_us":2,"frame_id":"f"})", "1 2 f"},
      {R"({"s\u0065q":1,"timestamp_u\u0073":2,"frame_id":"f"})", "1 2 f"},
      {R"({"timestamp_us":2,"seq":1,"frame_id":"f"})", "1 2 f"},
      {R"({ "seq" :1, "timestamp_us" :2, "frame_id" :"f"})", "1 2 f"},
      {R"({"seq":1 ,  "timestamp_us":2,"frame_id":"f"})", "1 2 f"},
      {R"({"seq":1,"seq":2})", "duplicate field `seq` at line 1 column 14"},
      {R"({"timestamp_us":1,"seq":2,"timestamp_us":3})",
       "duplicate field `timestamp_us` at line 1 column 40"},
      {R"({"seq":1,"s\u0065q":2})", "duplicate field `seq` at line 1 column 19"},
      {R"({"seq)", "EOF while parsing a string at line 1 column 5"},
      {R"({"se)", "EOF while parsing a string at line 1 column 4"},
      {R"({"seq")", "EOF while parsing an object at line 1 column 6"},
      {R"({"seq":1,"timestamp_us)", "EOF while parsing a string at line 1 column 22"},
  };
  for (const Row& row : rows) {
    auto r = from_json_text<FrameHeader>(row.text);
    // Fields and error text share one string, so a row that should fail but decodes shows the
    // decoded fields in the failure message.
    const std::string got =
        r ? std::to_string(r->seq) + " " + std::to_string(r->timestamp_us) + " " + r->frame_id
          : r.error().text();
    EXPECT_EQ(got, row.expected) << row.text;
  }
}

// A record of many fields finds a member's field through its slot table: every name at its
// own position, any other key nowhere, whatever the order of the members.
TEST(JsonCodec, ManyFieldRecordsFindEachMemberInAnyOrder) {
  const RecordShape& shape = record_shape<FbDiagL3_0Entry>;
  // The record must have more fields than kFieldsCompared and own a slot table, or the lookups
  // below would not exercise the table at all.
  ASSERT_GT(shape.count, kFieldsCompared);
  ASSERT_NE(shape.slots, nullptr);
  for (std::size_t i = 0; i < shape.count; ++i) EXPECT_EQ(shape.find(shape.names[i]), i);
  // Near misses of real names: empty, a trailing space, another case, one letter short and one
  // letter long. A key that is not found yields the field count, one past the last valid index.
  for (std::string_view other : {"", "nid ", "Nid", "status_wor", "status_words", "x"}) {
    EXPECT_EQ(shape.find(other), shape.count) << other;
  }
  FbDiagL3_0Entry entry;
  entry.nid = 3;
  entry.vq_v_out = 1.5f;
  entry.enc1_e_theta_valid = 1;
  // Members sorted by name (the value tree's order), an unknown one first.
  const std::string sorted = base::json::to_compact(to_json_value(entry));
  // substr(1) drops the opening brace of the sorted text, so the unknown member can be put in
  // front of the rest.
  const std::string text = "{\"unknown\":[1]," + sorted.substr(1);
  auto read = from_json_text<FbDiagL3_0Entry>(text);
  ASSERT_TRUE(read) << read.error().text();
  // Comparing the declared-order texts covers every field at once, including those left at their
  // defaults.
  EXPECT_EQ(to_json_text(*read), to_json_text(entry));
  // The same member twice stands at the second key.
  const std::string twice = text.substr(0, text.size() - 1) + ",\"vq_v_out\":2}";
  // The text ends in a quote, a colon, 2 and a brace, so the closing quote of the second key is
  // the fourth character from the end, at column size - 3.
  EXPECT_EQ(from_json_text<FbDiagL3_0Entry>(twice).error().text(),
            "duplicate field `vq_v_out` at line 1 column " + std::to_string(twice.size() - 3));
}

TEST(JsonCodec, NestingEdgeForDecodedValuesButNotForSkippedOnes) {
  // A list of f32 inside 126 list levels: 127 open arrays in all, the most the budget allows.
  std::string ok_text(126, '[');
  // The innermost list is level 127, after the 126 brackets before it. deep_text adds one more
  // around it and so opens 128.
  ok_text += "[1]";
  ok_text += std::string(126, ']');
  std::string deep_text = "[" + ok_text + "]";
  // Decoded as free JSON values (a FrameHeader does not nest); a skipped value nests freely.
  EXPECT_TRUE(base::json::parse(ok_text));
  // The error comes at the 128th opening bracket, before any element is read.
  EXPECT_EQ(base::json::parse(deep_text).error().text(),
            "recursion limit exceeded at line 1 column 128");
  auto skipped = from_json_text<FrameHeader>("{\"x\":" + deep_text + deep_text +
                                             ",\"seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}");
  EXPECT_FALSE(skipped);  // two values after one key
  // A thousand levels are far beyond the budget of 127, yet they pass because the value of an
  // unknown key is skipped without counting against it.
  auto skipped_ok =
      from_json_text<FrameHeader>("{\"x\":" + std::string(1000, '[') + std::string(1000, ']') +
                                  ",\"seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}");
  EXPECT_TRUE(skipped_ok) << skipped_ok.error().text();
}

TEST(JsonCodec, FixedArraysAndLists) {
  using A = std::array<std::uint8_t, 4>;
  // Too few elements are noticed at the closing bracket, column 17. The orientation that follows
  // is not reached.
  EXPECT_EQ(from_json_text<Pose>("{\"position\":[1,2],\"orientation\":[0,0,0,1]}").error().text(),
            "invalid length 2, expected an array of length 3 at line 1 column 17");
  // With three elements read, the array expects its closing bracket, so the fourth element is the
  // error, at column 20. It comes before the missing orientation could be reported.
  EXPECT_EQ(from_json_text<Pose>("{\"position\":[1,2,3,4]}").error().text(),
            "trailing characters at line 1 column 20");
  // Column 12 is the colon: the brace at column 13 shows the wrong type but has not been consumed
  // yet.
  EXPECT_EQ(from_json_text<Pose>("{\"position\":{}}").error().text(),
            "invalid type: map, expected an array of length 3 at line 1 column 12");
  // A string is not taken as a list of bytes, even when the elements are u8. Errors from a value
  // carry no line or column, since there is no text to point into.
  EXPECT_EQ(from_json_value<std::vector<std::uint8_t>>(Value("abc")).error().text(),
            "invalid type: string \"abc\", expected a sequence");
  (void)sizeof(A);
}

TEST(JsonCodec, ValueDecodingTexts) {
  // Integer fields go by how the number was written: 1.0 and 1e3 are whole, yet both are refused.
  // Integers out of range are quoted in full, even 18446744073709551616, one more than a u64 can
  // hold, so the tree must keep such digits without rounding. An array that is too long is
  // reported by its length here, where the text reader reports trailing characters.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"[1,2]", "invalid length 2, expected struct FrameHeader with 3 elements"},
      {"[1,2,\"\",null]", "invalid length 4, expected fewer elements in array"},
      {"[1,true,\"\"]", "invalid type: boolean `true`, expected u64"},
      {"{\"seq\":1}", "missing field `timestamp_us`"},
      {"{\"seq\":1.0,\"timestamp_us\":1,\"frame_id\":\"\"}", "invalid number"},
      {"{\"seq\":-0,\"timestamp_us\":1,\"frame_id\":\"\"}", "invalid number"},
      {"{\"seq\":4294967296,\"timestamp_us\":1,\"frame_id\":\"\"}",
       "invalid number: 4294967296 is out of range for u32 (0..=4294967295)"},
      {"{\"seq\":-7,\"timestamp_us\":1,\"frame_id\":\"\"}",
       "invalid number: -7 is out of range for u32 (0..=4294967295)"},
      {"{\"seq\":1,\"timestamp_us\":18446744073709551616,\"frame_id\":\"\"}",
       "invalid number: 18446744073709551616 is out of range for u64 (0..=18446744073709551615)"},
      {"{\"seq\":1e3,\"timestamp_us\":1,\"frame_id\":\"\"}", "invalid number"},
      {"{\"seq\":1,\"timestamp_us\":1,\"frame_id\":null}", "invalid type: null, expected a string"},
      {"{\"seq\":[],\"timestamp_us\":1,\"frame_id\":\"\"}", "invalid type: sequence, expected u32"},
      {"5", "invalid type: number, expected struct FrameHeader"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected struct FrameHeader"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.text);
    // Each text is valid JSON, so the failure expected below comes from the typed decoding and not
    // from the parser.
    ASSERT_TRUE(v) << c.text;
    auto r = from_json_value<FrameHeader>(std::move(*v));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
  // Floats take the nearest value of their width, an infinity beyond it.
  auto q = from_json_value<Quaternion<float>>(*base::json::parse("[1e39,16777217,-0,1E2]"));
  // The f32 maximum is about 3.4e38, so 1e39 becomes infinity. 16777217 is 2^24 + 1, halfway
  // between two floats, and the tie goes to the even one, 16777216.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(q->y, 16777216.0f);
  // -0.0 compares equal to 0.0, so the sign has to be tested by its bit.
  EXPECT_TRUE(std::signbit(q->z));
  EXPECT_EQ(q->w, 100.0f);
  // The same 1e39 fits a double and stays finite, so the limit depends on the target's width.
  auto qd = from_json_value<Quaternion<double>>(*base::json::parse("[1e39,1,2,3]"));
  ASSERT_TRUE(qd);
  EXPECT_EQ(qd->x, 1e39);
  // A signed integer accepts -0 as 0, whereas the u32 field in the table above refuses it.
  EXPECT_EQ(from_json_value<std::int16_t>(*base::json::parse("-0")).value(), 0);
  EXPECT_EQ(from_json_value<std::uint64_t>(*base::json::parse("18446744073709551615")).value(),
            UINT64_MAX);
  EXPECT_EQ(from_json_value<bool>(Value(1)).error().text(),
            "invalid type: number, expected a boolean");
}

TEST(JsonCodec, LongListsDecodeWholeBeyondTheReservation) {
  // 200,000 f64 elements are more than the 1 MiB reserved up front.
  base::json::Array elements(200000, Value(1.5));
  // 200,000 elements of 8 bytes take 1,600,000 bytes, while 1 MiB holds 131,072 of them. The list
  // therefore has to grow past its first reservation, and the size and last element show that
  // nothing was cut off.
  auto v = from_json_value<std::vector<double>>(Value(std::move(elements)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 200000u);
  EXPECT_EQ(v->back(), 1.5);
}

TEST(JsonCodec, FloatTextRoundsOnceToF32) {
  // Just above the midpoint between 1 and the next float: one rounding gives the upper one.
  auto v = from_json_text<float>("1.00000005960464477539062500001");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1.0000001192092896f);
  // Each width prints the fewest digits that read back to the same value, so 0.1f is "0.1" as a
  // float, but widened to double it needs 17 significant digits.
  EXPECT_EQ(to_json_text(0.1f), "0.1");
  EXPECT_EQ(to_json_text(0.1), "0.1");
  EXPECT_EQ(to_json_text(static_cast<double>(0.1f)), "0.10000000149011612");
  // The largest u64 must be written as an integer: a double would round it to
  // 18446744073709551616.
  EXPECT_EQ(to_json_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace ovix::core::codec
