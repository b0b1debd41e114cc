#include "sdk/logs/build_commit.hpp"

#ifndef OVIX_SDK_GIT_COMMIT_VALUE
#define OVIX_SDK_GIT_COMMIT_VALUE "unknown"
#endif

namespace ovix::sdk {
namespace {

// Kept as one text with its key, so that the commit can be found in the binary.
constexpr std::string_view kCommitRecord = "OVIX_SDK_GIT_COMMIT=" OVIX_SDK_GIT_COMMIT_VALUE;
constexpr std::size_t kKeySize = 20;

}  // namespace

std::string_view sdk_git_commit() noexcept { return kCommitRecord.substr(kKeySize); }

std::string_view sdk_short_commit() noexcept { return sdk_git_commit().substr(0, 8); }

}  // namespace ovix::sdk
