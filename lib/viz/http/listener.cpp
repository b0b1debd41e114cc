/*
 * Opens a listening TCP socket and owns its descriptor until `release` hands it on. `bind` parses
 * the address, gives the new socket to a local `Listener` at once, and then reads the real port
 * back from the system. A descriptor of -1 means that nothing is owned, which is the state moves
 * and `release` leave behind.
 */
#include "viz/http/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ovix::viz::http {

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      v6_(other.v6_),
      port_(other.port_),
      ip_(std::move(other.ip_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken. Without the self check,
    // assigning an object to itself would close the socket and keep its number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    v6_ = other.v6_;
    port_ = other.port_;
    ip_ = std::move(other.ip_);
  }
  return *this;
}

// The caller must close the descriptor from here on; address and port stay readable.
int Listener::release() noexcept { return std::exchange(fd_, -1); }

std::string Listener::socket_address_text() const {
  // The qualifier is needed because the member's own name hides the free function.
  return http::socket_address_text(ip_, v6_, port_);
}

VizResult<Listener> Listener::bind(std::string_view ip, std::uint16_t port) {
  // `inet_pton` needs a terminated string, which a `string_view` doesn't promise.
  const std::string text(ip);
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool v6 = false;
  char canonical[INET6_ADDRSTRLEN] = {};
  auto* v4addr = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6addr = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4addr->sin_addr) == 1) {
    v4addr->sin_family = AF_INET;
    v4addr->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    ::inet_ntop(AF_INET, &v4addr->sin_addr, canonical, sizeof canonical);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6addr->sin6_addr) == 1) {
    v6addr->sin6_family = AF_INET6;
    v6addr->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    v6 = true;
    ::inet_ntop(AF_INET6, &v6addr->sin6_addr, canonical, sizeof canonical);
  } else {
    return fail(VizError{fmt::format("invalid IP address {}", text)});
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(VizError{std::strerror(errno)});
  // With ownership passed here, every early return below closes the socket. The error text is
  // built before that close runs, so `errno` still belongs to the failed call.
  Listener l;
  l.fd_ = fd;
  l.v6_ = v6;
  l.ip_ = canonical;
  if (v6) {
    // Keeps an IPv6 socket from taking IPv4 connections as well, so "::" covers IPv6 only.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    return fail(VizError{std::strerror(errno)});
  }
  // With port 0 the system chose the port, so it has to be asked for the number.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return fail(VizError{std::strerror(errno)});
  }
  l.port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

std::string socket_address_text(std::string_view ip, bool v6, std::uint16_t port) {
  return fmt::format("{}:{}", url_host(ip, v6), port);
}

// The brackets keep the address's colons apart from the one before the port.
std::string url_host(std::string_view ip, bool v6) {
  return v6 ? fmt::format("[{}]", ip) : std::string(ip);
}

}  // namespace ovix::viz::http
