#pragma once

// Random identifiers: version-4 UUIDs from the kernel's random source.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ovix::base {

using Uuid = std::array<std::uint8_t, 16>;

/// A random version-4 (variant 1) UUID. The bytes come from getrandom; should the kernel's
/// source fail, the process ends through `crash` (an identifier that may repeat would
/// silently mix files).
Uuid random_uuid_v4();

/// Fills `out` from getrandom (through `crash` should the kernel's source fail).
void fill_random_bytes(std::span<std::uint8_t> out);

/// Lower-case hyphenated form, "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string uuid_hyphenated(const Uuid& id);

/// 32 lower-case hexadecimal digits without hyphens, "0f8fad5bd9cb469fa16570867728950e".
std::string uuid_simple(const Uuid& id);

}  // namespace ovix::base
