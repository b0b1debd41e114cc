// Every message-schema type through the compact encoding (default and filled values), every
// JSON form and TOML, and back to the same compact bytes. Compiled in shards, each over its own
// share of the types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"
#include "core/codec/toml.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/member_kinds.hpp"
#include "core/schema/types.hpp"
#include "core/schema/types/test_names.hpp"

namespace ovix::core::codec {
namespace {

using base::json::Style;
using base::json::Value;
using ::ovix::core::testing::name_of;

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

// Gives every leaf of `v` a value of its own, counted by `k`: wide unsigned values (multi-byte
// varints), negative signed ones, fractional floats, two-element lists, present optionals and
// the last enumerator, so that a field read from the wrong place shows.
template <class T>
void fill_distinct(T& v, int& k) {
  if constexpr (Record<T>) {
    for_each_field<T>([&](const auto& f) { fill_distinct(f.of(v), k); });
  } else if constexpr (Enum<T>) {
    v = enum_info<T>.enumerators.back().value;
  } else if constexpr (std::is_same_v<T, bool>) {
    v = (k++ % 2) == 0;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    v = static_cast<T>(std::numeric_limits<T>::max() - static_cast<T>(k++));
  } else if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(-1 - (k++ % 100));
  } else if constexpr (std::is_floating_point_v<T>) {
    v = static_cast<T>(k++) + static_cast<T>(0.25);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "s" + std::to_string(k++);
  } else if constexpr (IsVector<T>::value) {
    v.resize(2);
    for (auto& e : v) fill_distinct(e, k);
  } else if constexpr (IsArray<T>::value) {
    for (auto& e : v) fill_distinct(e, k);
  } else if constexpr (IsOptional<T>::value) {
    v.emplace();
    fill_distinct(*v, k);
  } else {
    static_assert(sizeof(T) == 0, "field type the test cannot fill");
  }
}

// Field-by-field equality over the field lists (the types declare no operator==).
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (Record<T>) {
    bool equal = true;
    for_each_field<T>([&](const auto& f) { equal = equal && same(f.of(a), f.of(b)); });
    return equal;
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else {
    return a == b;
  }
}

template <class T>
void expect_compact_round_trip(const T& value, const std::string& what) {
  const std::vector<std::uint8_t> bytes = compact_to_bytes(value);
  auto decoded = compact_decode_with_rest<T>(bytes);
  ASSERT_TRUE(decoded) << what << ": " << to_string(decoded.error());
  EXPECT_TRUE(decoded->rest.empty()) << what << ": bytes left over";
  EXPECT_TRUE(same(decoded->value, value)) << what;
  EXPECT_EQ(compact_to_bytes(decoded->value), bytes) << what;
}

template <class T>
void check_compact_round_trips() {
  expect_compact_round_trip(T{}, name_of<T>() + " (default)");
  T filled{};
  int k = 1;
  fill_distinct(filled, k);
  expect_compact_round_trip(filled, name_of<T>() + " (filled)");
}

// One filled value of T (by `seed`) through every JSON form and TOML, back to its compact
// bytes.
template <class T>
void check_json_and_toml(unsigned seed) {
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

// A record's array form: the members of the object form, in declaration order.
template <Record T>
void check_array_form() {
  T original{};
  Filler(3).fill(original);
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

template <class T>
void check_every_codec() {
  SCOPED_TRACE(name_of<T>());
  check_compact_round_trips<T>();
  for (unsigned seed = 1; seed <= 8; ++seed) check_json_and_toml<T>(seed);
  if constexpr (Record<T>) check_array_form<T>();
}

// One loop over this shard's types; the test of each shard has a name of its own.
TEST(SchemaTypes, OVIX_SHARD_NAME(EveryTypeGoesThroughEveryCodecAndBack)) {
  const auto check = [](auto tag) { check_every_codec<typename decltype(tag)::type>(); };
  for_each_type(shard::ThisShard<SchemaTypes>{}, check);
  for_each_type(shard::ThisShard<NestedTypes>{}, check);
}

}  // namespace
}  // namespace ovix::core::codec
