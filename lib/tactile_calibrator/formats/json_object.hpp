#pragma once

// Reading a JSON object member by member where a key given twice is an error (the value model
// keeps the last of equal keys, which would hide a second, conflicting entry).

#include <set>
#include <string>
#include <string_view>

#include "base/json/members.hpp"
#include "base/json/reader.hpp"

namespace ovix::tactile::internal {

/// Reads the object at the reader's position, calling `member(key)` after each key's colon;
/// `member` reads (or skips) the value. A second use of a key fails with "duplicate field
/// `key`"; a value that is no object fails as an invalid type described by `what`.
template <class F>
base::json::JsonResult<void> read_object(base::json::Reader& r, std::string_view what, F&& member) {
  if (r.peek() != '{') return fail(r.invalid_type(what));
  std::set<std::string, std::less<>> seen;
  return base::json::read_members(
      r,
      [&](std::string_view key) -> base::json::JsonResult<void> {
        if (seen.emplace(key).second) return {};
        return fail(r.error_here("duplicate field `" + std::string(key) + "`"));
      },
      [&](std::string_view key) { return member(std::string(key)); });
}

}  // namespace ovix::tactile::internal
