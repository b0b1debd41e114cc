#include "platform/temp_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/text/ascii.hpp"

namespace ovix::platform {
namespace {

/// Name clashes tried before giving up (each name is one of 62^6).
constexpr int kTempNameAttempts = 64;

/// Times a file is made again when a sweep removed it before its writer held it.
constexpr int kHoldAttempts = 8;

/// `remove_entry_at`, depth-first; `depth` stops a pathological tree.
void remove_tree_at(int dir, const char* name, int depth) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) return;
  if (depth < 64) {
    const int inner = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return;
    for (const std::string& child : entry_names(inner))
      remove_tree_at(inner, child.c_str(), depth + 1);
    ::close(inner);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

void remove_entry_at(int dir, const char* name) noexcept {
  try {
    remove_tree_at(dir, name, 0);
  } catch (const std::bad_alloc&) {
    // What stays is swept by a later writer.
  }
}

std::filesystem::path temp_folder() {
  const char* named = std::getenv("TMPDIR");
  if (named == nullptr || *named == '\0') return "/tmp";
  struct stat st {};
  // Followed when a link, as a folder named by a link is used through it; entries are made
  // in it, so it must let this process write and search it (a read-only mount does not).
  if (::stat(named, &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::faccessat(AT_FDCWD, named, W_OK | X_OK, AT_EACCESS) != 0) {
    return "/tmp";
  }
  return named;
}

std::string writer_pid_text() { return std::to_string(::getpid()); }

std::optional<pid_t> pid_from_text(std::string_view digits) noexcept {
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_is_gone(pid_t pid) noexcept { return ::kill(pid, 0) != 0 && errno == ESRCH; }

namespace {

/// flock(2) of `fd`, waiting or not, interruptions retried.
int lock_fd(int fd, int how) noexcept {
  int locked;
  do {
    locked = ::flock(fd, how);
  } while (locked != 0 && errno == EINTR);
  return locked;
}

/// Whether `fd` is the entry `name` of `dir` (not followed when a link).
bool names_fd(int dir, const char* name, int fd) noexcept {
  struct stat mine {};
  struct stat named {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

/// What a sweep finds of one candidate entry.
enum class Holding { Held, Free, Gone };

/// Takes the lock of the entry `name` of `dir` when no one holds it; `taken` keeps it (none
/// for an entry that cannot carry a lock, a symbolic link, which no writer holds either).
Holding try_take(int dir, const char* name, File& taken) noexcept {
  taken = File(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (taken.fd() < 0) {
    if (errno == ELOOP) return Holding::Free;
    // Anything else that cannot be opened is not judged: it stays.
    return errno == ENOENT ? Holding::Gone : Holding::Held;
  }
  if (lock_fd(taken.fd(), LOCK_EX | LOCK_NB) != 0) return Holding::Held;
  // The name may have been taken away (and given again) between the open and the lock.
  return names_fd(dir, name, taken.fd()) ? Holding::Free : Holding::Gone;
}

}  // namespace

bool hold_entry_at(int dir, const char* name, int fd) noexcept {
  // Shared: the writer may hold its entry through a second descriptor too (one that is only
  // read), while a sweep's exclusive lock waits for every holder to let go.
  // A file system without these locks holds nothing; its sweeps cannot take one either, and
  // remove nothing.
  if (lock_fd(fd, LOCK_SH) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return false;
  return names_fd(dir, name, fd);
}

int open_held_at(int dir, const char* name, int flags, mode_t mode) noexcept {
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    const int fd = ::openat(dir, name, flags, mode);
    if (fd < 0) return -1;
    if (hold_entry_at(dir, name, fd)) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

File hold_file_at(int dir, const char* name) noexcept {
  File file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0 || !hold_entry_at(dir, name, file.fd())) return File();
  return file;
}

bool entry_is_held(int dir, const char* name) noexcept {
  File taken;
  return try_take(dir, name, taken) == Holding::Held;
}

void remove_dead_writers_entries(int dir, const WriterOfName& writer_of,
                                 const std::function<bool(int, const char*)>& also,
                                 const RemoveEntry& remove, const OwnerOfName& owner_of) {
  try {
    for (const std::string& name : entry_names(dir)) {
      if (!writer_of(name) && !(also && also(dir, name.c_str()))) continue;
      // An entry that goes with another is kept for as long as that one is held.
      if (owner_of) {
        const std::optional<std::string> owner = owner_of(name);
        if (owner && entry_is_held(dir, owner->c_str())) continue;
      }
      // Removed while its lock is ours: a writer that opened it meanwhile finds, once it holds
      // the lock, that the name is no longer its entry, and makes another.
      File taken;
      if (try_take(dir, name.c_str(), taken) != Holding::Free) continue;
      if (remove) {
        remove(dir, name.c_str());
      } else {
        remove_entry_at(dir, name.c_str());
      }
    }
  } catch (const std::bad_alloc&) {
    // Sweeping is a courtesy to later runs; without memory it waits for the next writer.
  }
}

void remove_dead_writers_entries(const std::filesystem::path& dir, const WriterOfName& writer_of,
                                 const OwnerOfName& owner_of) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  remove_dead_writers_entries(fd, writer_of, {}, {}, owner_of);
  ::close(fd);
}

Result<File, std::error_code> create_held_dir_at(int dir, const std::string& name,
                                                 mode_t mode) noexcept {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    if (::mkdirat(dir, name.c_str(), mode) != 0)
      return fail(std::error_code(errno, std::generic_category()));
    File held(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.fd() < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // swept at once
      const int error = errno;
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
      return fail(std::error_code(error, std::generic_category()));
    }
    if (hold_entry_at(dir, name.c_str(), held.fd())) return held;
    // A sweep removed it between its making and its lock: the name is free again.
  }
  return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness the name still only has to be free; a clash just tries again.
    static unsigned counter = 0;
    const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string out;
  for (const unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix) noexcept {
  return create_temp_file(dir, prefix, {});
}

Result<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                   std::string_view prefix,
                                                   std::string_view suffix) noexcept {
  try {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::filesystem::path path =
          dir / (std::string(prefix) + random_suffix() + std::string(suffix));
      // Held from here on; one that a sweep removed before the lock is made again.
      File file(open_held_at(AT_FDCWD, path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (file.fd() >= 0) return TempFile{std::move(file), std::move(path)};
      if (errno != EEXIST) return fail(std::error_code(errno, std::generic_category()));
    }
    return fail(std::make_error_code(std::errc::file_exists));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

std::optional<pid_t> swept_temp_file_writer(std::string_view name, std::string_view prefix,
                                            std::string_view end) noexcept {
  constexpr std::size_t kRandom = 6;
  if (!name.starts_with(prefix) || !name.ends_with(end) ||
      name.size() < prefix.size() + end.size() + kRandom + 2) {
    return std::nullopt;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - end.size());
  if (name[kRandom] != '.' ||
      !std::all_of(name.begin(), name.begin() + kRandom, base::is_ascii_alnum))
    return std::nullopt;
  return pid_from_text(name.substr(kRandom + 1));
}

Result<TempFile, std::error_code> create_swept_temp_file(const std::filesystem::path& dir,
                                                         std::string_view prefix,
                                                         std::string_view end) noexcept {
  try {
    remove_dead_writers_entries(dir, [prefix, end](std::string_view name) {
      return swept_temp_file_writer(name, prefix, end);
    });
    return create_temp_file(dir, prefix, "." + writer_pid_text() + std::string(end));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

Result<HeldTempDir, std::error_code> create_swept_temp_dir_at(int dir, std::string_view prefix,
                                                              const RemoveEntry& remove) noexcept {
  try {
    remove_dead_writers_entries(
        dir, [prefix](std::string_view name) { return swept_temp_file_writer(name, prefix, ""); },
        {}, remove);
    const std::string writer = "." + writer_pid_text();
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string name = std::string(prefix) + random_suffix() + writer;
      auto held = create_held_dir_at(dir, name, 0700);
      if (held) return HeldTempDir{std::move(*held), std::move(name)};
      if (held.error() != std::errc::file_exists) return fail(held.error());
    }
    return fail(std::make_error_code(std::errc::file_exists));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

Result<HeldTempDir, std::error_code> create_swept_temp_dir(const std::filesystem::path& dir,
                                                           std::string_view prefix) noexcept {
  try {
    const File parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd() < 0) return fail(std::error_code(errno, std::generic_category()));
    auto made = create_swept_temp_dir_at(parent.fd(), prefix);
    if (!made) return fail(made.error());
    made->path = dir / made->path;
    return made;
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

ScratchFolder::~ScratchFolder() {
  if (dir_.path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_.path, ignored);
}

void ScratchFolder::release() noexcept {
  dir_.path.clear();
  dir_.held.close();
}

Result<ScratchFolder, std::error_code> make_scratch_folder(const std::filesystem::path& dir,
                                                           std::string_view prefix) noexcept {
  auto made = create_swept_temp_dir(dir, prefix);
  if (!made) return fail(made.error());
  return ScratchFolder(std::move(*made));
}

Result<std::filesystem::path, std::error_code> create_temp_dir(const std::filesystem::path& dir,
                                                               std::string_view prefix) noexcept {
  try {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::filesystem::path path = dir / (std::string(prefix) + random_suffix());
      if (::mkdir(path.c_str(), 0700) == 0) return path;
      if (errno != EEXIST) return fail(std::error_code(errno, std::generic_category()));
    }
    return fail(std::make_error_code(std::errc::file_exists));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace ovix::platform
