#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <algorithm>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"
#include "core/codec/toml.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace ovix::core::codec {
namespace {

using base::json::Style;
using base::json::Value;

// Fills every member with values that differ per member and exercise the float layouts.
class Filler {
 public:
  explicit Filler(unsigned seed) : rng_(seed) {}

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = (rng_() & 1) != 0;
    } else if constexpr (kIsInteger<T>) {
      // Extremes now and then, to catch width and sign faults.
      switch (rng_() % 4) {
        case 0: v = std::numeric_limits<T>::max(); break;
        case 1: v = std::numeric_limits<T>::min(); break;
        default: v = static_cast<T>(rng_());
      }
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      static const double samples[] = {0.1, -0.0, 1.0, 250.0, 1e20, 1.5e-7, 12.5, -3.25e-5,
                                       123456.789, 3.4e38};
      v = static_cast<T>(samples[rng_() % std::size(samples)]);
    } else if constexpr (std::is_same_v<T, std::string>) {
      static const char* samples[] = {"", "base", "quote\"back\\slash", "line\nfeed\x01",
                                      "\xe2\x9c\x94 utf8"};
      v = samples[rng_() % std::size(samples)];
    } else if constexpr (IsOptional<T>::value) {
      if (rng_() & 1) {
        typename T::value_type inner{};
        fill(inner);
        v = std::move(inner);
      } else {
        v.reset();
      }
    } else if constexpr (IsVector<T>::value) {
      v.resize(rng_() % 3);
      for (auto& e : v) fill(e);
    } else if constexpr (IsArray<T>::value) {
      for (auto& e : v) fill(e);
    } else if constexpr (IsMap<T>::value) {
      for (int i = 0; i < 2; ++i) fill(v["k" + std::to_string(rng_() % 10)]);
    } else if constexpr (Record<T>) {
      for_each_field<T>([&](const auto& f) { fill(f.of(v)); });
    } else if constexpr (Enum<T>) {
      const auto& list = enum_info<T>.enumerators;
      v = list[rng_() % list.size()].value;
    } else if constexpr (kIsJsonValue<T>) {
      v = Value::object({{"b", 1}, {"a", Value::array({true, nullptr, "x"})}});
    }
  }

 private:
  std::mt19937 rng_;
};

// Whether any u64 inside `v` lies above the largest i64 (TOML integers are signed 64-bit).
template <class T>
bool has_u64_beyond_i64(const T& v) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else if constexpr (IsOptional<T>::value) {
    return v && has_u64_beyond_i64(*v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    for (const auto& e : v) {
      if (has_u64_beyond_i64(e)) return true;
    }
    return false;
  } else if constexpr (IsMap<T>::value) {
    for (const auto& [k, e] : v) {
      if (has_u64_beyond_i64(e)) return true;
    }
    return false;
  } else if constexpr (Record<T>) {
    bool found = false;
    for_each_field<T>([&](const auto& f) { found = found || has_u64_beyond_i64(f.of(v)); });
    return found;
  } else {
    return false;
  }
}

// Lowers every u64 above the largest i64 to it.
template <class T>
void clamp_u64_to_i64(T& v) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    v = std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max());
  } else if constexpr (IsOptional<T>::value) {
    if (v) clamp_u64_to_i64(*v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    for (auto& e : v) clamp_u64_to_i64(e);
  } else if constexpr (IsMap<T>::value) {
    for (auto& [k, e] : v) clamp_u64_to_i64(e);
  } else if constexpr (Record<T>) {
    for_each_field<T>([&](const auto& f) { clamp_u64_to_i64(f.of(v)); });
  }
}

// compact bytes -> TOML value -> (for a table, TOML text and back) -> compact bytes.
template <class T>
void expect_toml_round_trip(const T& value, const std::vector<std::uint8_t>& bytes) {
  auto node = to_toml_value(value);
  if (has_u64_beyond_i64(value)) {
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().text(), "u64 value was too large\n");
    return;
  }
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_NE(*node, nullptr);
  auto back = from_toml_value<T>(**node);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(compact_to_bytes(*back), bytes);
  if constexpr (Record<T>) {
    // The table as a stored document: its TOML text, read back.
    auto table = to_toml_table(value);
    ASSERT_TRUE(table);
    std::ostringstream text;
    text << *table;
    auto parsed = toml::parse(text.str());
    auto from_text = from_toml_value<T>(parsed);
    ASSERT_TRUE(from_text) << from_text.error().text() << "\n" << text.str();
    EXPECT_EQ(compact_to_bytes(*from_text), bytes) << text.str();
  }
}

template <class T>
class EveryType : public ::testing::Test {};

template <class List>
struct ToGtest;
template <class... Ts>
struct ToGtest<TypeList<Ts...>> {
  using type = ::testing::Types<Ts...>;
};
template <class A, class B>
struct Concat;
template <class... As, class... Bs>
struct Concat<TypeList<As...>, TypeList<Bs...>> {
  using type = TypeList<As..., Bs...>;
};
using AllTypes = ToGtest<Concat<SchemaTypes, NestedTypes>::type>::type;
TYPED_TEST_SUITE(EveryType, AllTypes);

TYPED_TEST(EveryType, RoundTripsThroughEveryJsonFormAndToml) {
  using T = TypeParam;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    T original{};
    Filler(seed).fill(original);
    const auto bytes = compact_to_bytes(original);

    // compact -> value -> JSON text (declaration order, both styles) -> value tree -> compact
    auto decoded = compact_decode<T>(bytes);
    ASSERT_TRUE(decoded);
    for (Style style : {Style::Compact, Style::Pretty}) {
      const std::string text = to_json_text(*decoded, style);
      ASSERT_TRUE(nlohmann::json::accept(text)) << text;
      auto from_text = from_json_text<T>(text);
      ASSERT_TRUE(from_text) << from_text.error().text() << "\n" << text;
      EXPECT_EQ(compact_to_bytes(*from_text), bytes) << text;
    }
    const Value tree = to_json_value(*decoded);
    const std::string sorted = base::json::to_compact(tree);
    ASSERT_TRUE(nlohmann::json::accept(sorted)) << sorted;
    // The sorted text is the same value, read back both from the text and from its tree.
    auto parsed = base::json::parse(sorted);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, tree);
    auto from_value = from_json_value<T>(*parsed);
    ASSERT_TRUE(from_value) << from_value.error().text() << "\n" << sorted;
    EXPECT_EQ(compact_to_bytes(*from_value), bytes) << sorted;
    auto from_sorted_text = from_json_text<T>(sorted);
    ASSERT_TRUE(from_sorted_text) << from_sorted_text.error().text();
    EXPECT_EQ(compact_to_bytes(*from_sorted_text), bytes);

    // JSON value -> TOML value -> compact: a u64 beyond the TOML range is refused, the same
    // value brought into range goes through unchanged.
    expect_toml_round_trip(*from_value, bytes);
    T in_range = *from_value;
    clamp_u64_to_i64(in_range);
    expect_toml_round_trip(in_range, compact_to_bytes(in_range));
  }
}

TYPED_TEST(EveryType, RecordsAcceptTheArrayForm) {
  using T = TypeParam;
  if constexpr (Record<T>) {
    T original{};
    Filler(3).fill(original);
    // The array form: the members of the object form, in declaration order.
    Value tree = to_json_value(original);
    base::json::Array elements;
    for (std::string_view name : FieldFacts<T>::names) elements.push_back(*tree.find(name));
    const std::string text = base::json::to_compact(Value(elements));
    auto from_text = from_json_text<T>(text);
    ASSERT_TRUE(from_text) << from_text.error().text() << "\n" << text;
    EXPECT_EQ(compact_to_bytes(*from_text), compact_to_bytes(original));
    auto from_value = from_json_value<T>(Value(std::move(elements)));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(compact_to_bytes(*from_value), compact_to_bytes(original));
  }
}

// --- worked examples ------------------------------------------------------------------------

TEST(JsonCodec, FrameHeaderSortedThroughValueDeclaredWhenWrittenDirectly) {
  FrameHeader h{7, 1712, "base"};
  EXPECT_EQ(base::json::to_compact(to_json_value(h)),
            "{\"frame_id\":\"base\",\"seq\":7,\"timestamp_us\":1712}");
  EXPECT_EQ(to_json_text(h), "{\"seq\":7,\"timestamp_us\":1712,\"frame_id\":\"base\"}");
  EXPECT_EQ(to_json_text(h, Style::Pretty),
            "{\n  \"seq\": 7,\n  \"timestamp_us\": 1712,\n  \"frame_id\": \"base\"\n}");
}

TEST(JsonCodec, QuaternionThroughValueIsWrittenWxyz) {
  Quaternion<float> q{0.1f, 0.0f, -0.0f, 1.0f};
  EXPECT_EQ(base::json::to_compact(to_json_value(q)), "{\"w\":1.0,\"x\":0.1,\"y\":0.0,\"z\":-0.0}");
  Quaternion<float> nan_q{std::nanf(""), std::numeric_limits<float>::infinity(), 0, 0};
  EXPECT_EQ(to_json_text(nan_q), "{\"x\":null,\"y\":null,\"z\":0.0,\"w\":0.0}");
}

TEST(JsonCodec, TextErrorsOfRecords) {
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
      {"{\"Seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}", "missing field `seq` at line 1 column 40"},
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

TEST(JsonCodec, NestingEdgeForDecodedValuesButNotForSkippedOnes) {
  // A list of f32 inside 126 list levels: 127 open arrays in all, the most the budget allows.
  std::string ok_text(126, '[');
  ok_text += "[1]";
  ok_text += std::string(126, ']');
  std::string deep_text = "[" + ok_text + "]";
  // Decoded as free JSON values (a FrameHeader does not nest); a skipped value nests freely.
  EXPECT_TRUE(base::json::parse(ok_text));
  EXPECT_EQ(base::json::parse(deep_text).error().text(),
            "recursion limit exceeded at line 1 column 128");
  auto skipped = from_json_text<FrameHeader>("{\"x\":" + deep_text + deep_text +
                                             ",\"seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}");
  EXPECT_FALSE(skipped);  // two values after one key
  auto skipped_ok = from_json_text<FrameHeader>(
      "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') +
      ",\"seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}");
  EXPECT_TRUE(skipped_ok) << skipped_ok.error().text();
}

TEST(JsonCodec, FixedArraysAndLists) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(from_json_text<Pose>("{\"position\":[1,2],\"orientation\":[0,0,0,1]}").error().text(),
            "invalid length 2, expected an array of length 3 at line 1 column 17");
  EXPECT_EQ(from_json_text<Pose>("{\"position\":[1,2,3,4]}").error().text(),
            "trailing characters at line 1 column 20");
  EXPECT_EQ(from_json_text<Pose>("{\"position\":{}}").error().text(),
            "invalid type: map, expected an array of length 3 at line 1 column 12");
  EXPECT_EQ(from_json_value<std::vector<std::uint8_t>>(Value("abc")).error().text(),
            "invalid type: string \"abc\", expected a sequence");
  (void)sizeof(A);
}

TEST(JsonCodec, ValueDecodingTexts) {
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
      {"{\"seq\":4294967296,\"timestamp_us\":1,\"frame_id\":\"\"}", "invalid number"},
      {"{\"seq\":1,\"timestamp_us\":1,\"frame_id\":null}", "invalid type: null, expected a string"},
      {"{\"seq\":[],\"timestamp_us\":1,\"frame_id\":\"\"}", "invalid type: sequence, expected u32"},
      {"5", "invalid type: number, expected struct FrameHeader"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected struct FrameHeader"},
  };
  for (const auto& c : cases) {
    auto v = base::json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = from_json_value<FrameHeader>(std::move(*v));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
  // Floats take the nearest value of their width, an infinity beyond it.
  auto q = from_json_value<Quaternion<float>>(*base::json::parse("[1e39,16777217,-0,1E2]"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(q->y, 16777216.0f);
  EXPECT_TRUE(std::signbit(q->z));
  EXPECT_EQ(q->w, 100.0f);
  auto qd = from_json_value<Quaternion<double>>(*base::json::parse("[1e39,1,2,3]"));
  ASSERT_TRUE(qd);
  EXPECT_EQ(qd->x, 1e39);
  EXPECT_EQ(from_json_value<std::int16_t>(*base::json::parse("-0")).value(), 0);
  EXPECT_EQ(from_json_value<std::uint64_t>(*base::json::parse("18446744073709551615")).value(),
            UINT64_MAX);
  EXPECT_EQ(from_json_value<bool>(Value(1)).error().text(),
            "invalid type: number, expected a boolean");
}

TEST(JsonCodec, LongListsDecodeWholeBeyondTheReservation) {
  // 200,000 f64 elements are more than the 1 MiB reserved up front.
  base::json::Array elements(200000, Value(1.5));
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
  EXPECT_EQ(to_json_text(0.1f), "0.1");
  EXPECT_EQ(to_json_text(0.1), "0.1");
  EXPECT_EQ(to_json_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(to_json_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace ovix::core::codec
