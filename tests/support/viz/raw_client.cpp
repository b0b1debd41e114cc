/*
 * Resolves no names and frames no messages: it opens one TCP socket, writes raw bytes and collects
 * whatever arrives before a deadline. All reads go through one poll-then-recv helper, and each
 * read call first takes over the bytes that an earlier close check left in the pending buffer. A
 * negative descriptor means the connection was not made, and the read loops then return at once.
 * The free functions at the end pick status, header and body out of the collected text by plain
 * string search.
 */
#include "support/viz/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/text/ascii.hpp"

namespace ovix::test::viz {

using Clock = std::chrono::steady_clock;

RawClient::RawClient(const std::string& ip, std::uint16_t port, int receive_buffer) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  int family = AF_INET;
  // inet_pton returns 1 just for text valid in that family, so the address form picks the family.
  // Text that is neither leaves fd_ at -1.
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    family = AF_INET6;
  } else {
    return;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The size has to be set before connect, because TCP agrees on its window scale during the
  // handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// -1 closed or failed, 0 timeout, >0 bytes appended.
int read_once(int fd, std::string& out, Clock::time_point deadline) {
  // Whole milliseconds: 0.9 ms left counts as 0 and ends the wait. The check below also keeps a
  // negative value from poll, which would take it as no timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
  char buf[16384];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return -1;
  out.append(buf, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

}  // namespace

std::string RawClient::read_all(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (fd_ >= 0 && read_once(fd_, out, deadline) > 0) {
  }
  return out;
}

std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  // The search covers everything gathered, so a marker split over two reads is found. Bytes after
  // the marker are returned too, not kept for the next call.
  while (out.find(marker) == std::string::npos && fd_ >= 0 && read_once(fd_, out, deadline) > 0) {
  }
  return out;
}

std::string RawClient::read_some(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (out.size() < n && fd_ >= 0 && read_once(fd_, out, deadline) > 0) {
  }
  return out;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    // Data that arrives while waiting for the close goes to pending_, so the next read call still
    // returns it.
    const int r = read_once(fd_, pending_, deadline);
    if (r < 0) return true;
    if (r == 0) return false;
  }
  return true;
}

std::string raw_exchange(const std::string& ip, std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout) {
  RawClient c(ip, port);
  if (!c.connected() || !c.send(request)) return {};
  return c.read_all(timeout);
}

int status_of(std::string_view response) {
  // Twelve characters reach just past the code: in "HTTP/1.1 404" it sits at offsets 9 to 11.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

std::string header_of(std::string_view response, std::string_view name) {
  const auto end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, end);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    // pos is at the CRLF before the line. After "HTTP/1.1 200 OK" pos is 15; with next at 34 the
    // line has 34 - 15 - 2 = 17 characters, as in "Content-Length: 5".
    std::string_view line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        ovix::base::equals_ignore_ascii_case(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = next;
  }
  return {};
}

std::string body_of(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

}  // namespace ovix::test::viz
