#pragma once

// Message values as JSON values, both ways.
//
// `to_json_value` gives one object member per field under the field's name (so the value
// writes its members sorted by key at every level), integers as decimal numbers, floats as
// their shortest round-trip text in their own width (NaN and the infinities as null), byte
// lists and fixed arrays as arrays, enumerations as their names, empty optionals as null (or
// left out, for a record whose traits set `json_omits_absent`).
//
// `from_json_value` takes the value over. A record accepts an object (members in key
// order; unknown members ignored; a missing required field fails with "missing field `x`")
// or an array (fields in declaration order; "invalid length ..." when short or long).
// Numbers convert from their text: integers only from integer text in range, else
// "invalid number"; floats to the nearest value of their width, an infinity beyond it.
// Errors carry only their message (line 0).
//
// Declared here, instantiated once for every message-schema type in codec_instances.cpp.

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace ovix::core::codec {

/// The JSON value of `value`.
template <class T>
base::json::Value to_json_value(const T& value);

/// Decodes a T from a JSON value.
template <class T>
base::json::JsonResult<T> from_json_value(base::json::Value value);

}  // namespace ovix::core::codec
