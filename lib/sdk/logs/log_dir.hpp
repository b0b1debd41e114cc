#pragma once

// The SDK's log directory, under the home directory of sdk/storage/home_dir.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::sdk {

/// Failures of `set_sdk_log_dir`, with their display texts.
struct LogDirError {
  enum class Kind { Empty, Unresolved } kind;
  std::string cause;  ///< for `unresolved`: the system's reason

  /// "log directory must not be empty" or "could not resolve log directory: <cause>".
  std::string message() const;
};

/// Sets the process's SDK log directory, replacing an earlier value; a relative path is made
/// absolute against the current directory. Takes effect for files opened afterwards (the SDK
/// logger reads it once, when it starts).
Result<void, LogDirError> set_sdk_log_dir(const std::filesystem::path& path);

/// The directory set with `set_sdk_log_dir`; otherwise `default_sdk_log_dir()`.
std::filesystem::path sdk_log_dir();

/// Keeps the directory setting of the moment it is made and puts it back when it ends (when
/// there was none, `sdk_log_dir()` gives the default place again), so that a directory set for
/// a while, such as a test's temporary folder, is not used after it is gone.
class SavedSdkLogDir {
 public:
  SavedSdkLogDir();
  ~SavedSdkLogDir();
  SavedSdkLogDir(const SavedSdkLogDir&) = delete;
  SavedSdkLogDir& operator=(const SavedSdkLogDir&) = delete;

 private:
  std::optional<std::filesystem::path> saved_;
};

/// `.ovix/logs` under the home directory, or under "." when no home directory is known.
std::filesystem::path default_sdk_log_dir();

/// Why a log directory cannot be used.
struct LogDirUnusable {
  enum class Kind {
    Symlink,  ///< the directory is a symbolic link: refused, logs are not written there
    Failed,   ///< it is no directory, or it cannot be created
  } kind;
  std::string message;  ///< "log directory /x is a symbolic link", "failed to create /x: ..."
};

/// Makes sure `directory` exists as a real directory before a log file is opened in it. The
/// default place `<home>/.ovix/logs` creates only `.ovix` and `logs`: a home directory that does
/// not exist is an error, never created. Any other directory is created with its missing
/// parents. A directory that is a symbolic link is refused, so that no log is written through
/// a link to wherever it points.
Result<void, LogDirUnusable> ensure_log_dir(const std::filesystem::path& directory);

}  // namespace ovix::sdk
