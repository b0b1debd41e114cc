#pragma once

#include <string_view>

namespace ovix::sdk {

/// The source-control commit the SDK was built from: 40 lower-case hexadecimal characters,
/// from the build environment's `OVIX_SDK_GIT_COMMIT` (else the source tree's HEAD when it was
/// built), or "unknown" when neither was available. The command-line program reports the same.
std::string_view sdk_git_commit() noexcept;

/// The first 8 characters of the commit (all of it when shorter).
std::string_view sdk_short_commit() noexcept;

}  // namespace ovix::sdk
