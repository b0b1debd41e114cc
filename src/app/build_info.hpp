#pragma once

#include <string>
#include <string_view>

namespace ovix::cli {

/// The commit the program was built from (40 hexadecimal digits), or "unknown" when the build
/// had no git.
std::string_view build_commit() noexcept;

/// The first 8 characters of the build commit; the whole text when it is "unknown".
std::string short_commit();

/// The target triple of this build ("x86_64-unknown-linux-gnu").
std::string_view build_target() noexcept;

/// "release", or "debug" for a debug build.
std::string_view build_profile() noexcept;

}  // namespace ovix::cli
