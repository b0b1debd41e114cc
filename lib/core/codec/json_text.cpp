/*
 * Reads records and enumerators from JSON text without being a template: callers pass tables of
 * names, defaults and per-field functions, and the record as an untyped pointer. read_record looks
 * at the first character, walks the array or object form and calls the field's function for each
 * value, which may come back here for a nested record. Functions return false after storing their
 * error in the reader, so a caller must stop at once and pass the false on. A record that failed
 * may be partly filled.
 */
#include "core/codec/json_text_impl.hpp"

namespace ovix::core::codec::text_internal {
namespace {

[[gnu::cold]] Error invalid_length(const Reader& r, std::size_t index,
                                   std::string_view expectation) {
  return r.error_here("invalid length " + std::to_string(index) + ", expected " +
                      std::string(expectation));
}

[[gnu::cold]] Error missing_field(const Reader& r, std::string_view name) {
  return r.error_here("missing field `" + std::string(name) + "`");
}

[[gnu::cold]] Error duplicate_field(const Reader& r, std::string_view name) {
  return r.error_here("duplicate field `" + std::string(name) + "`");
}

[[gnu::cold]] Error invalid_struct(Reader& r, std::string_view type) {
  return r.invalid_type("struct " + std::string(type));
}

// The table entry is null for a field without a default, so callers check `shape.defaults` first.
// The default is JSON text parsed by a reader of its own, whose error is moved into this one.
bool take_default(Reader& r, const RecordCodec& codec, std::size_t index, void* record) {
  auto e = codec.defaults[index](record);
  return e ? true : r.raise(std::move(e.error()));
}

}  // namespace

bool raise_not_an_array_of(Reader& r, std::size_t length) {
  return r.raise_invalid_type("an array of length " + std::to_string(length));
}

bool raise_array_too_short(Reader& r, std::size_t count, std::size_t length) {
  return r.raise(invalid_length(r, count, "an array of length " + std::to_string(length)));
}

bool read_record(Reader& r, const RecordCodec& codec, void* record) {
  const RecordShape& shape = *codec.shape;
  const std::size_t n = shape.count;
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  if (c == '[') {
    if (!r.open()) return false;
    bool first = true;
    bool more = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.take_element(first, more)) return false;
      if (!more) {
        r.close_array();
        // The array ended: defaulted fields take their defaults, any other fails.
        for (; i < n; ++i) {
          // Only a default can stand in for a missing position; being optional does not help here,
          // unlike in the object form. With three fields, none defaulted, `[1,2]` fails with
          // invalid length 2.
          if (shape.defaults[i].empty()) {
            return r.raise(invalid_length(r, i, struct_length_expectation(shape.type_name, n)));
          }
          if (!take_default(r, codec, i, record)) return false;
        }
        r.leave();
        return true;
      }
      if (!codec.read[i](r, record)) return false;
    }
    r.leave();
    return r.take_exact_array_end();
  }
  if (c == '{') {
    if (!r.open()) return false;
    // Records have at most 64 fields (the field-list macro's limit).
    std::uint64_t seen = 0;
    bool first = true;
    bool more = false;
    std::string_view key;
    std::size_t next = 0;  // where the next member's name is looked for first
    while (true) {
      std::size_t index = next;
      // The member that follows in declaration order, written `"name":` and not seen yet, is
      // taken at once; any other goes through the key's lookup.
      if (!codec.plain_names || next >= n || (seen & (std::uint64_t{1} << next)) != 0 ||
          !r.take_plain_member(first, shape.names[next])) {
        if (!r.take_key(first, key, more)) return false;
        if (!more) break;
        // The key view lasts only until the reader's next step, so the lookup must come before the
        // colon is taken.
        index = shape.find(key, next);
        // The quick match refuses a field already seen, so a repeated member ends up here:
        // `{"a":1,"a":2}` fails at the second name, before its value is read.
        if (index < n && (seen & (std::uint64_t{1} << index)) != 0) {
          return r.raise(duplicate_field(r, shape.names[index]));
        }
        if (!r.take_colon()) return false;
        if (index == n) {
          // This value turns the quick match off: after an unknown member, names go through the
          // lookup until a known one sets `next` again.
          next = n + 1;
          if (!r.skip()) return false;
          continue;
        }
      }
      next = index + 1;
      seen |= std::uint64_t{1} << index;
      if (!codec.read[index](r, record)) return false;
    }
    r.leave();
    r.close_object();
    for (std::size_t i = 0; i < n; ++i) {
      // An absent optional field without a default is not touched and keeps what the record held
      // on entry.
      if (seen & (std::uint64_t{1} << i)) continue;
      if (!shape.defaults[i].empty()) {
        if (!take_default(r, codec, i, record)) return false;
      } else if (!shape.optional[i]) {
        return r.raise(missing_field(r, shape.names[i]));
      }
    }
    return true;
  }
  return r.raise(invalid_struct(r, shape.type_name));
}

bool read_enum_position(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  auto by_name = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    return r.raise(r.error_here("unknown variant `" + std::string(name) + "`, expected " +
                                enum_expectation(names)));
  };
  if (c == '"') {
    std::string name;
    return r.take_string(name) && by_name(name);
  }
  if (c == '{') {
    // {"Variant": null}: a unit variant written as an externally tagged object.
    if (!r.open()) return false;
    // The member's name is the variant's identifier: a value of another kind there is
    // described against that expectation.
    if (const int key = r.peek(); key >= 0 && key != '"' && key != '}') {
      return r.raise_invalid_type("variant identifier");
    }
    bool first = true;
    bool more = false;
    std::string_view name;
    // An empty object gets past the check above; it comes out with `more` false and is refused
    // below.
    if (!r.take_key(first, name, more)) return false;
    if (!more) return r.raise(r.error_next("expected value"));
    if (!by_name(name) || !r.take_colon()) return false;
    bool null = false;
    if (!r.take_null(null)) return false;
    if (!null) return r.raise_invalid_type("unit");
    r.leave();
    // Only one member is allowed: in `{"A":null,"B":null}` the comma is met here and gives
    // "expected value".
    const int end = r.peek();
    if (end == '}') {
      r.close_object();
      return true;
    }
    if (end < 0) return r.raise(r.error_here("EOF while parsing an object"));
    return r.raise(r.error_next("expected value"));
  }
  return r.raise(r.error_next("expected value"));
}

}  // namespace ovix::core::codec::text_internal
