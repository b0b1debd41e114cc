#pragma once

// A watch on one folder's entries (inotify), for a test that must act at the moment a command
// it runs reaches a step of its own: a file opened, an entry moved in or removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ovix::test {

class DirWatch {
 public:
  /// Watches `dir` for the inotify events of `mask` (IN_OPEN, IN_MOVED_TO, IN_DELETE, ...);
  /// `ok()` is false when the watch could not be made.
  DirWatch(const std::filesystem::path& dir, std::uint32_t mask);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  bool ok() const noexcept { return ok_; }
  /// Waits up to `limit` for an event on an entry whose name `wanted` accepts.
  bool wait_for(const std::function<bool(const std::string&)>& wanted,
                std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace ovix::test
