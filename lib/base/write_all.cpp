/*
 * Repeats write(2), dropping from the view what each call took, until the view is empty or a call
 * fails.
 */
#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace ovix::base {

std::error_code write_all(int fd, std::string_view bytes, std::size_t* written) noexcept {
  const std::size_t total = bytes.size();
  std::error_code error;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = {errno, std::generic_category()};
      break;
    }
    // Without this exit, a write that takes nothing would leave the view unchanged and the loop
    // endless.
    if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (written) *written = total - bytes.size();
  return error;
}

}  // namespace ovix::base
