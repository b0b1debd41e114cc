#pragma once

// Sanitisers for names made from device or outside text.

#include <string>
#include <string_view>

namespace ovix::sdk {

/// `text` with every character other than ASCII letters, digits, "-", "." and "_" replaced by
/// "_" (each byte of a non-ASCII character counts as one). An empty result, "." and ".." become
/// "unknown", so the result is always one safe path component.
std::string file_safe_name(std::string_view text);

/// `text` with every character other than ASCII letters and digits replaced by "_"; an empty
/// result becomes "unknown".
std::string ident_safe_name(std::string_view text);

/// The characters from the start of `text` up to the first that is no hexadecimal digit.
std::string_view leading_hex_run(std::string_view text) noexcept;

}  // namespace ovix::sdk
