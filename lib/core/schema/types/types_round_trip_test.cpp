// Every message-schema type survives the compact encoding, with default values and with a
// value of its own in every leaf. Compiled in shards, each over its own share of the types.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/schema/member_kinds.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "core/schema/types/test_names.hpp"

namespace ovix::core {
namespace {

using testing::name_of;
using Bytes = std::vector<std::uint8_t>;

// Gives every leaf of `v` a value of its own, counted by `k`: wide unsigned values (multi-byte
// varints), negative signed ones, fractional floats, two-element lists, present optionals and
// the last enumerator, so that a field read from the wrong place shows.
template <class T>
void fill(T& v, int& k) {
  if constexpr (Record<T>) {
    for_each_field<T>([&](const auto& f) { fill(f.of(v), k); });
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
    for (auto& e : v) fill(e, k);
  } else if constexpr (IsArray<T>::value) {
    for (auto& e : v) fill(e, k);
  } else if constexpr (IsOptional<T>::value) {
    v.emplace();
    fill(*v, k);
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
void expect_round_trip(const T& value, const std::string& what) {
  const Bytes bytes = compact_to_bytes(value);
  auto decoded = compact_decode_with_rest<T>(bytes);
  ASSERT_TRUE(decoded) << what << ": " << to_string(decoded.error());
  EXPECT_TRUE(decoded->rest.empty()) << what << ": bytes left over";
  EXPECT_TRUE(same(decoded->value, value)) << what;
  EXPECT_EQ(compact_to_bytes(decoded->value), bytes) << what;
}

template <class T>
void check_round_trips() {
  expect_round_trip(T{}, name_of<T>() + " (default)");
  T filled{};
  int k = 1;
  fill(filled, k);
  expect_round_trip(filled, name_of<T>() + " (filled)");
}

TEST(SchemaTypes, OVIX_SHARD_NAME(EveryTypeRoundTripsThroughTheCompactEncoding)) {
  const auto check = [](auto tag) { check_round_trips<typename decltype(tag)::type>(); };
  for_each_type(shard::ThisShard<SchemaTypes>{}, check);
  for_each_type(shard::ThisShard<NestedTypes>{}, check);
}

}  // namespace
}  // namespace ovix::core
