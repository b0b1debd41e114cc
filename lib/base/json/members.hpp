#pragma once

// Reading a JSON object member by member on a `Reader`, and records by a table of their fields.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"

namespace ovix::base::json {

/// Reads the object whose `{` the reader's `peek()` has just seen. For each member, `on_key(key)`
/// runs with the reader just past the key (an error it reports, such as a duplicate, points there),
/// then the colon is read and `on_value(key)` reads or skips the value. Both return
/// `JsonResult<void>`; the first failure ends the read.
template <class OnKey, class OnValue>
JsonResult<void> read_members(Reader& r, OnKey&& on_key, OnValue&& on_value) {
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  std::string key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    if (auto k = on_key(std::string_view(key)); !k) return k;
    if (auto c = r.colon(); !c) return c;
    if (auto v = on_value(std::string_view(key)); !v) return v;
  }
  r.close_object();
  r.leave();
  return {};
}

/// A field of a record read by `read_fields`: its key, whether the record needs it, and another
/// key that means the same (empty for none).
struct FieldKey {
  std::string_view name;
  bool required = false;
  std::string_view alias;
};

/// How `read_fields` takes a record written as an array of its field values in order.
enum class ArrayForm : std::uint8_t {
  /// Elements past the last field are skipped; a required field without an element is a
  /// "missing field".
  Lenient,
  /// More elements than fields, or too few for the required ones, is an "invalid length".
  Exact,
};

/// Reads the record `record` at the reader as an object (members in any order, unknown keys
/// skipped, a repeated key an error) or as an array of its field values in order (`form`).
/// `fields[i]` has the members of a `FieldKey`; `read_field(i)` reads the value of field i at the
/// reader's position (an optional field reads a null as absent itself). Anything else at the
/// reader is an invalid type ("struct <record>").
template <class Fields, class ReadField>
JsonResult<void> read_fields(Reader& r, std::string_view record, const Fields& fields,
                             ArrayForm form, ReadField&& read_field) {
  const std::size_t n = std::size(fields);
  std::vector<bool> seen(n, false);
  const int next = r.peek();
  if (next == '[') {
    if (auto e = r.enter(); !e) return e;
    bool first = true;
    std::size_t i = 0;
    for (;; ++i) {
      if (form == ArrayForm::Exact && i == n) {
        r.leave();
        return r.end_exact_array();
      }
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      if (i < n) {
        if (auto e = read_field(i); !e) return e;
        seen[i] = true;
      } else if (auto s = r.skip_value(); !s) {
        return s;
      }
    }
    r.close_array();
    r.leave();
    if (form == ArrayForm::Exact) {
      for (std::size_t j = i; j < n; ++j) {
        if (!fields[j].required) continue;
        return fail(r.error_here("invalid length " + std::to_string(i) + ", expected struct " +
                                 std::string(record) + " with " + std::to_string(n) + " elements"));
      }
      return {};
    }
  } else if (next == '{') {
    std::size_t index = n;
    auto members = read_members(
        r,
        [&](std::string_view key) -> JsonResult<void> {
          index = 0;
          while (index < n && fields[index].name != key &&
                 (fields[index].alias.empty() || fields[index].alias != key)) {
            ++index;
          }
          if (index == n || !seen[index]) return {};
          return fail(r.error_here("duplicate field `" + std::string(fields[index].name) + "`"));
        },
        [&](std::string_view) -> JsonResult<void> {
          if (index == n) return r.skip_value();
          seen[index] = true;
          return read_field(index);
        });
    if (!members) return members;
  } else {
    return fail(r.invalid_type("struct " + std::string(record)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i].required && !seen[i]) {
      return fail(r.error_here("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  return {};
}

}  // namespace ovix::base::json
