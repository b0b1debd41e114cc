#include "app/build_info.hpp"

#ifndef OVIX_BUILD_TARGET
#define OVIX_BUILD_TARGET "unknown"
#endif
#ifndef OVIX_BUILD_PROFILE
#define OVIX_BUILD_PROFILE "release"
#endif

namespace ovix::cli {

std::string short_commit() {
  const std::string_view commit = build_commit();
  if (commit == "unknown") return std::string(commit);
  return std::string(commit.substr(0, 8));
}

std::string_view build_target() noexcept { return OVIX_BUILD_TARGET; }

std::string_view build_profile() noexcept { return OVIX_BUILD_PROFILE; }

}  // namespace ovix::cli
