#pragma once

#include <string>
#include <string_view>

namespace ovix::base {

/// `text` as one POSIX shell word: bare when it is not empty and made only of
/// [A-Za-z0-9._:/=@%+,-], else single-quoted (`posix_single_quoted`).
std::string posix_shell_word(std::string_view text);

/// `text` as one POSIX shell word in single quotes ("it's" becomes 'it'\''s').
std::string posix_single_quoted(std::string_view text);

}  // namespace ovix::base
