#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/write_all.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::platform {
namespace {

constexpr char kTempFile[] = "tmpfile.tmp";
constexpr int kNameAttempts = 64;

AtomicWriteError system_error(AtomicWriteError::Kind kind, int error) {
  return {kind, std::error_code(error, std::generic_category()), std::strerror(error)};
}

AtomicWriteError internal(int error) {
  return system_error(AtomicWriteError::Kind::Internal, error);
}

constexpr std::string_view kTempPrefix = ".atomicwrite";
constexpr std::size_t kSuffixSize = 6;

/// The writer's process id in a temporary folder's name (".atomicwrite" + six letters or
/// digits + "." + the pid in decimal); none for a name of another form.
std::optional<pid_t> writer_of(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  if (name.size() < kSuffixSize + 2 || name[kSuffixSize] != '.') return std::nullopt;
  return pid_from_text(name.substr(kSuffixSize + 1));
}

/// Whether the folder `name` in `parent` and the temporary file in it were last changed
/// before `limit`.
bool untouched_since(int parent, const char* name, std::chrono::system_clock::time_point limit) {
  if (!changed_before(parent, name, limit)) return false;
  File dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir.fd() >= 0 && changed_before(dir.fd(), kTempFile, limit);
}

/// Removes the temporary folders that earlier writes into `parent` left behind when their
/// process died before cleaning up: a folder that no writer holds, named with a writer's id or
/// (older names without one) left untouched for an hour. Only such a folder holding nothing but
/// the temporary file goes.
void remove_leftovers(int parent) {
  const auto limit = std::chrono::system_clock::now() - kLeftoverAge;
  remove_dead_writers_entries(
      parent, writer_of,
      [&](int dir, const char* name) {
        return std::string_view(name).starts_with(kTempPrefix) && untouched_since(dir, name, limit);
      },
      [](int dir, const char* name) {
        File leftover(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (leftover.fd() < 0) return;
        ::unlinkat(leftover.fd(), kTempFile, 0);
        ::unlinkat(dir, name, AT_REMOVEDIR);
      });
}

}  // namespace

bool changed_before(int dir, const char* name,
                    std::chrono::system_clock::time_point limit) noexcept {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return changed < limit;
}

int rename_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                   Overwrite overwrite) noexcept {
  if (overwrite == Overwrite::ReplaceExisting) {
    return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? 0 : errno;
  }
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name too.
  if (::linkat(from_dir, from_name, to_dir, to_name, 0) != 0) return errno;
  ::unlinkat(from_dir, from_name, 0);
  return 0;
}

std::optional<CommitFailure> commit_temporary_file(int& fd, int from_dir, const char* from_name,
                                                   int to_dir, const char* to_name,
                                                   Overwrite overwrite) noexcept {
  using Step = CommitFailure::Step;
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fd = -1;
    return CommitFailure{Step::SyncFile, error};
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return CommitFailure{Step::CloseFile, errno};
  if (const int error = rename_file_at(from_dir, from_name, to_dir, to_name, overwrite)) {
    return CommitFailure{Step::Rename, error};
  }
  if (::fsync(to_dir) != 0) return CommitFailure{Step::SyncDir, errno};
  return std::nullopt;
}

AtomicTarget AtomicTarget::make(std::filesystem::path path, Overwrite overwrite) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return {std::move(path), std::move(parent), overwrite};
}

Result<void, AtomicWriteError> write_file_atomically(const AtomicTarget& target,
                                                     const ContentProducer& produce) {
  const std::string name = target.path.filename().string();
  File parent(::open(target.temp_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd() < 0) return fail(internal(errno));

  remove_leftovers(parent.fd());
  std::string temp_dir;
  File dir;
  const std::string writer = "." + writer_pid_text();
  for (int attempt = 0; attempt < kNameAttempts && temp_dir.empty(); ++attempt) {
    std::string candidate = std::string(kTempPrefix) + random_suffix() + writer;
    // Held from its creation on, so that no other writer's sweep takes it for a leftover.
    auto held = create_held_dir_at(parent.fd(), candidate, 0700);
    if (held) {
      temp_dir = std::move(candidate);
      dir = std::move(*held);
    } else if (held.error() != std::errc::file_exists) {
      return fail(internal(held.error().value()));
    }
  }
  if (temp_dir.empty()) {
    return fail(AtomicWriteError{AtomicWriteError::Kind::Internal,
                                 std::make_error_code(std::errc::file_exists),
                                 "too many temporary files exist"});
  }

  auto result = [&]() -> Result<void, AtomicWriteError> {
    if (dir.fd() < 0) return fail(internal(errno));
    File file(::openat(dir.fd(), kTempFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd() < 0) return fail(internal(errno));
    // A replaced file keeps its permission bits (a private 0600 file stays private).
    struct stat existing {};
    if (target.overwrite == Overwrite::ReplaceExisting &&
        ::fstatat(parent.fd(), name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(file.fd(), existing.st_mode & 0777) != 0) {
      return fail(internal(errno));
    }
    auto content = produce();
    if (!content) {
      return fail(AtomicWriteError{AtomicWriteError::Kind::Content,
                                   std::make_error_code(std::errc::invalid_argument),
                                   std::move(content.error())});
    }
    if (const std::error_code ec = base::write_all(file.fd(), *content)) {
      return fail(system_error(AtomicWriteError::Kind::Content, ec.value()));
    }
    int fd = file.release();
    if (const auto failure = commit_temporary_file(fd, dir.fd(), kTempFile, parent.fd(),
                                                   name.c_str(), target.overwrite)) {
      return fail(internal(failure->error));
    }
    return {};
  }();

  // Whatever happened, nothing but the target stays.
  if (dir.fd() >= 0) ::unlinkat(dir.fd(), kTempFile, 0);
  ::unlinkat(parent.fd(), temp_dir.c_str(), AT_REMOVEDIR);
  return result;
}

Result<void, AtomicWriteError> write_file_atomically(const AtomicTarget& target,
                                                     std::string_view content) {
  return write_file_atomically(
      target, [&]() -> Result<std::string, std::string> { return std::string(content); });
}

}  // namespace ovix::platform
