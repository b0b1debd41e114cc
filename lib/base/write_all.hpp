#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace ovix::base {

/// Writes all of `bytes` to the file descriptor `fd`, continuing after partial writes and
/// interruptions (EINTR). The first other failure ends it and is returned (a write that takes
/// nothing counts as EIO); success is the empty error code. Safe in a crash handler: it
/// allocates nothing. When `written` is given, it receives how many bytes reached the file, also
/// when a failure cut the write short.
std::error_code write_all(int fd, std::string_view bytes, std::size_t* written = nullptr) noexcept;

}  // namespace ovix::base
