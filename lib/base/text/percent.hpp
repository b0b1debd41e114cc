#pragma once

#include <string>
#include <string_view>

namespace ovix::base {

/// URL percent-encoding, byte by byte: A-Z, a-z, 0-9, "-", ".", "_" and "~" stay; every other
/// byte becomes "%" and two upper-case hexadecimal digits ("/" is "%2F", ":" "%3A").
std::string percent_encode(std::string_view text);

}  // namespace ovix::base
