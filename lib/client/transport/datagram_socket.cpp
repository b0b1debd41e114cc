#include "client/transport/datagram_socket.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  const int kept = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (kept < 0) {
    auto error = last_error();
    ::close(watch);
    ::close(fd);
    return fail(std::move(error));
  }
  // Level-triggered: the watch stays readable for as long as the socket has a datagram, or
  // one is kept for the loop.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  epoll_event kept_event{};
  kept_event.events = EPOLLIN;
  kept_event.data.fd = kept;
  if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event) != 0 ||
      ::epoll_ctl(watch, EPOLL_CTL_ADD, kept, &kept_event) != 0) {
    auto error = last_error();
    ::close(kept);
    ::close(watch);
    ::close(fd);
    return fail(std::move(error));
  }
  return std::shared_ptr<DatagramSocket>(new DatagramSocket(fd, watch, kept));
}

DatagramSocket::~DatagramSocket() {
  ::close(kept_fd_);
  ::close(watch_fd_);
  ::close(fd_);
}

void DatagramSocket::watch_socket(bool on) noexcept {
  // Switched off, the socket stays in the set with no event of interest: the system then
  // skips the set when a datagram arrives (errors and hang-ups it always reports, which the
  // loop takes as they come). Switched on, the system looks at the socket at once.
  epoll_event event{};
  event.events = on ? std::uint32_t{EPOLLIN} : std::uint32_t{0};
  event.data.fd = fd_;
  (void)::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, fd_, &event);
}

bool DatagramSocket::take_read_role() noexcept {
  // Looked at first: while another holds the role, the attempt leaves the word unwritten.
  std::uint32_t loop = role_.load(std::memory_order_relaxed);
  if (loop != kLoop || !role_.compare_exchange_strong(loop, kRequester, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
    return false;
  }
  watch_socket(false);
  return true;
}

void DatagramSocket::give_read_role_back(
    std::span<const std::span<const std::uint8_t>> kept) noexcept {
  const std::size_t count = std::min(kept.size(), kept_.size());
  for (std::size_t i = 0; i < count; ++i) {
    kept_sizes_[i] = std::min(kept[i].size(), kept_[i].size());
    std::memcpy(kept_[i].data(), kept[i].data(), kept_sizes_[i]);
  }
  kept_count_ = count;
  kept_next_ = 0;
  // The role stays this thread's until the watch is on (and says that datagrams are kept):
  // a thread that took it back at once could otherwise have its switch-off overtaken by
  // this switch-on.
  watch_socket(true);
  if (count != 0) {
    const std::uint64_t one = 1;
    (void)!::write(kept_fd_, &one, sizeof one);
  }
  role_.store(count != 0 ? kLoop | kKept : kLoop, std::memory_order_release);
}

ssize_t DatagramSocket::receive_for_loop(std::span<std::uint8_t> buffer) noexcept {
  std::uint32_t role = role_.load(std::memory_order_relaxed);
  do {
    if ((role & kHolder) != kLoop) {
      errno = EBUSY;
      return -1;
    }
  } while (!role_.compare_exchange_weak(role, kLoopReceiving | (role & kKept),
                                        std::memory_order_acquire, std::memory_order_relaxed));
  if ((role & kKept) != 0) {
    const std::size_t i = kept_next_++;
    const std::size_t n = std::min(kept_sizes_[i], buffer.size());
    std::memcpy(buffer.data(), kept_[i].data(), n);
    const bool last = kept_next_ == kept_count_;
    if (last) {
      std::uint64_t count = 0;
      (void)!::read(kept_fd_, &count, sizeof count);
    }
    role_.store(last ? kLoop : kLoop | kKept, std::memory_order_release);
    return static_cast<ssize_t>(n);
  }
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  const int error = errno;
  role_.store(kLoop, std::memory_order_release);
  errno = error;
  return n;
}

asio::ip::udp::endpoint DatagramSocket::local_endpoint() const {
  asio::ip::udp::endpoint endpoint;
  socklen_t size = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(fd_, endpoint.data(), &size) != 0) return {};
  endpoint.resize(size);
  return endpoint;
}

int DatagramSocket::send_now(std::span<const std::uint8_t> bytes) const noexcept {
  for (int refusals = 0;;) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != ECONNREFUSED) return e;
    if (++refusals == kMostRefusals) return 0;
  }
}

}  // namespace ovix::client
