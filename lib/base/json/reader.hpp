#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/ascii.hpp"

namespace ovix::base::json {

/// Whether the `n` bytes at `a` and at `b` are the same, a word at a time (the last word
/// overlapping the one before it), without a call for the short runs of member names.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::uint64_t x, y;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    std::uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

/// Nesting budget of one document: at most 127 arrays and objects can be open at once.
inline constexpr std::uint8_t kNestingBudget = 128;

/// A JSON text reader (RFC 8259, no extensions) that the typed decoders drive token by token.
/// It reads the text in place, in one pass, and gives every error its message and position.
///
/// Whitespace is exactly space, tab, line feed and carriage return; each step skips it first.
/// The text must outlive the reader. After an error the reader is only to be dropped.
///
/// Error placement: syntax errors stand at the byte that broke the rule (the last byte of the
/// text at its end); errors about a value that was read (invalid type, invalid value, number
/// out of range) just behind that value; errors raised after a container was closed (invalid
/// length, missing field) just behind its closing bracket.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // --- position and errors -------------------------------------------------------------

  /// Skips whitespace; the next byte (0..255) without consuming it, or -1 at the end.
  [[gnu::always_inline]] int peek() {
    const std::size_t n = text_.size();
    while (pos_ < n && is_markup_space(text_[pos_])) ++pos_;
    return pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  /// Consumes the byte that `peek` returned.
  void bump() { ++pos_; }
  std::size_t position() const { return pos_; }
  /// Bytes of the text not read yet.
  std::size_t remaining() const { return text_.size() - pos_; }

  /// An error placed at the next unread byte (at the end of the text: its last byte).
  Error error_next(std::string_view message) const;
  /// An error placed just behind what has been read.
  Error error_here(std::string_view message) const;

  // --- steps --------------------------------------------------------------------------------
  // Each step returns true, or stores its error and returns false; `take_error` then gives
  // the error. Steps carry no text until an error happens; the typed decoders drive them.

  /// Stores `error` as the reader's error; returns false.
  bool raise(Error error) {
    error_ = std::move(error);
    return false;
  }
  /// The error stored by the failed step.
  Error take_error() { return std::move(error_); }

  /// Whitespace up to the end of the text, else "trailing characters".
  bool take_end();
  /// Takes one level of the nesting budget for the bracket just peeked (not consumed) and
  /// consumes it; "recursion limit exceeded" at the bracket when the budget is used up.
  bool open();
  /// Gives the level back.
  void leave() { ++depth_; }

  /// An integer within [0, max]; `expected` names the kind ("u8"). Floats are an invalid
  /// type, out-of-range integers an invalid value.
  bool take_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  /// An integer within [min, max]; `expected` names the kind ("i16").
  bool take_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
  /// Any number, rounded once to the nearest double; "number out of range" beyond it.
  bool take_f64(double& out);
  /// Any number, rounded once from its decimal text to the nearest float.
  bool take_f32(float& out);
  bool take_bool(bool& out);
  /// A JSON string; escapes decoded, the text checked to be UTF-8.
  bool take_string(std::string& out);
  /// Consumes a `null` if one comes next (`was_null` true); consumes nothing for another value.
  bool take_null(bool& was_null);
  /// Any value into the value model; its arrays and objects use the nesting budget.
  bool take_value(Value& out);
  /// Checks and skips one value of any depth without storing it or using the budget.
  bool skip();
  /// Stores the invalid-type error of `invalid_type`; returns false.
  bool raise_invalid_type(std::string_view expected) { return raise(invalid_type(expected)); }

  // Arrays and objects: the caller peeks the bracket and calls `open`, then loops; `first`
  // starts true.

  /// Whether another element follows in the array (`more`).
  bool take_element(bool& first, bool& more);
  /// The end of an array that must hold no more elements: `]`, else "trailing comma" or
  /// "trailing characters".
  bool take_exact_array_end();
  /// Whether another member follows in the object (`more`); its key (escapes decoded, the
  /// closing quote consumed) stays valid until the next step. A key without escapes is a view
  /// of the text itself.
  bool take_key(bool& first, std::string_view& key, bool& more);
  /// Takes the next member's key and its `:` when they are exactly `"name":` (after the `,`
  /// unless `first`), and true; otherwise consumes nothing but white space, and false: the
  /// caller then goes on with `take_key`. The caller has made sure that `name` is printable
  /// ASCII other than `"` and `\`, which reads unchanged between quotes.
  [[gnu::always_inline]] bool take_plain_member(bool& first, std::string_view name) {
    std::size_t p = static_cast<std::size_t>(peek() < 0 ? text_.size() : pos_);
    if (!first) {
      if (p >= text_.size() || text_[p] != ',') return false;
      ++p;
      while (p < text_.size() && is_markup_space(text_[p])) ++p;
    }
    const std::size_t n = name.size();
    if (text_.size() - p < n + 3 || text_[p] != '"' || text_[p + n + 1] != '"' ||
        text_[p + n + 2] != ':' || !same_bytes(text_.data() + p + 1, name.data(), n)) {
      return false;
    }
    pos_ = p + n + 3;
    first = false;
    return true;
  }
  /// The `:` after a key.
  bool take_colon() {
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      return true;
    }
    return take_colon_slow();
  }
  /// Consumes the `]` after `take_element` said no more.
  void close_array() { ++pos_; }
  /// Consumes the `}` after `take_key` said no more.
  void close_object() { ++pos_; }

  // --- the same steps as results -----------------------------------------------------------

  JsonResult<void> expect_end() { return result(take_end()); }
  JsonResult<void> enter() { return result(open()); }
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) {
    std::uint64_t v = 0;
    const bool ok = take_unsigned(max, expected, v);
    return result(ok, v);
  }
  JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max,
                                       std::string_view expected) {
    std::int64_t v = 0;
    const bool ok = take_signed(min, max, expected, v);
    return result(ok, v);
  }
  JsonResult<double> read_f64() {
    double v = 0;
    const bool ok = take_f64(v);
    return result(ok, v);
  }
  JsonResult<float> read_f32() {
    float v = 0;
    const bool ok = take_f32(v);
    return result(ok, v);
  }
  JsonResult<bool> read_bool() {
    bool v = false;
    const bool ok = take_bool(v);
    return result(ok, v);
  }
  JsonResult<void> read_string(std::string& out) { return result(take_string(out)); }
  JsonResult<bool> read_null() {
    bool v = false;
    const bool ok = take_null(v);
    return result(ok, v);
  }
  JsonResult<Value> read_value() {
    Value v;
    if (!take_value(v)) return fail(take_error());
    return v;
  }
  JsonResult<void> skip_value() { return result(skip()); }
  JsonResult<bool> next_element(bool& first) {
    bool more = false;
    const bool ok = take_element(first, more);
    return result(ok, more);
  }
  JsonResult<void> end_exact_array() { return result(take_exact_array_end()); }
  /// As `take_key`, the key copied into `key`.
  JsonResult<bool> next_key(bool& first, std::string& key) {
    std::string_view view;
    bool more = false;
    if (!take_key(first, view, more)) return fail(take_error());
    if (more) key.assign(view);
    return more;
  }
  JsonResult<void> colon() { return result(take_colon()); }

  /// The invalid-type error for the value at the position: reads that value (a literal,
  /// number or string; a bracket is not consumed) and describes it ("null", "boolean
  /// `true`", "integer `5`", "number" for any other number, "string \"x\"", "sequence",
  /// "map"); "expected value" when no value starts there.
  Error invalid_type(std::string_view expected);

 private:
  struct NumberToken {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool is_float = false;        // a fraction, an exponent, "-0", or an integer beyond 64 bits
    std::uint64_t magnitude = 0;  // the integer's absolute value when !is_float
    // The value is digits * 10^exponent (sign apart) when every digit fit (`digits_exact`).
    std::uint64_t digits = 0;
    int exponent = 0;
    bool digits_exact = false;
  };

  JsonResult<void> result(bool ok) {
    if (!ok) return fail(take_error());
    return {};
  }
  template <class T>
  JsonResult<T> result(bool ok, T value) {
    if (!ok) return fail(take_error());
    return value;
  }

  Error error_at(std::size_t consumed, std::string_view message) const;
  bool literal(std::string_view rest);
  bool scan_number(NumberToken& t);
  bool scan_integer(std::string_view expected, NumberToken& t);
  bool scan_string(std::string* out);
  bool scan_key(std::string_view& key);
  bool take_colon_slow();
  // The steps' full scans, for every number their one-pass reading leaves to them.
  [[gnu::noinline]] bool take_unsigned_scanned(std::uint64_t max, std::string_view expected,
                                               std::uint64_t& out);
  [[gnu::noinline]] bool take_f64_scanned(double& out);
  [[gnu::noinline]] bool take_f32_scanned(float& out);
  bool open_key(bool& first, bool& more);
  bool number_to_f64(const NumberToken& t, double& out);
  std::string describe_number(const NumberToken& t) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint8_t depth_ = kNestingBudget;
  Error error_;
  std::string key_;  // an escaped key, decoded
};

/// A text between double quotes as error messages quote it: `"` and `\` escaped with a
/// backslash, tab, carriage return, line feed and NUL as \t \r \n \0, other controls as
/// \u{hex}.
std::string quoted_for_error(std::string_view s);

/// Reads a whole text as one value ("trailing characters" for anything but whitespace after).
JsonResult<Value> parse(std::string_view text);

}  // namespace ovix::base::json
