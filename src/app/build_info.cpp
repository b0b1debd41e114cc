/*
 * Answers which build is running: the commit comes from the SDK's logs code, while target and
 * profile are macros with fallbacks when the build defines none.
 */
#include "app/build_info.hpp"

#include "sdk/logs/build_commit.hpp"

#ifndef OVIX_BUILD_TARGET
#define OVIX_BUILD_TARGET "unknown"
#endif
#ifndef OVIX_BUILD_PROFILE
#define OVIX_BUILD_PROFILE "release"
#endif

namespace ovix::cli {

std::string_view build_commit() noexcept { return sdk::sdk_git_commit(); }

std::string short_commit() { return std::string(sdk::sdk_short_commit()); }

std::string_view build_target() noexcept { return OVIX_BUILD_TARGET; }

std::string_view build_profile() noexcept { return OVIX_BUILD_PROFILE; }

}  // namespace ovix::cli
