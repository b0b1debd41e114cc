#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/value.hpp"

namespace ovix::base::json {

/// Compact: no spaces and no line breaks. Pretty: two-space indentation, each member and
/// element on its own line, ": " between key and value, empty containers as "{}" and "[]".
enum class Style : std::uint8_t { Compact, Pretty };

/// Which characters a string escapes beyond the quote, the backslash and the C0 controls.
/// `Json`: none (non-ASCII UTF-8 and DEL are copied). `Controls`: also DEL (U+007F) and the C1
/// controls (U+0080 to U+009F) as \u00XX, so that a document shown on a terminal cannot drive
/// it; the JSON string stays the same.
enum class Escape : std::uint8_t { Json, Controls };

/// Appends `s` as a JSON string: quotes around, `"` and `\` escaped, \b \t \n \f \r for those
/// controls, every other byte below 0x20 as \u00XX (lower-case hex); all else, including
/// non-ASCII UTF-8 and DEL, copied unchanged unless `escape` asks for more.
void append_string(std::string& out, std::string_view s, Escape escape = Escape::Json);

/// Whether `s` is written unchanged between its quotes under either escape rule: printable
/// ASCII other than `"` and `\`. Asked at compile time of the names a codec writes.
constexpr bool needs_no_escape(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

/// A streaming JSON writer into a caller's string: it places commas, line breaks and
/// indentation, so a struct can be written field by field without building a `Value`.
/// The caller keeps calls balanced (a key before each object member, matching ends).
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact, Escape escape = Escape::Json)
      : out_(out), style_(style), escape_(escape) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  /// The key of the next object member.
  void key(std::string_view k);
  /// `key` for a name that `needs_no_escape`, which the caller has made sure of: it is copied
  /// between its quotes without looking at each byte.
  void plain_key(std::string_view k);

  void null() { raw("null"); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void string(std::string_view s) {
    before_value();
    append_string(out_, s, escape_);
  }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  void integer(I i) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(static_cast<std::int64_t>(i));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(i));
    }
  }
  /// Shortest round-trip text in the value's own width; NaN and the infinities as null.
  void number(double d);
  void number(float f);
  /// A number text written as it stands (the caller guarantees it is a JSON number).
  void raw_number(std::string_view text) { raw(text); }
  /// A whole value; objects come out in their key order.
  void value(const Value& v);

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void raw(std::string_view text) {
    before_value();
    out_.append(text);
  }
  void newline_indent();
  void signed_integer(std::int64_t i);
  void unsigned_integer(std::uint64_t i);

  std::string& out_;
  Style style_;
  Escape escape_;
  int depth_ = 0;
  bool first_ = true;       // nothing written yet in the innermost open container
  bool after_key_ = false;  // a key was written, its value comes next
};

/// The object member `key`: `value` as a JSON string (a text) or integer (a count), or null
/// when it is absent.
template <class T>
void write_or_null(Writer& writer, std::string_view key, const std::optional<T>& value) {
  writer.key(key);
  if (!value) {
    writer.null();
  } else if constexpr (std::is_integral_v<T>) {
    writer.integer(*value);
  } else {
    writer.string(*value);
  }
}

/// Appends the text of `v` in `style`.
void write(std::string& out, const Value& v, Style style = Style::Compact,
           Escape escape = Escape::Json);
/// The compact text of `v`.
std::string to_compact(const Value& v, Escape escape = Escape::Json);
/// The pretty text of `v` (no final newline).
std::string to_pretty(const Value& v, Escape escape = Escape::Json);

}  // namespace ovix::base::json
