#pragma once

#include <string>
#include <string_view>

namespace ovix::base {

/// `text` with the ASCII letters A to Z made lower case; every other byte, UTF-8 included,
/// stays. Independent of the locale.
std::string ascii_lower(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace ovix::base
