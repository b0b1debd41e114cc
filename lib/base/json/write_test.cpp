#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "base/json/reader.hpp"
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

// Objects built from members in any order: key order by unsigned bytes, of equal keys the
// last, whichever way the members are sorted (a few, or many).
TEST(JsonValue, FromMembersOrdersByKeyAndKeepsTheLastOfEqualKeys) {
  const auto members_of = [](std::vector<std::string> keys) {
    std::vector<Member> members;
    for (std::size_t i = 0; i < keys.size(); ++i) members.push_back(Member{keys[i], Value(i)});
    return members;
  };
  const auto many = [](std::size_t n, bool reversed) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(reversed ? n - i : i));
    return keys;
  };
  std::vector<std::string> many_with_repeats = many(40, true);
  for (std::size_t i = 0; i < 40; i += 3) many_with_repeats.push_back("k" + std::to_string(i % 17));
  const struct Case {
    const char* what;
    std::vector<std::string> keys;
  } cases[] = {
      {"none", {}},
      {"one", {"a"}},
      {"sorted", {"a", "b", "c"}},
      {"reversed", {"d", "c", "b", "a"}},
      {"equal keys apart", {"b", "a", "b", "c", "a", "b"}},
      {"all equal", {"x", "x", "x"}},
      {"bytes above ASCII last", {"\xc3\xa9", "z", "\xff", "A", "\x7f"}},
      {"prefixes", {"ab", "a", "abc", "", "a"}},
      {"sixteen", many(16, true)},
      {"seventeen", many(17, true)},
      {"many, sorted", many(40, false)},
      {"many with repeats", many_with_repeats},
  };
  for (const Case& c : cases) {
    // The reference: each member in turn into an ordered map, a later one replacing.
    std::map<std::string, std::size_t> expected;
    for (std::size_t i = 0; i < c.keys.size(); ++i) expected[c.keys[i]] = i;
    const Object o = Object::from_members(members_of(c.keys));
    ASSERT_EQ(o.size(), expected.size()) << c.what;
    auto e = expected.begin();
    for (const Member& m : o) {
      EXPECT_EQ(m.key, e->first) << c.what;
      EXPECT_EQ(m.value.as_number().as_u64(), e->second) << c.what << " " << m.key;
      ++e;
    }
  }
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

TEST(JsonWrite, ControlEscapesKeepTheSameString) {
  // DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8) become \u00XX; the neighbours
  // of that range, a lone lead byte and other non-ASCII text are copied.
  const std::string text =
      "a\x7f"
      "b\xc2\x80"
      "c\xc2\x9b[2J\xc2\x9f"
      "d\xc2\xa0"
      "e\xc3\xa9"
      "f\x1b\xc2";
  std::string out;
  append_string(out, text, Escape::Controls);
  EXPECT_EQ(out,
            "\"a\\u007fb\\u0080c\\u009b[2J\\u009fd\xc2\xa0"
            "e\xc3\xa9"
            "f\\u001b\xc2\"");
  std::string plain;
  append_string(plain, text);
  EXPECT_EQ(plain.find("\\u007f"), std::string::npos) << "the default keeps DEL as it is";

  // Keys too, in both layouts; the document reads back to the same value.
  const std::string valid = text.substr(0, text.size() - 1);  // without the lone lead byte
  const Value document = Value::object({{"k\xc2\x9b", Value::array({Value(valid)})}});
  for (const std::string& written :
       {to_compact(document, Escape::Controls), to_pretty(document, Escape::Controls)}) {
    EXPECT_EQ(written.find('\x7f'), std::string::npos) << written;
    EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos) << written;
    auto read = parse(written);
    ASSERT_TRUE(read) << written;
    EXPECT_EQ(to_compact(*read), to_compact(document));
  }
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
  EXPECT_EQ(to_compact(v),
            "{\"empty_list\":[],\"empty_obj\":{},\"list\":[1,{\"k\":2.5}],\"name\":\"x\"}");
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

// A present text is an escaped string, a present count an integer and an absent one null,
// each a member of the object the writer is in (commas and, pretty, indentation placed as for
// any member); an empty text stays a string and a zero count a number.
TEST(JsonWrite, MembersOrNull) {
  for (const Style style : {Style::Compact, Style::Pretty}) {
    std::string out;
    Writer w(out, style);
    w.begin_object();
    write_or_null(w, "name", std::optional<std::string>("a\"b"));
    write_or_null(w, "empty", std::optional<std::string>(""));
    write_or_null(w, "gone", std::optional<std::string>());
    write_or_null(w, "count", std::optional<std::uint64_t>(18446744073709551615u));
    write_or_null(w, "zero", std::optional<std::uint64_t>(0));
    write_or_null(w, "none", std::optional<std::uint64_t>());
    w.end_object();
    EXPECT_EQ(out, style == Style::Compact
                       ? R"({"name":"a\"b","empty":"","gone":null,"count":18446744073709551615,)"
                         R"("zero":0,"none":null})"
                       : "{\n  \"name\": \"a\\\"b\",\n  \"empty\": \"\",\n  \"gone\": null,\n"
                         "  \"count\": 18446744073709551615,\n  \"zero\": 0,\n  \"none\": null\n}");
  }
}

TEST(JsonWrite, PlainKeysAreOnlyNamesThatNoEscapeChanges) {
  struct Row {
    std::string_view name;
    bool plain;
  };
  const Row rows[] = {
      {"pos_rad_jnt_fb", true}, {"", true},          {"a b~{}", true},
      {"a\"b", false},          {"a\\b", false},     {"tab\there", false},
      {"del\x7f", false},       {"\xc2\x85", false}, {"caf\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(needs_no_escape(row.name), row.plain) << row.name;
    if (!row.plain) continue;
    // Where it applies, the plain key writes what the escaping one does, in both layouts and
    // both escape rules, commas included.
    for (const Style style : {Style::Compact, Style::Pretty}) {
      for (const Escape escape : {Escape::Json, Escape::Controls}) {
        std::string escaped, plain;
        Writer a(escaped, style, escape), b(plain, style, escape);
        for (Writer* w : {&a, &b}) w->begin_object();
        for (int i = 0; i < 2; ++i) {
          a.key(row.name);
          b.plain_key(row.name);
          a.integer(i);
          b.integer(i);
        }
        a.end_object();
        b.end_object();
        EXPECT_EQ(plain, escaped) << row.name;
      }
    }
  }
  static_assert(needs_no_escape("header"));
  static_assert(!needs_no_escape("quo\"te"));
}

}  // namespace
}  // namespace ovix::base::json
