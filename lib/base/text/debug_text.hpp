#pragma once

#include <string>
#include <string_view>

namespace ovix::base {

/// Debug form of a text: double-quoted, with `"`, `\` and control characters escaped (`\n`,
/// `\r`, `\t`, `\0`, other control characters as `\u{..}` in hexadecimal). Other bytes,
/// UTF-8 included, stand as they are.
std::string debug_quoted(std::string_view text);

}  // namespace ovix::base
