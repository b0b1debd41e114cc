#pragma once

// The socket of a UDP link, shared by the link's receive loop and the threads of its
// requesters, and the loop's watch of it, which those threads switch off while they read the
// socket themselves.

#include <memory>

#include <asio/ip/udp.hpp>

#include "base/result.hpp"
#include "client/error.hpp"

namespace ovix::client {

/// A bound, connected, non-blocking UDP descriptor, closed when the last holder lets go.
///
/// The receive loop does not wait on the socket itself but on its watch: an epoll set that
/// holds only this socket and is registered with the loop's runtime in its stead. While a
/// requester's thread reads the socket (it holds the reader role of the connection), it
/// switches the watch off, so that the datagrams it takes wake neither the loop nor the
/// loop's runtime; when it gives the role back it switches the watch on again, and a datagram
/// that waits in the socket by then makes the watch readable at once.
class DatagramSocket {
 public:
  /// Takes `fd` (bound, connected, non-blocking) and sets up its watch, switched on. Failures
  /// are `Io`; `fd` is closed then.
  static Result<std::shared_ptr<DatagramSocket>, TransportError> adopt(int fd);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  int native_handle() const noexcept { return fd_; }
  /// The watch's descriptor: readable while the watch is on and a datagram (or an error)
  /// waits in the socket.
  int loop_watch() const noexcept { return watch_fd_; }
  /// Switches the watch on or off. Call it only while holding the reader role (or before the
  /// link is shared): the role keeps the switches in order.
  void watch_for_loop(bool on) noexcept;
  /// The address the socket is bound to (unspecified when the system does not say).
  asio::ip::udp::endpoint local_endpoint() const;

 private:
  DatagramSocket(int fd, int watch_fd) : fd_(fd), watch_fd_(watch_fd) {}
  int fd_;
  int watch_fd_;
};

}  // namespace ovix::client
