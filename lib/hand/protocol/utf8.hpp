#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovix::hand {

/// Decodes UTF-8 bytes, replacing each invalid sequence (its longest valid-looking prefix, or
/// one byte) with U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace ovix::hand
