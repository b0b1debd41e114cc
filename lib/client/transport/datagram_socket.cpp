#include "client/transport/datagram_socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace ovix::client {
namespace {

TransportError last_error() {
  return TransportError::io(std::error_code(errno, std::system_category()));
}

}  // namespace

Result<std::shared_ptr<DatagramSocket>, TransportError> DatagramSocket::adopt(int fd) {
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0) {
    auto error = last_error();
    ::close(fd);
    return fail(std::move(error));
  }
  // Level-triggered: the watch stays readable for as long as the socket has a datagram.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event) != 0) {
    auto error = last_error();
    ::close(watch);
    ::close(fd);
    return fail(std::move(error));
  }
  return std::shared_ptr<DatagramSocket>(new DatagramSocket(fd, watch));
}

DatagramSocket::~DatagramSocket() {
  ::close(watch_fd_);
  ::close(fd_);
}

void DatagramSocket::watch_for_loop(bool on) noexcept {
  // Switched off, the socket stays in the set with no event of interest: the system then
  // skips the set when a datagram arrives (errors and hang-ups it always reports, which the
  // loop takes as they come). Switched on, the system looks at the socket at once.
  epoll_event event{};
  event.events = on ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
  event.data.fd = fd_;
  (void)::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, fd_, &event);
}

asio::ip::udp::endpoint DatagramSocket::local_endpoint() const {
  asio::ip::udp::endpoint endpoint;
  socklen_t size = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(fd_, endpoint.data(), &size) != 0) return {};
  endpoint.resize(size);
  return endpoint;
}

}  // namespace ovix::client
