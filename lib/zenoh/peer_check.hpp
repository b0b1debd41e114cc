#pragma once

// Who is at the other end of a session's connection. Sessions take peers of their own user
// only: a Unix socket's peer is known from the kernel's credentials of the connection, a
// loopback TCP peer from the kernel's socket table (the owner of the socket at the other end
// of the exact four-tuple).

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/result.hpp"

namespace ovix::zenoh {

/// The user of the process at the other end of the connected Unix socket `fd`.
Result<uid_t, std::string> unix_peer_uid(int fd);

/// The user owning the socket at the other end of the connected loopback TCP socket `fd`
/// (IPv4), read from the kernel's socket diagnostics. Only a socket its owner still holds
/// open and connected counts; one the kernel shows in a half-open or closing state, where it
/// names no owner, is waited for up to `settle` (the other end of a connect just made may not
/// have finished its handshake yet), then refused.
Result<uid_t, std::string> loopback_tcp_peer_uid(int fd, std::chrono::milliseconds settle);

}  // namespace ovix::zenoh
