#pragma once

// Standard input replaced for a scope, for tests whose code asks whether it is a terminal.
// Header-only, so that any test binary can use it.

#include <fcntl.h>
#include <unistd.h>

#include "base/crash.hpp"

namespace ovix::test {

/// Makes `path` (by default /dev/null, which is no terminal) the process's standard input until
/// the object goes out of scope, then puts the previous one back.
class ScopedStdin {
 public:
  explicit ScopedStdin(const char* path = "/dev/null") : saved_(::dup(STDIN_FILENO)) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) base::crash("cannot open the replacement of standard input");
    if (fd != STDIN_FILENO) {  // with standard input closed, the file already took its place
      if (::dup2(fd, STDIN_FILENO) < 0) base::crash("cannot replace standard input");
      ::close(fd);
    }
  }
  ~ScopedStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_;
};

}  // namespace ovix::test
