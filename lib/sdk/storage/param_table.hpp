#pragma once

// Dotted keys over TOML tables, and the normalisation of stored parameter tables.
//
// A dotted key ("calibration.hand_model_path") names nested tables: every segment but the
// last is a table, the last holds the value. Keys are split on every ".".

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "core/codec/toml_library.hpp"
#include "core/device_class.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// An owned TOML value (string, integer, float, boolean, date-time, array or table).
using TomlNodePtr = std::unique_ptr<toml::node>;

/// A deep copy of `node`.
TomlNodePtr clone_node(const toml::node& node);

/// The value under `key`, or nullptr when a segment is missing or is not a table.
const toml::node* find_dotted(const toml::table& table, std::string_view key);

/// The leading segments of `key` ("a" or "a.b" of "a.b.c") that hold a value other than a
/// table, where `key` needs one to go through; none when every segment present is a table.
std::optional<std::string_view> segment_holding_value(const toml::table& table,
                                                      std::string_view key);

/// Stores a copy of `value` under `key`, creating missing intermediate tables. A segment that
/// holds a value other than a table fails with `Internal` "path conflict: expected table but
/// found value" and changes nothing.
Result<void, SdkError> insert_dotted(toml::table& table, std::string_view key,
                                     const toml::node& value);

/// Removes `key` and returns its value, or nullptr when there was none.
TomlNodePtr remove_dotted(toml::table& table, std::string_view key);

/// Removes every empty table below `table`, recursively (a table that becomes empty after
/// its empty sub-tables went goes too).
void prune_empty_tables(toml::table& table);

/// Normalises a stored table in place: drops `meta`; for the glove class removes runtime and
/// legacy keys, migrates the hand-model keys and the hand profile, drops defaults; prunes
/// empty tables. True when the table changed, or when it held something and is now empty.
bool normalize_param_table(std::uint8_t device_class, toml::table& table);

}  // namespace ovix::sdk
