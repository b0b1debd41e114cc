#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::base {

/// The pieces of `text` between the separators, in order, empty pieces included: "a//b" gives
/// "a", "", "b"; "" gives one empty piece. The views point into `text`.
std::vector<std::string_view> split_on(std::string_view text, char separator);

/// The pieces in order with `separator` between each two: {"a", "b"} and ", " give "a, b"; no
/// pieces give "".
std::string join(std::span<const std::string> pieces, std::string_view separator);

}  // namespace ovix::base
