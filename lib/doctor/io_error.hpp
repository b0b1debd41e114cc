#pragma once

// The failure of a file operation of the diagnostics library: the system's error (or one of
// std::errc for this library's own refusals) and the text shown for it.

#include <string>
#include <system_error>

namespace ovix::doctor {

struct IoError {
  std::error_code code;
  std::string message;

  /// The system's own text for `code`.
  static IoError of(std::error_code code) { return {code, code.message()}; }
  /// One of this library's refusals (kinds: `no_such_file_or_directory` for not found,
  /// `invalid_argument` for invalid input, `illegal_byte_sequence` for invalid data,
  /// `io_error` for other).
  static IoError refusal(std::errc kind, std::string text) {
    return {std::make_error_code(kind), std::move(text)};
  }
};

}  // namespace ovix::doctor
