#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::zenoh {

/// Checks a key expression: chunks separated by '/', none empty (so no leading, trailing or
/// doubled '/'), valid UTF-8, none of the reserved characters '#', '?', '$'; the wildcards
/// "*" (exactly one chunk) and "**" (any number of chunks, none included) stand only as whole
/// chunks. A chunk that starts with '@' is verbatim: no wildcard matches it, only the same
/// chunk does. Returns the reason on failure ("invalid key expression \"...\": ...").
Result<void, std::string> validate_key_expr(std::string_view key);

/// Whether some key matches both `a` and `b` (both valid key expressions).
bool key_exprs_intersect(std::string_view a, std::string_view b);

}  // namespace ovix::zenoh
