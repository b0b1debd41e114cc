#pragma once

#include <string>
#include <string_view>

namespace ovix::base {

/// Debug form of a text: double-quoted, with `"`, `\` and control characters escaped (`\n`,
/// `\r`, `\t`, `\0`, other C0 controls, DEL and the C1 controls U+0080 to U+009F as `\u{..}`
/// in lower-case hexadecimal). Other bytes, UTF-8 included, stand as they are.
std::string debug_quoted(std::string_view text);

/// `text` escaped as in `debug_quoted`, without the quotes and leaving `"` as it is, so that
/// outside text stays on one line of a log file.
std::string escape_controls(std::string_view text);

}  // namespace ovix::base
