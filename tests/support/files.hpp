#pragma once

// Small file helpers for tests.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovix::test {

/// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Whether a process holds the flock of the file at `path` (never created nor removed here).
/// The probe holds the lock itself for a moment when it is free, so a writer that wants it
/// then waits one of its pauses at most.
inline bool lock_is_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

/// Writes `text` to `path`, creating its parent folders.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// Sets the access and modification times of `path` (not through a link) to `when`; whether
/// they were set.
inline bool set_file_time(const std::filesystem::path& path,
                          std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(whole.count()), static_cast<long>((since - whole).count())};
  const timespec times[2] = {at, at};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

/// The names in a folder, sorted (none for a folder that is not there).
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// Whether a file whose name starts with `prefix` in `dir` holds some bytes.
inline bool holds_file(const std::filesystem::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix) && e.is_regular_file(ec) &&
        e.file_size(ec) > 0) {
      return true;
    }
  }
  return false;
}

/// What tells a file's bytes unchanged without reading them: the same inode, never written
/// since (all zero for a file that is not there).
struct FileId {
  ino_t inode = 0;
  off_t size = 0;
  long mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace ovix::test
