/*
 * Runs `Reader` over short texts and compares the outcome with an exact string, error wording and
 * position included. A `ReadFn` wraps one kind of read and turns its value into text, so `run` can
 * treat all kinds alike: fresh reader, read, then the check for the end of the text. The table
 * test picks its reads by pointer from the globals defined first. The tests after it build larger
 * inputs in loops, for nesting, skipping and number conversion, where `text::parse_decimal`
 * supplies the value to match bit for bit.
 */
#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/text/float.hpp"

namespace ovix::base::json {
namespace {

// Reads one whole text with `read` and gives "ok:<value text>" or the error text.
using ReadFn = std::function<JsonResult<std::string>(Reader&)>;

// The first failure decides the result: the end of the text is looked at only after a good read,
// so as u8 `5 x` gives "trailing characters" while `256 x` gives the invalid value and the rest
// goes unread. The `ok:` prefix keeps a string value that happens to read like an error message
// apart from a real error.
std::string run(std::string_view text, const ReadFn& read) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v.error().text();
  if (auto end = r.expect_end(); !end) return end.error().text();
  return "ok:" + *v;
}

ReadFn u8 = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_unsigned(255, "u8");
  if (!v) return fail(v.error());
  return std::to_string(*v);
};
// With the largest 64-bit value as bound no integer token can exceed it. A longer integer such as
// `18446744073709551616` fails earlier, as an invalid type, since the token no longer fits 64 bits
// and counts as a float.
ReadFn u64 = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_unsigned(UINT64_MAX, "u64");
  if (!v) return fail(v.error());
  return std::to_string(*v);
};
ReadFn i8 = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_signed(-128, 127, "i8");
  if (!v) return fail(v.error());
  return std::to_string(*v);
};
// The two ends fail differently. `9223372036854775808` still fits an unsigned 64-bit magnitude and
// is reported as an integer out of range, while `-9223372036854775809` fits no 64-bit integer type
// and is described as a floating point.
ReadFn i64 = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_signed(INT64_MIN, INT64_MAX, "i64");
  if (!v) return fail(v.error());
  return std::to_string(*v);
};
ReadFn f32 = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_f32();
  if (!v) return fail(v.error());
  return text::debug(*v);
};
ReadFn f64 = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_f64();
  if (!v) return fail(v.error());
  return text::debug(*v);
};
ReadFn boolean = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_bool();
  if (!v) return fail(v.error());
  return *v ? "true" : "false";
};
ReadFn string = [](Reader& r) -> JsonResult<std::string> {
  std::string s;
  if (auto v = r.read_string(s); !v) return fail(v.error());
  return s;
};
// The written text shows the model's rules and not the input's layout:
// `{"b":1,"a":[1.50,-0,null],"b":2}` comes back with `a` first, one `b` holding the last value,
// and `1.50` with its zero.
ReadFn value = [](Reader& r) -> JsonResult<std::string> {
  auto v = r.read_value();
  if (!v) return fail(v.error());
  return to_compact(*v);
};
// A list of f64, read with the array steps.
ReadFn f64_list = [](Reader& r) -> JsonResult<std::string> {
  // `enter` relies on the bracket having been peeked, so the kind is settled here. For another
  // value `invalid_type` reads it to describe it, which is why `7` fails at column 1, but `{}`,
  // whose bracket is not consumed, at column 0.
  int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c != '[') return fail(r.invalid_type("a sequence"));
  if (auto e = r.enter(); !e) return fail(e.error());
  std::string out;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    auto v = r.read_f64();
    if (!v) return fail(v.error());
    out += text::debug(*v) + ";";
  }
  // `next_element` stops in front of `]`, so the bracket still has to be consumed, and the level
  // taken by `enter` has to be given back, or later siblings would find the budget smaller.
  r.leave();
  r.close_array();
  return out;
};
// An object whose members are all skipped.
ReadFn skip_all = [](Reader& r) -> JsonResult<std::string> {
  if (r.peek() != '{') return fail(r.invalid_type("struct S"));
  if (auto e = r.enter(); !e) return fail(e.error());
  bool first = true;
  std::string key, keys;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return fail(more.error());
    if (!*more) break;
    // `next_key` stops just behind the closing quote, so the colon must be taken before the value;
    // `{"x" 1}` fails here at column 6.
    if (auto e = r.colon(); !e) return fail(e.error());
    if (auto e = r.skip_value(); !e) return fail(e.error());
    keys += key + ";";
  }
  r.leave();
  r.close_object();
  return keys;
};

struct Case {
  std::string text;
  const ReadFn* read;
  std::string expected;
};

// (Over 100 lines for its table alone: the reader's every message, one row each.)
TEST(JsonReader, MessageCatalogueWithPositions) {
  const Case cases[] = {
      {"", &u8, "EOF while parsing a value at line 1 column 0"},
      {"   ", &u8, "EOF while parsing a value at line 1 column 3"},
      {"5 x", &u8, "trailing characters at line 1 column 3"},
      {"5 \t\r\n ", &u8, "ok:5"},
      {"255", &u8, "ok:255"},
      {"256", &u8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", &u8, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"1.0", &u8, "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
      {"1e2", &u8, "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {"-0", &u8, "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"01", &u8, "invalid number at line 1 column 2"},
      {"\"5\"", &u8, "invalid type: string \"5\", expected u8 at line 1 column 3"},
      {"[1]", &u8, "invalid type: sequence, expected u8 at line 1 column 0"},
      {" {}", &u8, "invalid type: map, expected u8 at line 1 column 1"},
      {"null", &u8, "invalid type: null, expected u8 at line 1 column 4"},
      {"true", &u8, "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"x", &u8, "expected value at line 1 column 1"},
      {"\xef\xbb\xbf"
       "1",
       &u8, "expected value at line 1 column 1"},
      {"NaN", &f64, "expected value at line 1 column 1"},
      {"+1", &f64, "expected value at line 1 column 1"},
      {".5", &f64, "expected value at line 1 column 1"},
      {"-", &f64, "EOF while parsing a value at line 1 column 1"},
      {"-x", &f64, "invalid number at line 1 column 2"},
      {"1.", &f64, "EOF while parsing a value at line 1 column 2"},
      {"1.x", &f64, "invalid number at line 1 column 3"},
      {"1e", &f64, "EOF while parsing a value at line 1 column 2"},
      {"1e+", &f64, "EOF while parsing a value at line 1 column 3"},
      {"1ex", &f64, "invalid number at line 1 column 3"},
      {"12345678", &u64, "ok:12345678"},
      {"1234567812345678", &u64, "ok:1234567812345678"},
      {"123456789x", &u64, "trailing characters at line 1 column 10"},
      {"12345678901234567890", &u64, "ok:12345678901234567890"},
      {"99999999999999999999", &u64,
       "invalid type: floating point `1e20`, expected u64 at line 1 column 20"},
      {"0.12345678", &f64, "ok:0.12345678"},
      {"1.23456789e3", &f64, "ok:1234.56789"},
      {"0.00000000000000000001", &f64, "ok:1e-20"},
      {"18446744073709551615", &u64, "ok:18446744073709551615"},
      {"18446744073709551616", &u64,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-9223372036854775808", &i64, "ok:-9223372036854775808"},
      {"9223372036854775808", &i64,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", &i64,
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"1.5", &i64, "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"300", &i8, "invalid value: integer `300`, expected i8 at line 1 column 3"},
      {"-129", &i8, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"-128", &i8, "ok:-128"},
      {"-0", &i8, "invalid type: floating point `-0.0`, expected i8 at line 1 column 2"},
      {"1e400", &u8, "number out of range at line 1 column 5"},
      {"3", &f32, "ok:3.0"},
      {"1e39", &f32, "number out of range at line 1 column 4"},
      {"-1e39", &f32, "number out of range at line 1 column 5"},
      {"1e-50", &f32, "ok:0.0"},
      {"0.1", &f32, "ok:0.1"},
      {"3.4028235e38", &f32, "ok:3.4028235e38"},
      {"1e400", &f64, "number out of range at line 1 column 5"},
      {"1e-400", &f64, "ok:0.0"},
      {"-0", &f64, "ok:-0.0"},
      {"\"x\"", &f64, "invalid type: string \"x\", expected f64 at line 1 column 3"},
      {"tru", &boolean, "EOF while parsing a value at line 1 column 3"},
      {"trux", &boolean, "expected ident at line 1 column 4"},
      {"x", &boolean, "expected value at line 1 column 1"},
      {"1", &boolean, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"1.5", &boolean, "invalid type: number, expected a boolean at line 1 column 3"},
      {"-0", &boolean, "invalid type: number, expected a boolean at line 1 column 2"},
      {"nul", &string, "EOF while parsing a value at line 1 column 3"},
      {"nulx", &string, "expected ident at line 1 column 4"},
      {"hello", &string, "expected value at line 1 column 1"},
      {"\"hello\"", &string, "ok:hello"},
      {"\"a\\u005fb\\/\\\"\"", &string, "ok:a_b/\""},
      {"\"\\ud83d\\ude00\"", &string, "ok:\xf0\x9f\x98\x80"},
      {"\"abc", &string, "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", &string, "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", &string, "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", &string, "invalid escape at line 1 column 6"},
      {"\"\\u12", &string, "EOF while parsing a string at line 1 column 5"},
      {"\"a\nb\"", &string,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", &string, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", &string, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", &string, "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", &string, "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", &string, "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", &string, "invalid unicode code point at line 1 column 5"},
      {"5", &string, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"\"a\\\"\\\\\t\"", &f64,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"\"a\\\"\\\\\\t\"", &f64,
       "invalid type: string \"a\\\"\\\\\\t\", expected f64 at line 1 column 9"},
      // Arrays.
      {"  [1.0,\n 2.5]\n\t\r ", &f64_list, "ok:1.0;2.5;"},
      {"[1.0, 2.0] x", &f64_list, "trailing characters at line 1 column 12"},
      {"[1.0]\nx", &f64_list, "trailing characters at line 2 column 1"},
      {"[1][2]", &f64_list, "trailing characters at line 1 column 4"},
      {"[1,2,]", &f64_list, "trailing comma at line 1 column 6"},
      {"[1 2]", &f64_list, "expected `,` or `]` at line 1 column 4"},
      {"[1,", &f64_list, "EOF while parsing a value at line 1 column 3"},
      {"[1", &f64_list, "EOF while parsing a list at line 1 column 2"},
      {"[,1]", &f64_list, "expected value at line 1 column 2"},
      {"[]", &f64_list, "ok:"},
      {"1.5", &f64_list, "invalid type: number, expected a sequence at line 1 column 3"},
      {"7", &f64_list, "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"{}", &f64_list, "invalid type: map, expected a sequence at line 1 column 0"},
      {"null", &f64_list, "invalid type: null, expected a sequence at line 1 column 4"},
      // Objects with skipped values.
      {"{\"a\":1,\"b\":[{\"c\":[true,false,null,\"s\\u0041\",-1.5e3]}],\"a\":{}}", &skip_all,
       "ok:a;b;a;"},
      {"{\"x\":tru}", &skip_all, "expected ident at line 1 column 9"},
      {"{\"x\":[1,]}", &skip_all, "expected value at line 1 column 9"},
      {"{\"x\":[1}", &skip_all, "expected `,` or `]` at line 1 column 8"},
      {"{\"x\":{\"a\" 1}}", &skip_all, "expected `:` at line 1 column 11"},
      {"{\"x\":{1:2}}", &skip_all, "key must be a string at line 1 column 7"},
      {"{\"x\":[", &skip_all, "EOF while parsing a list at line 1 column 6"},
      {"{\"x\":[1", &skip_all, "EOF while parsing a list at line 1 column 7"},
      {"{\"x\":{", &skip_all, "EOF while parsing an object at line 1 column 6"},
      {"{\"x\":\"\\ud800\"}", &skip_all, "ok:x;"},
      {"{\"x\":\"\\q\"}", &skip_all, "invalid escape at line 1 column 8"},
      {"{\"x\":01}", &skip_all, "invalid number at line 1 column 7"},
      {"{\"x\" 1}", &skip_all, "expected `:` at line 1 column 6"},
      {"{\"x\"", &skip_all, "EOF while parsing an object at line 1 column 4"},
      {"{\"x\":1 \"y\":2}", &skip_all, "expected `,` or `}` at line 1 column 8"},
      {"{\"x\":1,}", &skip_all, "trailing comma at line 1 column 8"},
      {"{\"x\":1,", &skip_all, "EOF while parsing a value at line 1 column 7"},
      {"{\"x\":1,2}", &skip_all, "key must be a string at line 1 column 8"},
      {"{1:2}", &skip_all, "key must be a string at line 1 column 2"},
      {"{", &skip_all, "EOF while parsing an object at line 1 column 1"},
      {"{\"x\":1", &skip_all, "EOF while parsing an object at line 1 column 6"},
      // Free values.
      {"{\"b\":1,\"a\":[1.50,-0,null],\"b\":2}", &value, "ok:{\"a\":[1.50,-0,null],\"b\":2}"},
      {"[1, 2\n\n  x", &value, "expected `,` or `]` at line 3 column 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text, *c.read), c.expected) << "input: " << c.text;
  }
}

// `nested(2)` is `[[]]`, with nothing in the middle. That is a whole value for arrays only; an
// object needs a member value at its core, so the tests below build theirs by hand around a `1`.
std::string nested(int levels, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// The 127th open container is the last allowed and the 128th fails at its own bracket. For objects
// an opener `{"a":` takes 5 bytes, so the 128th bracket is byte 127 * 5 + 1 = 636. The good case
// compares three characters only, as its value would be 254 brackets.
TEST(JsonReader, NestingBudgetIs127OpenContainers) {
  EXPECT_EQ(run(nested(127), value).substr(0, 3), "ok:");
  EXPECT_EQ(run(nested(128), value), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 128; ++i) objects += "}";
  EXPECT_EQ(run(objects, value), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SkippedValuesNestWithoutLimitOrStack) {
  // Deep enough that a recursive skip would overflow the stack.
  const std::string deep = "{\"x\":" + nested(200000) + "}";
  // `skip_all` itself takes one level of the budget for the outer object; the 200000 arrays inside
  // would exhaust it if skipping counted them.
  EXPECT_EQ(run(deep, skip_all), "ok:x;");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  EXPECT_EQ(run("{\"x\":" + objects + "}", skip_all), "ok:x;");
  // The error position holds at this depth too: 5 bytes for `{"x":`, 100000 brackets, and the `x`
  // as byte 100006.
  EXPECT_EQ(run("{\"x\":" + std::string(100000, '[') + "x", skip_all),
            "expected value at line 1 column 100006");
}

// Short decimals take a quicker way to their value; it must land on the very value of the full
// conversion, for both widths, signs, zeros and the edges of that way (2^24 and 2^53 digits,
// powers of ten 10 and 22, runs of eight digits and of 19 and 20). A float goes through one
// double product: the last texts are decimals whose product falls exactly halfway between two
// floats while the decimal does not, which rounding the product to float gets wrong.
TEST(JsonReader, EveryDecimalReadsAsItsFullConversion) {
  // `16777217.0` and `9007199254740993.0` are 2^24 + 1 and 2^53 + 1, halfway between two
  // neighbouring floats and doubles respectively, so the tie must go to the even one, 16777216 and
  // 9007199254740992. `3.4028235e38` is the largest float and `4.9e-324` the smallest double above
  // zero, which as a float rounds to 0.
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "0e5",
                                    "-0E-3",
                                    "16777216.0",
                                    "16777217.0",
                                    "1677721.7",
                                    "9007199254740992.0",
                                    "9007199254740993.0",
                                    "1e10",
                                    "1e11",
                                    "1e-10",
                                    "1e-11",
                                    "1e22",
                                    "1e23",
                                    "1e-22",
                                    "1e-23",
                                    "3.4028235e38",
                                    "1.17549435e-38",
                                    "4.9e-324",
                                    "0.30000000000000004",
                                    "123456789012345678901234.5",
                                    "12345678.12345678",
                                    "0.1234567890123456789",
                                    "1234567890123456789.0",
                                    "12345678901234567890.5",
                                    "3.964263623055357e+22",
                                    "4.325476182248496e22",
                                    "7.906991365224013e28",
                                    "-5.936022925120792e19"};
  // A fixed seed, and `%` in place of a library distribution, make the texts the same on each run
  // and platform, so a failure can be repeated.
  std::mt19937_64 rng(16);
  for (int i = 0; i < 20000; ++i) {
    // The random shift by 0 to 63 bits spreads the lengths from 1 to 20 digits; unshifted values
    // would mostly have 19 or 20. `to_string` gives no leading zeros, which the JSON grammar would
    // reject.
    std::string digits = std::to_string(rng() >> (rng() % 64));
    std::string text = (rng() % 4 == 0 ? "-" : "");
    // The point falls behind 1 to all of the digits, so the integer part has at least one: `12345`
    // with 2 becomes `12.345`, and with 5 stays without a point.
    const std::size_t point = 1 + rng() % digits.size();
    text += digits.substr(0, point);
    if (point < digits.size()) text += "." + digits.substr(point);
    // The remainder is 0 to 60, shifted to an exponent from -30 to 30. The cast to int comes
    // before the subtraction, which in the unsigned type would wrap round below zero.
    if (rng() % 2 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double full64 = 0;
    float full32 = 0;
    // Both widths are converted from the text, and the returned flag tells whether the value is in
    // range. Twenty digits in front of `e30` are near 1e49, beyond any float but not beyond a
    // double, so the two flags can differ.
    const bool in64 = text::parse_decimal(text, full64);
    const bool in32 = text::parse_decimal(text, full32);
    Reader r64(text);
    auto d = r64.read_f64();
    ASSERT_EQ(bool(d), in64) << text;
    if (d) {
      // The bits are compared because `==` would take `-0.0` for `0.0`, and the sign of zero is
      // one of the things checked.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), std::bit_cast<std::uint64_t>(full64)) << text;
    }
    // A new reader, because the first has consumed the text. The float is read from the decimal
    // text again and not narrowed from `d`, which could round twice.
    Reader r32(text);
    auto f = r32.read_f32();
    ASSERT_EQ(bool(f), in32) << text;
    if (f) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*f), std::bit_cast<std::uint32_t>(full32)) << text;
    }
  }
}

// Numbers keep their source text in the model: `1e400` lies beyond a double and still comes back
// as written, though `read_f64` refuses it. Of the two `k` members the later one stays, and `f`
// sorts before it.
TEST(JsonReader, ParseKeepsNumberTextAndLastDuplicate) {
  auto v = parse(" {\"k\":18446744073709551615,\"f\":1e400,\"k\":-0} ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(to_compact(*v), "{\"f\":1e400,\"k\":-0}");
  EXPECT_EQ(v->find("k")->as_number().form(), Number::Form::Float);
  EXPECT_EQ(parse("[1,]").error().text(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse("{} {}").error().text(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace ovix::base::json
