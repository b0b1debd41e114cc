#pragma once

#include <string>
#include <string_view>

namespace ovix::base {

/// Whether `c` is a decimal digit 0-9 (independent of the locale).
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

/// Whether `c` is a space, tab, line feed or carriage return: the white space of JSON and XML
/// (vertical tab and form feed are none).
constexpr bool is_markup_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Whether `c` is an ASCII letter or digit (independent of the locale).
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Whether `c` is a hexadecimal digit: 0-9, a-f or A-F.
constexpr bool is_ascii_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The value (0 to 15) of the hexadecimal digit `c`, or -1 when `c` is no hexadecimal digit.
constexpr int ascii_hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// `text` with the ASCII letters A to Z made lower case; every other byte, UTF-8 included,
/// stays. Independent of the locale.
std::string ascii_lower(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace ovix::base
