#include "zenoh/peer_check.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/file.hpp"

namespace ovix::zenoh {
namespace {

/// What the kernel's socket table says of one TCP socket.
struct SocketEntry {
  std::uint8_t state = 0;
  uid_t uid = 0;
};

bool same_id(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         a.idiag_src[0] == b.idiag_src[0] && a.idiag_dst[0] == b.idiag_dst[0];
}

/// Asks the kernel for the TCP socket whose own end is `id`'s source and whose other end is
/// its destination; none when there is no such socket.
Result<std::optional<SocketEntry>, std::string> find_tcp_socket(const inet_diag_sockid& id) {
  platform::File nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd() < 0)
    return fail(fmt::format("socket diagnostics unavailable: {}", std::strerror(errno)));
  const timeval limit{1, 0};
  ::setsockopt(nl.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  static std::atomic<std::uint32_t> next_seq{1};
  const std::uint32_t seq = next_seq.fetch_add(1);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its four-tuple, not a dump
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id = id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return fail(fmt::format("socket diagnostics request failed: {}", std::strerror(errno)));
  }
  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(nl.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("socket diagnostics gave no answer: {}", std::strerror(errno)));
    }
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<SocketEntry>{};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return fail(std::string("socket diagnostics sent a short error"));
        }
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == -ENOENT) return std::optional<SocketEntry>{};
        return fail(fmt::format("socket diagnostics refused: {}", std::strerror(-err->error)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return fail(std::string("socket diagnostics sent a short answer"));
      }
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_family != AF_INET || !same_id(msg->id, id)) continue;
      return std::optional<SocketEntry>{SocketEntry{msg->idiag_state, msg->idiag_uid}};
    }
  }
}

}  // namespace

Result<uid_t, std::string> unix_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(fmt::format("peer credentials unavailable: {}", std::strerror(errno)));
  }
  return cred.uid;
}

Result<uid_t, std::string> loopback_tcp_peer_uid(int fd, std::chrono::milliseconds settle) {
  sockaddr_in own{};
  sockaddr_in other{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
      own.sin_family != AF_INET) {
    return fail(std::string("not an IPv4 TCP connection"));
  }
  len = sizeof other;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &len) != 0 ||
      other.sin_family != AF_INET) {
    return fail(std::string("not a connected IPv4 TCP socket"));
  }
  // The socket at the other end has our far end as its own and our own end as its far one.
  inet_diag_sockid id{};
  id.idiag_sport = other.sin_port;
  id.idiag_dport = own.sin_port;
  id.idiag_src[0] = other.sin_addr.s_addr;
  id.idiag_dst[0] = own.sin_addr.s_addr;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const auto deadline = std::chrono::steady_clock::now() + settle;
  while (true) {
    auto found = find_tcp_socket(id);
    if (!found) return fail(found.error());
    // Only a full socket in the connected state carries its owner. The kernel shows a
    // connection still in its handshake, or one its owner has closed, as a bare entry with
    // user 0, which would read as root.
    if (*found && (*found)->state == TCP_ESTABLISHED) return (*found)->uid;
    if (std::chrono::steady_clock::now() >= deadline) {
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &other.sin_addr, address, sizeof address);
      if (!*found) return fail(fmt::format("no socket at {}:{}", address, ntohs(other.sin_port)));
      return fail(fmt::format("the socket at {}:{} is not connected (state {})", address,
                              ntohs(other.sin_port), (*found)->state));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ovix::zenoh
