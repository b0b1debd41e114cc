/*
 * Queues a folder's inotify events from construction on, so that a later wait also sees what
 * happened in between.
 */
#include "dir_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace ovix::test {

DirWatch::DirWatch(const std::filesystem::path& dir, std::uint32_t mask)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), mask) >= 0;
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirWatch::wait_for(const std::function<bool(const std::string&)>& wanted,
                        std::chrono::milliseconds limit) {
  if (!ok_) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[64 * 1024];
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd_, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked again; a wait can overrun `limit`
    // by about one slice.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events on the folder itself carry no name (len 0).
      if (event->len > 0 && wanted(event->name)) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

}  // namespace ovix::test
