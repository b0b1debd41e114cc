/*
 * Looks for the home directory in the environment first and in the account database second, then
 * derives the data root from it. An environment value that is not an absolute path is skipped, not
 * reported, so an error comes from the account lookup alone and `ovix_data_root` passes it on
 * unchanged.
 */
#include "sdk/storage/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ovix::sdk {
namespace {

Result<std::filesystem::path, HomeDirError> home_from_account() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach 1 MiB, where
    // ERANGE is returned as an ordinary error and the loop ends.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return fail(HomeDirError{std::strerror(rc)});
    // An unknown user id is no error to getpwuid_r: it returns 0 and leaves `found` null.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return fail(HomeDirError{"the user account has no home directory"});
    }
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

bool is_absolute_home_value(std::string_view value) noexcept {
  return !value.empty() && value.front() == '/';
}

std::optional<std::filesystem::path> home_from_env_values(const char* user_profile,
                                                          const char* home) {
  for (const char* value : {user_profile, home}) {
    if (value != nullptr && is_absolute_home_value(value)) return std::filesystem::path(value);
  }
  return std::nullopt;
}

Result<std::filesystem::path, HomeDirError> resolve_home_dir() {
  if (auto home = home_from_env_values(std::getenv("USERPROFILE"), std::getenv("HOME"))) {
    return *home;
  }
  return home_from_account();
}

Result<std::filesystem::path, HomeDirError> ovix_data_root() {
  return resolve_home_dir().map([](std::filesystem::path home) { return home / ".ovix"; });
}

}  // namespace ovix::sdk
