#include "sdk/logs/build_commit.hpp"

// `sdk_git_commit` is defined in the source that every build writes from the tree's commit
// (lib/sdk/logs/build_commit.cmake).

namespace ovix::sdk {

std::string_view sdk_short_commit() noexcept { return sdk_git_commit().substr(0, 8); }

}  // namespace ovix::sdk
