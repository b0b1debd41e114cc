/*
 * Opens files so that the caller gets a descriptor on a regular file or an error, and builds flock
 * locks on top of that. The open functions and the lock functions all go through `open_regular`,
 * which refuses links, directories, FIFOs and devices. The resulting `File` owns the descriptor,
 * and a `LockFile` holds its lock exactly as long as its `File` stays open. Errors come back as
 * `std::error_code`, from errno or from the category defined here.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/write_all.hpp"

namespace ovix::platform {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ovix.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::NotRegularFile:
        return "not a regular file";
    }
    return "unknown file error";
  }
};

// Has to be called right after the failed call, before anything else can change errno.
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

// Opens without following a link at the last component and without blocking on a FIFO, then
// checks that the descriptor is a regular file before it is used.
Result<File, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                           unsigned create_mode = 0644) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: the last component is a symbolic link. EISDIR: a directory opened for writing.
    // ENXIO: a FIFO without a reader or a socket.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      return fail(make_error_code(FileErrc::NotRegularFile));
    }
    return fail(last_error());
  }
  // Ownership starts here, so every early return below closes the descriptor.
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  // The open succeeds for a directory or a FIFO opened for reading, for a FIFO that has a reader,
  // and for many devices; this check is what refuses them.
  if (!S_ISREG(st.st_mode)) return fail(make_error_code(FileErrc::NotRegularFile));
  // F_SETFL replaces all status flags at once, so the current ones are read first. Setting 0 would
  // also drop O_APPEND, and log lines would no longer go to the end of the file.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(last_error());
  return file;
}

}  // namespace

const std::error_category& file_category() noexcept {
  // Error categories are compared by address, so there must be a single instance. A local static
  // is built on first use, also when that happens during the start-up of another source file.
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc errc) noexcept {
  return {static_cast<int>(errc), file_category()};
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and end up holding nothing.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

std::error_code File::write_all(std::string_view bytes, std::size_t* written) noexcept {
  // Set before the check below, so the caller reads 0 and not a stale count when no file is open.
  if (written) *written = 0;
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return base::write_all(fd_, bytes, written);
}

std::error_code File::sync() noexcept {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

void File::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing. The number may by then belong to
    // a file opened elsewhere in the process.
    fd_ = -1;
  }
}

int File::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<File, std::error_code> open_for_append(const std::filesystem::path& path) noexcept {
  return open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
}

Result<File, std::error_code> open_for_write(const std::filesystem::path& path,
                                             ExistingFile existing) noexcept {
  if (existing == ExistingFile::Fail) {
    // O_EXCL also refuses a symbolic link at the last component, dangling or not.
    return open_regular(path, O_WRONLY | O_CREAT | O_EXCL);
  }
  return open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<File, std::error_code> open_for_read(const std::filesystem::path& path) noexcept {
  return open_regular(path, O_RDONLY);
}

// Walks both paths in step and succeeds once `outer` is used up. "/a/bc" is not within "/a/b",
// because "bc" and "b" differ as components although the text is a prefix. An empty `outer`
// contains every path.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // "/a/b/" iterates as "/", "a", "b" and an empty component; without this stop "/a/b" would not
    // count as within it.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

EntryKind entry_kind(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

namespace {

// flock(2) on `fd`, retried on a signal; `errc::resource_unavailable_try_again` when another
// holder has a conflicting lock and the call may not wait.
Result<void, std::error_code> flock_file(int fd, int operation) noexcept {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  if (errno == EWOULDBLOCK)
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
  return fail(last_error());
}

}  // namespace

Result<LockFile, std::error_code> LockFile::lock(const std::filesystem::path& path, Mode mode,
                                                 bool wait, unsigned create_mode) noexcept {
  auto file = open_regular(path, O_RDWR | O_CREAT, create_mode);
  if (!file) return fail(file.error());
  const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  // On failure `file` closes on return, so no descriptor is left behind.
  if (auto locked = flock_file(file->fd(), operation); !locked) return fail(locked.error());
  try {
    // Copying the path may allocate. In a noexcept function an escaping exception would end the
    // program, so it becomes an error; the descriptor closes on the way out and the lock goes with
    // it.
    return LockFile(std::move(*file), path);
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

Result<LockFile, std::error_code> LockFile::acquire(const std::filesystem::path& path, Mode mode,
                                                    unsigned create_mode) noexcept {
  return lock(path, mode, true, create_mode);
}

Result<LockFile, std::error_code> LockFile::try_acquire(const std::filesystem::path& path,
                                                        Mode mode) noexcept {
  return lock(path, mode, false, 0644);
}

Result<bool, std::error_code> LockFile::held_elsewhere(const std::filesystem::path& path) noexcept {
  auto file = open_regular(path, O_RDONLY);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return false;
    return fail(file.error());
  }
  // An exclusive request conflicts with shared and exclusive holders alike, so either kind is
  // noticed. flock does not need write access, hence the read-only open.
  auto locked = flock_file(file->fd(), LOCK_EX | LOCK_NB);
  if (locked) return false;  // released when the file closes
  if (locked.error() == std::errc::resource_unavailable_try_again) return true;
  return fail(locked.error());
}

std::string write_failure_text(const std::filesystem::path& file,
                               const std::filesystem::path& folder, int error) {
  // strerror may reuse its buffer, so its text is copied into the string at once.
  std::string text = "failed to write " + file.string() + ": " + std::strerror(error);
  if (error == ENOSPC || error == EDQUOT) text = folder.string() + " has no space left: " + text;
  return text;
}

}  // namespace ovix::platform
