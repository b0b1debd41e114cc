#pragma once

namespace ovix {

/// Version of the command-line program.
inline constexpr const char* kCliVersion = "2026.11.23";
/// Version of the SDK libraries, written at the head of the SDK log.
inline constexpr const char* kSdkVersion = "2026.11.9";
/// Version of the hand kinematics and hand-model calibration library, recorded in calibration
/// run manifests.
inline constexpr const char* kKorvelVersion = "v0.9.0";

}  // namespace ovix
