#pragma once

// Files on POSIX: descriptors that are closed by their owner, opening without following
// symbolic links, and flock(2)-based lock files.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace ovix::platform {

/// Errors of this layer that have no errno of their own.
enum class FileErrc {
  NotRegularFile = 1,  ///< the path names a directory, a symbolic link, a FIFO or a device
};

const std::error_category& file_category() noexcept;
std::error_code make_error_code(FileErrc errc) noexcept;

}  // namespace ovix::platform

template <>
struct std::is_error_code_enum<ovix::platform::FileErrc> : std::true_type {};

namespace ovix::platform {

/// An open file descriptor, closed when the object goes away. Move-only.
class File {
 public:
  File() noexcept = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File() { close(); }
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

  /// Writes every byte, retrying short writes and interruptions. When `written` is given, it
  /// receives how many bytes reached the file, also when an error cut the write short.
  std::error_code write_all(std::string_view bytes, std::size_t* written = nullptr) noexcept;
  /// fsync(2).
  std::error_code sync() noexcept;
  /// Closes the descriptor (nothing when none is open). Errors of close(2) are not reported:
  /// callers that need the data on disk call `sync` first.
  void close() noexcept;
  /// Gives up ownership of the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
};

/// Opens `path` for appending, creating it (mode 0644 before the umask) when it is missing.
/// A symbolic link at the last component is never followed; a path that is not a regular file
/// (directory, link, FIFO, device) fails with `FileErrc::NotRegularFile` and is not written.
/// Missing parent directories fail with `errc::no_such_file_or_directory`.
Result<File, std::error_code> open_for_append(const std::filesystem::path& path) noexcept;

/// What `open_for_write` does with a file that already exists at the path.
enum class ExistingFile {
  Fail,      ///< fail with `errc::file_exists` and leave it untouched (exclusive create)
  Truncate,  ///< empty it, when it is a regular file
};

/// Opens `path` for writing from its start, creating it (mode 0644 before the umask) when it is
/// missing. A symbolic link at the last component is never followed (with `fail` it counts as
/// an existing file); other refusals are those of `open_for_append`.
Result<File, std::error_code> open_for_write(const std::filesystem::path& path,
                                             ExistingFile existing) noexcept;

/// Opens an existing regular file for reading, with the same refusal of links and non-regular
/// files as `open_for_append`.
Result<File, std::error_code> open_for_read(const std::filesystem::path& path) noexcept;

/// What a path names, without following a symbolic link at its last component.
enum class EntryKind { Missing, Regular, Directory, Symlink, Other };

/// lstat(2) of `path`; `missing` also when it cannot be examined.
EntryKind entry_kind(const std::filesystem::path& path) noexcept;

/// Whether `inner` is `outer` or lies below it, compared component by component as written
/// (no file system access: canonicalise both first to see through links and "..").
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

/// The text of a failed write of `file`, which lies in (or below) `folder`: "<folder> has no
/// space left: failed to write <file>: <error>" when the file system is full (ENOSPC, EDQUOT),
/// so that the folder to make room in is named; else "failed to write <file>: <error>".
std::string write_failure_text(const std::filesystem::path& file,
                               const std::filesystem::path& folder, int error);

/// A lock held through flock(2) on a lock file, released when the object goes away (or when
/// the process ends). The lock is advisory: it excludes other holders of the same lock file,
/// in this and in other processes. Move-only.
class LockFile {
 public:
  enum class Mode { Exclusive, Shared };

  /// Opens `path` (created when missing with the permissions `create_mode`, links refused as
  /// by `open_for_append`) and waits until the lock is granted.
  static Result<LockFile, std::error_code> acquire(const std::filesystem::path& path,
                                                   Mode mode = Mode::Exclusive,
                                                   unsigned create_mode = 0644) noexcept;
  /// As `acquire`, but fails with `errc::resource_unavailable_try_again` at once when another
  /// holder has a conflicting lock.
  static Result<LockFile, std::error_code> try_acquire(const std::filesystem::path& path,
                                                       Mode mode = Mode::Exclusive) noexcept;
  /// Whether another holder has a lock on `path` now: opens it read-only (never creating it,
  /// refusing a link), tries an exclusive lock without waiting and lets it go at once. False
  /// when the file does not exist.
  static Result<bool, std::error_code> held_elsewhere(const std::filesystem::path& path) noexcept;

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  /// Releases the lock now (the file stays on disk).
  void release() noexcept { file_.close(); }
  bool held() const noexcept { return file_.is_open(); }

 private:
  LockFile(File file, std::filesystem::path path) noexcept
      : file_(std::move(file)), path_(std::move(path)) {}
  static Result<LockFile, std::error_code> lock(const std::filesystem::path& path, Mode mode,
                                                bool wait, unsigned create_mode) noexcept;

  File file_;
  std::filesystem::path path_;
};

}  // namespace ovix::platform
