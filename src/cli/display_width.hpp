#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovix::cli {

/// Columns that `text` takes on a terminal: wide East Asian characters and emoji take two,
/// combining marks and zero-width characters none, every other character one. Escape
/// sequences ("ESC[...m" and other CSI sequences) take none. Invalid UTF-8 bytes take one
/// each.
std::size_t display_width(std::string_view text);

/// The longest leading part of `text` that fits in `width` columns (escape sequences kept,
/// a character that would cross the limit left out whole).
std::string_view truncate_to_width(std::string_view text, std::size_t width);

/// `text` followed by blanks up to `width` columns (unchanged when already as wide).
std::string pad_to_width(std::string_view text, std::size_t width);

}  // namespace ovix::cli
