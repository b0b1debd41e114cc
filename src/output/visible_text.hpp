#pragma once

#include <string>
#include <string_view>

namespace ovix::cli {

/// `text` made safe to show on a terminal: nothing in it can move the cursor, change colours
/// or talk to the terminal. Line feeds and tabs stay; every other C0 control character and
/// DEL becomes "\xNN" (ESC is "\x1b"), every C1 control character (U+0080 to U+009F) becomes
/// "\u{NN}", and every byte that is not part of valid UTF-8 becomes "\xNN". A backslash
/// stays as it is. Used for texts that come from devices, files and the network (serial
/// numbers, names, messages) before they reach the terminal.
std::string visible_text(std::string_view text);

/// Whether `visible_text` would return `text` unchanged.
bool is_visible_text(std::string_view text) noexcept;

}  // namespace ovix::cli
