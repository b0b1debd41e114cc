#pragma once

// Another process that holds entries of a folder as their writer does (the lock a sweep asks
// for), for as long as the object lives or until `kill()`: what a live writer of another
// process looks like to a sweep.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/temp_entry.hpp"

namespace ovix::test {

class EntryHolder {
 public:
  /// Forks a child that opens and holds each of `paths` (files or folders), and returns once it
  /// holds them all; `holds()` is false when the child could not.
  explicit EntryHolder(const std::vector<std::filesystem::path>& paths) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !platform::hold_entry_at(AT_FDCWD, path.c_str(), fd)) ::_exit(1);
      }
      const char ok = 1;
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~EntryHolder() { kill(); }
  EntryHolder(const EntryHolder&) = delete;
  EntryHolder& operator=(const EntryHolder&) = delete;

  bool holds() const noexcept { return holds_; }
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

}  // namespace ovix::test
