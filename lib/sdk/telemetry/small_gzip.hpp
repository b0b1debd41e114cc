#pragma once

// zlib's level-1 gzip stream, and the same bytes for small inputs without zlib's encoder state:
// the queue writes one small batch per file, and zlib's state of a quarter megabyte (its 64 KiB
// hash table cleared per stream) costs more than the compression itself there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::sdk {

/// Largest input `gzip_level1_small` compresses.
inline constexpr std::size_t kSmallGzipLimit = 8192;

/// The gzip stream zlib writes for `data` at level 1 (15 window bits, memory level 8, the
/// default strategy, no header fields), byte for byte: the same matches, the same block
/// choice and trees. None for an input above `kSmallGzipLimit` bytes.
std::optional<std::string> gzip_level1_small(std::string_view data);

/// The same stream for an input of any size: `gzip_level1_small`'s up to its limit, zlib's
/// above it. The failure's text when zlib fails.
Result<std::string, std::string> gzip_level1(std::string_view data);

}  // namespace ovix::sdk
