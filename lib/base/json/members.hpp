#pragma once

// Reading a JSON object member by member on a `Reader`.

#include <string>
#include <string_view>

#include "base/json/reader.hpp"

namespace ovix::base::json {

/// Reads the object whose `{` the reader's `peek()` has just seen. For each member, `on_key(key)` runs with
/// the reader just past the key (an error it reports, such as a duplicate, points there), then
/// the colon is read and `on_value(key)` reads or skips the value. Both return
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

}  // namespace ovix::base::json
