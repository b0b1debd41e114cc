// Every message-schema type through the compact encoding (default and filled values), every
// JSON form and TOML, and back to the same compact bytes. Compiled in shards, each over its own
// share of the types. Each type contributes only the small conversions of its table
// (every_type_codec_checks.hpp); the checks over the table are compiled once.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/codec/every_type_codec_checks.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"
#include "core/codec/toml.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/member_kinds.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "core/schema/types/test_names.hpp"

namespace ovix::core::codec {
namespace {

using base::json::Style;
using base::json::Value;
using every_type::Bytes;
using every_type::Outcome;
using ::ovix::core::testing::name_of;

// Fills every member of a value, in one of two ways:
// - `random(seed)`: values that differ per member and exercise the float layouts, with
//   extreme integers now and then, lists of 0-2 elements and optionals present or not;
// - `distinct()`: a value of its own in every leaf, counted up: wide unsigned values
//   (multi-byte varints), negative signed ones, fractional floats, two-element lists, present
//   optionals and the last enumerator, so that a field read from the wrong place shows.
class Filler {
 public:
  static Filler random(unsigned seed) { return Filler(seed, false); }
  static Filler distinct() { return Filler(0, true); }

  template <class T>
  void fill(T& v) {
    if constexpr (Record<T>) {
      for_each_field<T>([&](const auto& f) { fill(f.of(v)); });
    } else if constexpr (Enum<T>) {
      const auto& list = enum_info<T>.enumerators;
      v = list[distinct_ ? list.size() - 1 : rng_() % list.size()].value;
    } else if constexpr (IsOptional<T>::value) {
      if (distinct_ || (rng_() & 1)) {
        v.emplace();
        fill(*v);
      } else {
        v.reset();
      }
    } else if constexpr (IsVector<T>::value) {
      v.resize(distinct_ ? 2 : rng_() % 3);
      for (auto& e : v) fill(e);
    } else if constexpr (IsArray<T>::value) {
      for (auto& e : v) fill(e);
    } else if constexpr (IsMap<T>::value) {
      for (int i = 0; i < 2; ++i) fill(v["k" + std::to_string(rng_() % 10)]);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      fill_integer(v);
    } else {
      fill_leaf(v);
    }
  }

 private:
  Filler(unsigned seed, bool distinct) : rng_(seed), distinct_(distinct) {}

  template <class T>
  void fill_integer(T& v) {
    if (distinct_) {
      if constexpr (std::is_unsigned_v<T>) {
        v = static_cast<T>(std::numeric_limits<T>::max() - static_cast<T>(k_++));
      } else {
        v = static_cast<T>(-1 - (k_++ % 100));
      }
      return;
    }
    // Extremes now and then, to catch width and sign faults.
    switch (rng_() % 4) {
      case 0:
        v = std::numeric_limits<T>::max();
        break;
      case 1:
        v = std::numeric_limits<T>::min();
        break;
      default:
        v = static_cast<T>(rng_());
    }
  }

  void fill_leaf(bool& v) { v = distinct_ ? (k_++ % 2) == 0 : (rng_() & 1) != 0; }
  void fill_leaf(float& v) {
    v = distinct_ ? static_cast<float>(k_++) + 0.25f : static_cast<float>(sample_float());
  }
  void fill_leaf(double& v) { v = distinct_ ? static_cast<double>(k_++) + 0.25 : sample_float(); }
  void fill_leaf(std::string& v) {
    static const char* samples[] = {"", "base", "quote\"back\\slash", "line\nfeed\x01",
                                    "\xe2\x9c\x94 utf8"};
    v = distinct_ ? "s" + std::to_string(k_++) : samples[rng_() % std::size(samples)];
  }
  void fill_leaf(Value& v) {
    v = Value::object({{"b", 1}, {"a", Value::array({true, nullptr, "x"})}});
  }

  double sample_float() {
    static const double samples[] = {0.1,    -0.0, 1.0,      250.0,      1e20,
                                     1.5e-7, 12.5, -3.25e-5, 123456.789, 3.4e38};
    return samples[rng_() % std::size(samples)];
  }

  std::mt19937 rng_;
  bool distinct_;
  int k_ = 1;
};

// Lowers every u64 inside `v` above the largest i64 to it (TOML integers are signed 64-bit);
// true when there was one.
template <class T>
bool clamp_u64_to_i64(T& v) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (v <= most) return false;
    v = most;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return v && clamp_u64_to_i64(*v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    bool lowered = false;
    for (auto& e : v) lowered = clamp_u64_to_i64(e) || lowered;
    return lowered;
  } else if constexpr (IsMap<T>::value) {
    bool lowered = false;
    for (auto& [k, e] : v) lowered = clamp_u64_to_i64(e) || lowered;
    return lowered;
  } else if constexpr (Record<T>) {
    bool lowered = false;
    for_each_field<T>([&](const auto& f) { lowered = clamp_u64_to_i64(f.of(v)) || lowered; });
    return lowered;
  } else {
    return false;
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

// The conversions of T between its compact bytes and each codec's form.
template <class T>
struct Conversions {
  // Decodes `bytes` into `out`; the error text, empty on success.
  static std::string decode(const Bytes& bytes, T& out) {
    auto decoded = compact_decode_with_rest<T>(bytes);
    if (!decoded) return "compact: " + std::string(to_string(decoded.error()));
    out = std::move(decoded->value);
    return {};
  }

  static every_type::CompactTrip compact_trip(bool filled) {
    T value{};
    if (filled) Filler::distinct().fill(value);
    every_type::CompactTrip trip;
    trip.bytes = compact_to_bytes(value);
    auto decoded = compact_decode_with_rest<T>(trip.bytes);
    if (!decoded) {
      trip.error = to_string(decoded.error());
      return trip;
    }
    trip.rest_empty = decoded->rest.empty();
    trip.same_value = same(decoded->value, value);
    trip.again = compact_to_bytes(decoded->value);
    return trip;
  }

  static Bytes filled(unsigned seed) {
    T value{};
    Filler::random(seed).fill(value);
    return compact_to_bytes(value);
  }

  static Outcome<std::string> to_json_text(const Bytes& bytes, Style style) {
    T value{};
    if (std::string error = decode(bytes, value); !error.empty()) return fail(std::move(error));
    return codec::to_json_text(value, style);
  }

  static Outcome<Bytes> from_json_text(std::string_view text) {
    auto value = codec::from_json_text<T>(text);
    if (!value) return fail(value.error().text());
    return compact_to_bytes(*value);
  }

  static Outcome<Value> to_json_value(const Bytes& bytes) {
    T value{};
    if (std::string error = decode(bytes, value); !error.empty()) return fail(std::move(error));
    return codec::to_json_value(value);
  }

  static Outcome<std::string> to_key_order_text(const Bytes& bytes, Style style) {
    T value{};
    if (std::string error = decode(bytes, value); !error.empty()) return fail(std::move(error));
    std::string out;
    base::json::Writer writer(out, style);
    codec::write_json_key_order(writer, value);
    return out;
  }

  static Outcome<Bytes> from_json_value(Value tree) {
    auto value = codec::from_json_value<T>(std::move(tree));
    if (!value) return fail(value.error().text());
    return compact_to_bytes(*value);
  }

  static Bytes clamp(const Bytes& bytes, bool& lowered) {
    T value{};
    lowered = false;
    if (!decode(bytes, value).empty()) return bytes;
    lowered = clamp_u64_to_i64(value);
    return compact_to_bytes(value);
  }

  static TomlResult<std::unique_ptr<toml::node>> to_toml_value(const Bytes& bytes) {
    T value{};
    if (std::string error = decode(bytes, value); !error.empty()) {
      return fail(TomlError{std::move(error), {}});
    }
    return codec::to_toml_value(value);
  }

  static TomlResult<toml::table> to_toml_table(const Bytes& bytes) {
    T value{};
    if (std::string error = decode(bytes, value); !error.empty()) {
      return fail(TomlError{std::move(error), {}});
    }
    return codec::to_toml_table(value);
  }

  static Outcome<Bytes> from_toml_value(const toml::node& node) {
    auto value = codec::from_toml_value<T>(node);
    if (!value) return fail(value.error().text());
    return compact_to_bytes(*value);
  }

  static Outcome<Bytes> decode_over_distinct(const Bytes& bytes) {
    T value{};
    Filler::distinct().fill(value);
    auto rest = compact_decode_into(std::span<const std::uint8_t>(bytes), value);
    if (!rest) return fail("compact: " + std::string(to_string(rest.error())));
    if (!rest->empty()) return fail(std::string("bytes left over"));
    return compact_to_bytes(value);
  }
};

template <class T>
every_type::TypeOps ops_of() {
  using C = Conversions<T>;
  every_type::TypeOps ops{name_of<T>(),        Record<T>,           {},
                          &C::compact_trip,    &C::filled,          &C::to_json_text,
                          &C::from_json_text,  &C::to_json_value,   &C::to_key_order_text,
                          &C::from_json_value, &C::clamp,           &C::to_toml_value,
                          &C::to_toml_table,   &C::from_toml_value, &C::decode_over_distinct};
  if constexpr (Record<T>) ops.field_names = FieldFacts<T>::names;
  return ops;
}

// One loop over this shard's types; the test of each shard has a name of its own.
TEST(SchemaTypes, OVIX_SHARD_NAME(EveryTypeGoesThroughEveryCodecAndBack)) {
  const auto check = [](auto tag) {
    every_type::check_every_codec(ops_of<typename decltype(tag)::type>());
  };
  for_each_type(shard::ThisShard<SchemaTypes>{}, check);
  for_each_type(shard::ThisShard<NestedTypes>{}, check);
}

}  // namespace
}  // namespace ovix::core::codec
