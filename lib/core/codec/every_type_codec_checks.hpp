#pragma once

// Test support for every_type_codec_test.cpp: the checks of one type through every codec,
// written once over a table of small functions that convert between the type's compact bytes
// and each codec's form. Each shard of the every-type test fills in the table for its own
// types; the checks (every_type_codec_checks_test.cpp) are compiled once, not once per type.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"
#include "core/codec/toml.hpp"

namespace ovix::core::codec::every_type {

using Bytes = std::vector<std::uint8_t>;

/// A conversion's result, or its error text.
template <class V>
using Outcome = ::ovix::Result<V, std::string>;

/// A value encoded, decoded with the bytes after it, compared and encoded again.
struct CompactTrip {
  Bytes bytes;
  std::string error;  // empty: decoded
  bool rest_empty = false;
  bool same_value = false;  // the decoded value equals the encoded one, field by field
  Bytes again;
};

/// One type's conversions. Every function that takes bytes decodes them as the type first;
/// every function that yields a value of the type yields its compact bytes.
struct TypeOps {
  std::string name;
  bool record = false;
  std::span<const std::string_view> field_names;  // of a record, in declaration order

  /// The default value (`filled` false) or one with a distinct value in every leaf, through
  /// the compact form.
  CompactTrip (*compact_trip)(bool filled);
  /// A value filled from `seed` with values that differ per member.
  Bytes (*filled)(unsigned seed);
  Outcome<std::string> (*to_json_text)(const Bytes&, base::json::Style);
  Outcome<Bytes> (*from_json_text)(std::string_view);
  Outcome<base::json::Value> (*to_json_value)(const Bytes&);
  /// The text of the JSON value's form written straight from the value, in `style`.
  Outcome<std::string> (*to_key_order_text)(const Bytes&, base::json::Style);
  Outcome<Bytes> (*from_json_value)(base::json::Value);
  /// The value with every u64 above the largest i64 lowered to it; `lowered` tells whether
  /// there was one.
  Bytes (*clamp_u64_to_i64)(const Bytes&, bool& lowered);
  TomlResult<std::unique_ptr<toml::node>> (*to_toml_value)(const Bytes&);
  TomlResult<toml::table> (*to_toml_table)(const Bytes&);
  Outcome<Bytes> (*from_toml_value)(const toml::node&);
  /// The bytes decoded into a value that held a distinct value in every leaf before (its
  /// storage reused), as compact bytes.
  Outcome<Bytes> (*decode_over_distinct)(const Bytes&);
};

/// The compact round trips of the default and the distinct value, then filled values through
/// every JSON form and TOML back to the same compact bytes, each of them also decoded over a
/// distinct value, then a record's array form.
void check_every_codec(const TypeOps& ops);

}  // namespace ovix::core::codec::every_type
