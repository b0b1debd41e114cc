#pragma once

// Another process that takes something a live process of its own would hold (a lock, an
// entry's flock) and keeps it until it is killed: what another live ovix looks like to the
// code under test.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::test {

class HoldingChild {
 public:
  /// Forks a child that runs `take` (what it takes must outlive the call: the child never
  /// returns from its pause) and returns once the child has tried; `holds()` tells whether
  /// `take` succeeded. With `ends_after`, the child runs `give_back` that long after it tried
  /// and ends (the kernel then lets go of what is left), as a short-lived holder does.
  explicit HoldingChild(const std::function<bool()>& take,
                        std::optional<std::chrono::milliseconds> ends_after = std::nullopt,
                        const std::function<void()>& give_back = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char taken = take() ? 'y' : 'n';
      (void)!::write(ready[1], &taken, 1);
      if (ends_after) {
        ::usleep(static_cast<useconds_t>(ends_after->count() * 1000));
        if (give_back) give_back();
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &taken, 1) == 1 && taken == 'y';
    ::close(ready[0]);
  }
  ~HoldingChild() { kill(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool holds() const noexcept { return holds_; }
  pid_t pid() const noexcept { return pid_; }
  /// Kills the child (the kernel lets go of its locks) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

/// A child that holds each of `paths` (files or folders) as their writer does.
class EntryHolder : public HoldingChild {
 public:
  explicit EntryHolder(const std::vector<std::filesystem::path>& paths)
      : HoldingChild([&paths] {
          for (const auto& path : paths) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || !platform::hold_entry_at(AT_FDCWD, path.c_str(), fd)) return false;
          }
          return true;
        }) {}
};

/// A child that holds the serial port `path` as another live process does: for good, or, with
/// `hold_for`, that long before it closes the port as a discovery probe ends its own.
class SerialPortHolder : public HoldingChild {
 public:
  explicit SerialPortHolder(const std::string& path,
                            std::optional<std::chrono::milliseconds> hold_for = std::nullopt)
      : HoldingChild(
            [&path] {
              auto port = platform::SerialPort::open(path, 115200);
              if (port) held().emplace(std::move(*port));
              return held().has_value();
            },
            hold_for, [] { held().reset(); }) {}

 private:
  // The child's port (a copy of this process's empty one until the child opens it).
  static std::optional<platform::SerialPort>& held() {
    static std::optional<platform::SerialPort> port;
    return port;
  }
};

}  // namespace ovix::test
