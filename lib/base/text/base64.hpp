#pragma once

// Base64 text of bytes: the standard alphabet with '=' padding.

#include <span>
#include <string>

namespace ovix::base {

/// Base64 of `bytes` (standard alphabet "A-Za-z0-9+/", padded with '=' to a multiple of 4).
std::string base64_encode(std::span<const unsigned char> bytes);

}  // namespace ovix::base
