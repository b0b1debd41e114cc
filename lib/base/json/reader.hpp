#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace ovix::base::json {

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
  int peek();
  /// Consumes the byte that `peek` returned.
  void bump() { ++pos_; }
  std::size_t position() const { return pos_; }

  /// An error placed at the next unread byte (at the end of the text: its last byte).
  Error error_next(std::string_view message) const;
  /// An error placed just behind what has been read.
  Error error_here(std::string_view message) const;

  /// Whitespace up to the end of the text, else "trailing characters".
  JsonResult<void> expect_end();

  // --- nesting ---------------------------------------------------------------------------

  /// Takes one level of the budget for the bracket just peeked (not consumed) and consumes
  /// it; "recursion limit exceeded" at the bracket when the budget is used up.
  JsonResult<void> enter();
  /// Gives the level back.
  void leave() { ++depth_; }

  // --- scalars -----------------------------------------------------------------------------

  /// An integer within [0, max]; `expected` names the kind ("u8"). Floats are an invalid
  /// type, out-of-range integers an invalid value.
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  /// An integer within [min, max]; `expected` names the kind ("i16").
  JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max,
                                       std::string_view expected);
  /// Any number, rounded once to the nearest double; "number out of range" beyond it.
  JsonResult<double> read_f64();
  /// Any number, rounded once from its decimal text to the nearest float.
  JsonResult<float> read_f32();
  JsonResult<bool> read_bool();
  /// A JSON string; escapes decoded, the text checked to be UTF-8.
  JsonResult<void> read_string(std::string& out);
  /// Consumes a `null` if one comes next (true); false, consuming nothing, for another value.
  JsonResult<bool> read_null();
  /// Reads any value into the value model; its arrays and objects use the nesting budget.
  JsonResult<Value> read_value();
  /// Checks and skips one value of any depth without storing it or using the budget.
  JsonResult<void> skip_value();

  /// The invalid-type error for the value at the position: reads that value (a literal,
  /// number or string; a bracket is not consumed) and describes it ("null", "boolean
  /// `true`", "integer `5`", "number" for any other number, "string \"x\"", "sequence",
  /// "map"); "expected value" when no value starts there.
  Error invalid_type(std::string_view expected);

  // --- arrays and objects ------------------------------------------------------------------
  // The caller peeks the bracket and calls `enter`, then loops; `first` starts true.

  /// Whether another element follows in the array.
  JsonResult<bool> next_element(bool& first);
  /// Consumes the `]` after `next_element` said no.
  void close_array() { ++pos_; }
  /// The end of an array that must hold no more elements: `]`, else "trailing comma" or
  /// "trailing characters".
  JsonResult<void> end_exact_array();
  /// Whether another member follows in the object; reads its key into `key` (escapes
  /// decoded, the closing quote consumed).
  JsonResult<bool> next_key(bool& first, std::string& key);
  /// The `:` after a key.
  JsonResult<void> colon();
  /// Consumes the `}` after `next_key` said no.
  void close_object() { ++pos_; }

 private:
  struct NumberToken {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool is_float = false;  // a fraction, an exponent, "-0", or an integer beyond 64 bits
    std::uint64_t magnitude = 0;  // the integer's absolute value when !is_float
  };

  Error error_at(std::size_t consumed, std::string_view message) const;
  JsonResult<void> literal(std::string_view rest);
  JsonResult<NumberToken> scan_number();
  JsonResult<void> scan_string(std::string* out);
  JsonResult<double> number_to_f64(const NumberToken& t);
  std::string describe_number(const NumberToken& t) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint8_t depth_ = kNestingBudget;
};

/// A text between double quotes as error messages quote it: `"` and `\` escaped with a
/// backslash, tab, carriage return, line feed and NUL as \t \r \n \0, other controls as
/// \u{hex}.
std::string quoted_for_error(std::string_view s);

/// Reads a whole text as one value ("trailing characters" for anything but whitespace after).
JsonResult<Value> parse(std::string_view text);

}  // namespace ovix::base::json
