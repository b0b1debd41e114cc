#pragma once

// Reading a JSON object member by member where a key given twice is an error (the value model
// keeps the last of equal keys, which would hide a second, conflicting entry).

#include <set>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"

namespace ovix::tactile::internal {

/// Reads the object at the reader's position, calling `member(key)` after each key's colon;
/// `member` reads (or skips) the value. A second use of a key fails with "duplicate field
/// `key`"; a value that is no object fails as an invalid type described by `what`.
template <class F>
base::json::JsonResult<void> read_object(base::json::Reader& r, std::string_view what,
                                         F&& member) {
  if (r.peek() != '{') return fail(r.invalid_type(what));
  if (auto e = r.enter(); !e) return e;
  std::set<std::string, std::less<>> seen;
  bool first = true;
  std::string key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (!seen.insert(key).second) return fail(r.error_here("duplicate field `" + key + "`"));
    if (auto c = r.colon(); !c) return c;
    if (auto m = member(key); !m) return m;
  }
  r.close_object();
  r.leave();
  return {};
}

}  // namespace ovix::tactile::internal
