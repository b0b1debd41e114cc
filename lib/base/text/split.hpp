#pragma once

#include <string_view>
#include <vector>

namespace ovix::base {

/// The pieces of `text` between the separators, in order, empty pieces included: "a//b" gives
/// "a", "", "b"; "" gives one empty piece. The views point into `text`.
std::vector<std::string_view> split_on(std::string_view text, char separator);

}  // namespace ovix::base
