#pragma once

namespace ovix {

/// Version of the command-line program.
inline constexpr const char* kCliVersion = "2026.11.23";
/// Version of the SDK libraries, written at the head of the SDK log.
inline constexpr const char* kSdkVersion = "2026.11.9";

}  // namespace ovix
