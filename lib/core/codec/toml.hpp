#pragma once

// Message values as TOML values (the SDK's parameter store), both ways.
//
// `to_toml_value` builds a table with one entry per field under the field's name (toml++
// tables keep keys in byte order); integers become TOML integers (a u64 above the largest
// i64 fails with "u64 value was too large"), floats 64-bit floats (a NaN with its sign
// cleared), lists and fixed arrays arrays, nested records tables, enumerations their names;
// an empty optional leaves its key out.
//
// `from_toml_value` reads a table (keys in ascending order, unknown keys ignored) or an
// array (fields by position). A refusal carries the message and the path of table keys
// that led to it.
//
// Declared here, instantiated once for every message-schema type in codec_instances.cpp.

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/codec/toml_library.hpp"

namespace ovix::core::codec {

/// A refused TOML conversion: the message and the keys from the outermost table down.
struct TomlError {
  std::string message;
  std::vector<std::string> path;

  /// The message and a line feed; with a key path a second line "in `a.b`" and a line feed.
  std::string text() const;

  friend bool operator==(const TomlError&, const TomlError&) = default;
};

template <class T>
using TomlResult = ::ovix::Result<T, TomlError>;

/// The TOML value of `value`: a `toml::table` for a record, a `toml::array` for a list or
/// fixed array, else a `toml::value` of the value's kind.
template <class T>
TomlResult<std::unique_ptr<toml::node>> to_toml_value(const T& value);

/// `to_toml_value` of a record, as its table (an empty table for a type that is no record).
template <class T>
TomlResult<toml::table> to_toml_table(const T& value);

/// Decodes a T from a TOML value.
template <class T>
TomlResult<T> from_toml_value(const toml::node& value);

}  // namespace ovix::core::codec
