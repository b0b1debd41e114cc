#pragma once
// A server on a loopback port that takes every connection, reads what the client sends and
// never answers: the peer of a request that waits for ever (a service that hangs). Header-only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovix::test {

class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    const char stop = 's';
    (void)::write(wake_[1], &stop, 1);
    thread_.join();
    for (const Peer& peer : peers_) {
      if (peer.fd >= 0) ::close(peer.fd);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  /// "http://127.0.0.1:PORT"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Waits until a client has sent the head of a request whose target begins with `path`
  /// ("GET /v2/firmwares?sn=..." for "/v2/firmwares"), or `limit` passes.
  bool wait_for_request(const std::string& path, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const Peer& peer : peers_) {
        const auto space = peer.received.find(' ');
        if (space != std::string::npos && peer.received.find("\r\n\r\n") != std::string::npos &&
            peer.received.compare(space + 1, path.size(), path) == 0) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  struct Peer {
    int fd = -1;
    std::string received;
  };

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const Peer& peer : peers_) fds.push_back({peer.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      std::lock_guard lock(mutex_);
      if ((fds[1].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) peers_.push_back({fd, {}});
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Peer& peer = peers_[i - 2];
        char bytes[4096];
        const ssize_t n = ::read(peer.fd, bytes, sizeof bytes);
        if (n > 0) {
          peer.received.append(bytes, static_cast<std::size_t>(n));
        } else {
          // The client is gone: what it sent stays listed; poll skips a negative descriptor.
          ::close(peer.fd);
          peer.fd = -1;
        }
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer> peers_;
  std::thread thread_;
};

}  // namespace ovix::test
