// How sessions find each other. A session's group is a 0700 folder of its user; it listens on
// Unix sockets there and on loopback TCP ports it is given, and connects to the sockets of the
// group (under the group's join lock, so each pair connects once) and to the endpoints it is
// given. Every peer, accepted or connected, is checked to belong to this user before it is
// attached; nothing listens on or connects to any other address. Socket files left by a
// session that died are removed when nobody answers on them.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log/log.hpp"
#include "base/log/zenoh_targets.hpp"
#include "base/text/ascii.hpp"
#include "zenoh/peer_check.hpp"
#include "zenoh/session_internal.hpp"

namespace ovix::zenoh {
namespace detail {
namespace {

Result<void, std::string> ensure_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", path));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", path));
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", path));
  return {};
}

/// How long a connect waits for the other end's socket to settle before the peer check gives
/// up on it (the accepting side of a loopback handshake may lag the connecting one).
constexpr std::chrono::milliseconds kTcpPeerSettle{500};

/// Whether the peer on `socket` belongs to this process's user; refusals are logged.
bool admit_peer(UnixSocket& socket, std::string_view where) {
  auto uid = unix_peer_uid(socket.native_handle());
  if (uid && *uid == ::geteuid()) return true;
  OVIX_LOG_WARN(base::log::zenoh_targets::kTransport, "refused a peer on {}: {}", where,
                uid ? fmt::format("it belongs to user {}", *uid) : uid.error());
  return false;
}

bool admit_peer(Tcp::socket& socket, std::string_view where, std::chrono::milliseconds settle) {
  auto uid = loopback_tcp_peer_uid(socket.native_handle(), settle);
  if (uid && *uid == ::geteuid()) return true;
  OVIX_LOG_WARN(base::log::zenoh_targets::kTransport, "refused a peer on {}: {}", where,
                uid ? fmt::format("it belongs to user {}", *uid)
                    : fmt::format("it cannot be identified: {}", uid.error()));
  return false;
}

std::string tcp_locator(std::uint16_t port) { return fmt::format("tcp/127.0.0.1:{}", port); }

constexpr const char* kMeshSuffix = ".peer";

/// The socket files that this process's open sessions listen on. Never destroyed: the process
/// ends without running destructors, while sessions of other threads may still be open.
struct OwnSocketFiles {
  std::mutex mu;
  std::vector<std::string> paths;
};

OwnSocketFiles& own_socket_files() {
  static OwnSocketFiles* files = new OwnSocketFiles();
  return *files;
}

void note_own_socket_file(const std::string& path) {
  OwnSocketFiles& files = own_socket_files();
  std::lock_guard lock(files.mu);
  files.paths.push_back(path);
}

/// Removes `path` and forgets it, under the same lock as the removal at exit: a later session
/// that binds the same path keeps its file.
void remove_own_socket_file(const std::string& path) {
  OwnSocketFiles& files = own_socket_files();
  std::lock_guard lock(files.mu);
  ::unlink(path.c_str());
  auto at = std::find(files.paths.begin(), files.paths.end(), path);
  if (at != files.paths.end()) files.paths.erase(at);
}

}  // namespace

void SessionImpl::attach(Socket socket) {
  auto link = std::make_shared<Link>(std::move(socket));
  link->owner = weak_from_this();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    link->no = next_link_++;
    peers_[link->no].link = link;
    // Hello and snapshot go out under the lock, so every later declare follows them.
    link->send(encode_record(Hello{id_, std::string(kVersion)}));
    link->send(encode_record(Snapshot{snapshot_locked()}));
  }
  asio::post(io(), [link] { link->read_next(); });
}

Result<void, std::string> SessionImpl::listen_at(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(fmt::format("socket path {} is too long", path));
  }
  // A socket file that nobody answers on is left over from a process that died.
  {
    UnixSocket probe(io());
    std::error_code ec;
    probe.connect(UnixEndpoint(path), ec);
    if (!ec) return fail(fmt::format("listen on {} failed: address in use", path));
    if (ec == asio::error::connection_refused) ::unlink(path.c_str());
  }
  auto acceptor = std::make_unique<UnixAcceptor>(io());
  std::error_code ec;
  acceptor->open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor->bind(UnixEndpoint(path), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {} failed: {}", path, ec.message()));
  socket_files_.push_back(path);
  note_own_socket_file(path);
  locators_.push_back("unix/" + path.substr(path.rfind('/') + 1));
  auto* raw = acceptor.get();
  acceptors_.push_back(std::move(acceptor));
  std::weak_ptr<SessionImpl> self = weak_from_this();
  asio::post(io(), [self, raw] { accept_next(self, raw); });
  return {};
}

Result<void, std::string> SessionImpl::listen_tcp(std::uint16_t port) {
  const std::string endpoint = tcp_locator(port);
  auto acceptor = std::make_unique<Tcp::acceptor>(io());
  const Tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen on {} failed: {}", endpoint, ec.message()));
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(fmt::format("listen on {} failed: {}", endpoint, ec.message()));
  locators_.push_back(tcp_locator(bound.port()));
  auto* raw = acceptor.get();
  tcp_acceptors_.push_back(std::move(acceptor));
  std::weak_ptr<SessionImpl> self = weak_from_this();
  asio::post(io(), [self, raw] { accept_next_tcp(self, raw); });
  return {};
}

namespace {

/// Whether the session behind `self` is still open; its acceptors are destroyed on the I/O
/// thread after it closed.
bool still_open(const std::shared_ptr<SessionImpl>& s) {
  std::lock_guard lock(s->mu_);
  return !s->closed_;
}

}  // namespace

void SessionImpl::accept_next(std::weak_ptr<SessionImpl> self, UnixAcceptor* acceptor) {
  acceptor->async_accept([self, acceptor](std::error_code ec, UnixSocket socket) {
    if (ec == asio::error::operation_aborted) return;
    auto s = self.lock();
    if (!s || !still_open(s)) return;
    if (!ec) {
      std::error_code local_ec;
      if (admit_peer(socket, acceptor->local_endpoint(local_ec).path())) {
        s->attach(Socket(std::move(socket)));
      } else {
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    accept_next(self, acceptor);
  });
}

void SessionImpl::accept_next_tcp(std::weak_ptr<SessionImpl> self, Tcp::acceptor* acceptor) {
  acceptor->async_accept([self, acceptor](std::error_code ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    auto s = self.lock();
    if (!s || !still_open(s)) return;
    if (!ec) {
      std::error_code local_ec;
      const auto at = acceptor->local_endpoint(local_ec);
      // The connecting socket is connected before this end exists: nothing to wait for.
      if (admit_peer(socket, tcp_locator(at.port()), std::chrono::milliseconds(0))) {
        socket.set_option(Tcp::no_delay(true), local_ec);
        s->attach(Socket(std::move(socket)));
      } else {
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    accept_next_tcp(self, acceptor);
  });
}

Result<void, std::string> SessionImpl::connect_to(const std::string& path, bool* refused) {
  UnixSocket socket(io());
  std::error_code ec;
  socket.connect(UnixEndpoint(path), ec);
  if (refused != nullptr) *refused = ec == asio::error::connection_refused;
  if (ec) return fail(ec.message());
  if (!admit_peer(socket, path)) return fail(std::string("peer belongs to another user"));
  attach(Socket(std::move(socket)));
  return {};
}

Result<void, std::string> SessionImpl::connect_tcp(std::uint16_t port) {
  Tcp::socket socket(io());
  std::error_code ec;
  socket.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return fail(ec.message());
  if (!admit_peer(socket, tcp_locator(port), kTcpPeerSettle)) {
    return fail(std::string("peer belongs to another user or cannot be identified"));
  }
  socket.set_option(Tcp::no_delay(true), ec);
  attach(Socket(std::move(socket)));
  return {};
}

namespace {

/// Holds the group's join lock: while one session lists the group and connects to it, no
/// other session of the group starts listening, so each pair connects exactly once.
class JoinLock {
 public:
  explicit JoinLock(const std::string& folder) {
    fd_ = ::open((folder + "/.join").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~JoinLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::vector<std::string> mesh_sockets(const std::string& folder, const std::string& own) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > std::strlen(kMeshSuffix) && name.ends_with(kMeshSuffix) && name != own) {
      out.push_back(folder + "/" + name);
    }
  }
  ::closedir(dir);
  return out;
}

/// The port of a "tcp/127.0.0.1:<port>" endpoint, the one network form this layer serves;
/// none for any other text.
std::optional<std::uint16_t> loopback_tcp_port(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "tcp/127.0.0.1:";
  if (!endpoint.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = endpoint.substr(kPrefix.size());
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

/// Whether a "tcp/<host>:<port>" endpoint names every interface of the host rather than one
/// address.
bool names_every_interface(std::string_view endpoint) {
  if (!endpoint.starts_with("tcp/")) return false;
  const std::string_view address = endpoint.substr(4);
  const std::string_view host = address.substr(0, address.rfind(':'));
  return host == "0.0.0.0" || host == "[::]";
}

}  // namespace

Result<void, std::string> SessionImpl::start(const Config& config,
                                             std::chrono::milliseconds timeout) {
  auto folder = group_folder(config.scouting_address());
  if (!folder) return fail(folder.error());
  folder_ = *folder;
  const bool scouting = config.multicast_scouting();
  bool mesh_listen = scouting;
  std::vector<std::string> named;
  std::vector<std::uint16_t> tcp_ports;
  for (const std::string& ep : config.listen_endpoints()) {
    if (ep.starts_with("unix/")) {
      named.push_back(folder_ + "/" + ep.substr(5));
    } else if (auto port = loopback_tcp_port(ep)) {
      tcp_ports.push_back(*port);
    } else if (names_every_interface(ep)) {
      // Every interface would be a network listener; this layer serves on its Unix socket.
      mesh_listen = true;
    } else {
      // Any other address, loopback or not: no socket is bound to it.
      return fail(fmt::format("listen on {} failed: unreachable", ep));
    }
  }
  for (const std::string& path : named) {
    if (auto r = listen_at(path); !r) return r;
  }
  for (const std::uint16_t port : tcp_ports) {
    if (auto r = listen_tcp(port); !r) return r;
  }
  {
    JoinLock lock(folder_);
    if (!lock.held()) return fail(fmt::format("cannot lock the group folder {}", folder_));
    const std::string own = id_ + kMeshSuffix;
    if (scouting) {
      for (const std::string& path : mesh_sockets(folder_, own)) {
        bool refused = false;
        // Nobody answers: a session that died without removing its socket.
        if (!connect_to(path, &refused) && refused) ::unlink(path.c_str());
      }
    }
    if (mesh_listen) {
      if (auto r = listen_at(folder_ + "/" + own); !r) return r;
    }
  }
  for (const std::string& ep : config.connect_endpoints()) {
    if (ep.starts_with("unix/")) {
      if (auto r = connect_to(folder_ + "/" + ep.substr(5)); !r) {
        return fail(fmt::format("unable to connect to {}: {}", ep, r.error()));
      }
    } else if (auto port = loopback_tcp_port(ep); port && *port != 0) {
      if (auto r = connect_tcp(*port); !r) {
        return fail(fmt::format("unable to connect to {}: {}", ep, r.error()));
      }
    } else {
      return fail(fmt::format("unable to connect to {}: unreachable", ep));
    }
  }
  std::unique_lock lock(mu_);
  const bool ok = cv_.wait_for(lock, timeout, [&] {
    for (const auto& [no, peer] : peers_) {
      if (!peer.ready) return false;
    }
    return true;
  });
  if (!ok) return fail(std::string(kOpenTimedOut));
  return {};
}

void SessionImpl::stop_listening() {
  for (auto& path : socket_files_) remove_own_socket_file(path);
  // The acceptors go on the I/O thread, where their pending accepts run.
  struct Acceptors {
    std::vector<std::unique_ptr<UnixAcceptor>> unix_sockets;
    std::vector<std::unique_ptr<Tcp::acceptor>> tcp;
  };
  auto doomed = std::make_shared<Acceptors>();
  doomed->unix_sockets.swap(acceptors_);
  doomed->tcp.swap(tcp_acceptors_);
  asio::post(io(), [doomed]() mutable { doomed.reset(); });
}

}  // namespace detail

Result<std::string, std::string> group_folder(std::string_view scouting_address) {
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    base = std::string(xdg) + "/ovix-zenoh";
  } else {
    base = fmt::format("/tmp/ovix-zenoh-{}", ::geteuid());
  }
  if (auto r = detail::ensure_private_dir(base); !r) return fail(r.error());
  std::string group;
  for (char c : scouting_address) {
    const bool keep = base::is_ascii_alnum(c) || c == '.' || c == '-';
    group.push_back(keep ? c : '_');
  }
  if (group.empty() || group == "." || group == "..") group = "default";
  const std::string folder = base + "/" + group;
  if (auto r = detail::ensure_private_dir(folder); !r) return fail(r.error());
  return folder;
}

void remove_socket_files_at_exit() noexcept {
  detail::OwnSocketFiles& files = detail::own_socket_files();
  std::lock_guard lock(files.mu);
  for (const std::string& path : files.paths) ::unlink(path.c_str());
  files.paths.clear();
}

}  // namespace ovix::zenoh
