/*
 * Holds one process-wide override of the log directory behind a reader-writer lock, and prepares
 * directories for log files. Setting, saving and restoring all work on the override; a reader gets
 * the place under the home directory when there is none. Preparing a directory does not consult
 * the override: it works on the path it is given, with a narrower rule for the default place.
 */
#include "sdk/logs/log_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace ovix::sdk {
namespace {

std::shared_mutex g_dir_mutex;
std::optional<std::filesystem::path> g_dir_override;  // guarded by g_dir_mutex

}  // namespace

std::string LogDirError::message() const {
  if (kind == Kind::Empty) return "log directory must not be empty";
  return "could not resolve log directory: " + cause;
}

Result<void, LogDirError> set_sdk_log_dir(const std::filesystem::path& path) {
  if (path.empty()) return fail(LogDirError{LogDirError::Kind::Empty, {}});
  std::error_code ec;
  // Resolved now rather than at use, so a later change of the current directory does not move the
  // logs.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(LogDirError{LogDirError::Kind::Unresolved, ec.message()});
  std::unique_lock lock(g_dir_mutex);
  g_dir_override = std::move(absolute);
  return {};
}

// An absent setting is saved as such. Savers whose lifetimes overlap must end in reverse order, as
// nested locals do, because the last one to end decides the setting.
SavedSdkLogDir::SavedSdkLogDir() {
  std::shared_lock lock(g_dir_mutex);
  saved_ = g_dir_override;
}

SavedSdkLogDir::~SavedSdkLogDir() {
  std::unique_lock lock(g_dir_mutex);
  g_dir_override = std::move(saved_);
}

std::filesystem::path sdk_log_dir() {
  {
    std::shared_lock lock(g_dir_mutex);
    if (g_dir_override) return *g_dir_override;
  }
  return default_sdk_log_dir();
}

namespace {

LogDirUnusable unusable(LogDirUnusable::Kind kind, std::string message) {
  return LogDirUnusable{kind, std::move(message)};
}

// One directory level: created when missing, refused when it is no directory (or, with
// `refuse_link`, a symbolic link).
Result<void, LogDirUnusable> make_one_level(const std::filesystem::path& dir, bool refuse_link) {
  // An existing entry is no error here, as another process may have just created the directory;
  // what the entry is gets checked below.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(unusable(LogDirUnusable::Kind::Failed,
                         "failed to create " + dir.string() + ": " + std::strerror(errno)));
  }
  struct stat st {};
  // `lstat` looks at the link itself and `stat` at its target, so the link test below can succeed
  // only with `refuse_link`.
  if ((refuse_link ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st)) != 0) {
    return fail(unusable(LogDirUnusable::Kind::Failed,
                         "failed to create " + dir.string() + ": " + std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(unusable(LogDirUnusable::Kind::Symlink,
                         "log directory " + dir.string() + " is a symbolic link"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(unusable(LogDirUnusable::Kind::Failed, dir.string() + " is not a directory"));
  }
  return {};
}

}  // namespace

Result<void, LogDirUnusable> ensure_log_dir(const std::filesystem::path& directory) {
  const auto home = resolve_home_dir();
  if (home && directory == *home / ".ovix" / "logs") {
    // `stat` follows links, so a home directory reached through a link is accepted.
    struct stat st {};
    if (::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(unusable(LogDirUnusable::Kind::Failed,
                           "home directory " + home->string() + " does not exist"));
    }
    // `.ovix` may be a link to a directory; only the `logs` level refuses one.
    if (auto made = make_one_level(*home / ".ovix", false); !made) return made;
    return make_one_level(directory, true);
  }
  struct stat st {};
  // Parents are created only when nothing can be found at the path. An existing link, even a
  // dangling one, skips this step and is refused as a link below.
  if (::lstat(directory.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      return fail(unusable(LogDirUnusable::Kind::Failed,
                           "failed to create " + directory.string() + ": " + ec.message()));
    }
  }
  return make_one_level(directory, true);
}

std::filesystem::path default_sdk_log_dir() {
  auto home = resolve_home_dir();
  return (home ? *home : std::filesystem::path(".")) / ".ovix" / "logs";
}

}  // namespace ovix::sdk
