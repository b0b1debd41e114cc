#include "support/lossy_proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace ovix::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("target must be IP:PORT: " + text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("target is not an IPv4 address: " + text);
  }
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("target must be on loopback (127.0.0.0/8): " + text);
  }
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const unsigned long n = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || n == 0 || n > 65535) {
    throw std::runtime_error("target port is not a port number: " + text);
  }
  a.sin_port = htons(static_cast<std::uint16_t>(n));
  return a;
}

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  return fd;
}

std::uint64_t key_of(const sockaddr_in& a) {
  return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

}  // namespace

struct LossyProxy::State {
  struct Client {
    sockaddr_in address{};
    int upstream = -1;  ///< connected to the target
  };
  /// A datagram on its way: sent from `from` (the listening socket towards a client, or a
  /// client's upstream socket towards the target) at `due`.
  struct Delivery {
    int from = -1;
    sockaddr_in to{};
    std::vector<std::uint8_t> bytes;
  };

  LossyProxyOptions options;
  sockaddr_in target{};
  int listener = -1;
  int wake = -1;
  std::uint16_t port = 0;
  std::mt19937_64 random;
  std::map<std::uint64_t, Client> clients;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Delivery> queue;  // by due time, then order
  std::uint64_t queued = 0;
  /// Held while the listening socket's datagrams are read and passed on: no datagram is then
  /// out of the socket and not yet counted among those on their way.
  mutable std::mutex intake_mutex;
  mutable std::mutex counts_mutex;
  LossyProxyCounts counts;
  /// Datagrams toward the target still in their delay.
  std::uint64_t to_target_waiting = 0;
  /// Datagrams the clients have sent so far (the proxy thread's own).
  std::uint64_t from_clients = 0;

  ~State() {
    for (auto& [key, client] : clients) ::close(client.upstream);
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  bool dropped() {
    if (options.loss <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < options.loss;
  }

  /// Whether the next datagram from a client is one of `drop_to_target`.
  bool dropped_by_number() {
    const auto& numbers = options.drop_to_target;
    return std::find(numbers.begin(), numbers.end(), ++from_clients) != numbers.end();
  }

  Clock::duration latency() {
    Clock::duration d = options.delay;
    if (options.jitter.count() > 0) {
      d += std::chrono::milliseconds(
          std::uniform_int_distribution<std::int64_t>(0, options.jitter.count())(random));
    }
    return d;
  }

  /// Passes `bytes` on from `from` to `to`, or drops them; `toward_target` picks the counters.
  void pass(int from, const sockaddr_in& to, const std::uint8_t* bytes, std::size_t n,
            bool toward_target) {
    // Each datagram counted, and the chance drawn for each: the numbered drops leave the
    // others' fates as the seed gives them.
    const bool numbered = toward_target && dropped_by_number();
    const bool drop = dropped() || numbered;
    {
      std::lock_guard guard(counts_mutex);
      if (toward_target) {
        ++(drop ? counts.to_target_dropped : counts.to_target);
      } else {
        ++(drop ? counts.to_client_dropped : counts.to_client);
      }
    }
    if (drop) return;
    if (toward_target) {
      std::lock_guard guard(counts_mutex);
      ++to_target_waiting;
    }
    queue.emplace(std::pair{Clock::now() + latency(), queued++},
                  Delivery{from, to, std::vector<std::uint8_t>(bytes, bytes + n)});
  }

  /// The client of `from`, its upstream socket made on its first datagram; none when no
  /// socket can be made (that datagram is then lost).
  Client* client_of(const sockaddr_in& from) {
    if (auto it = clients.find(key_of(from)); it != clients.end()) return &it->second;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd);
      return nullptr;
    }
    Client& client = clients[key_of(from)];
    client.address = from;
    client.upstream = fd;
    return &client;
  }

  void send_due() {
    const auto now = Clock::now();
    while (!queue.empty() && queue.begin()->first.first <= now) {
      const Delivery& d = queue.begin()->second;
      // A refused or full send is a lost datagram, as on a real link.
      if (d.from == listener) {
        (void)::sendto(d.from, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
      } else {
        (void)::send(d.from, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL);
        std::lock_guard guard(counts_mutex);
        --to_target_waiting;
      }
      queue.erase(queue.begin());
    }
  }

  int poll_timeout_ms() const {
    if (queue.empty()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(queue.begin()->first.first - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  void run() {
    std::array<std::uint8_t, 65536> buffer;
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (;;) {
      fds.assign({pollfd{wake, POLLIN, 0}, pollfd{listener, POLLIN, 0}});
      owners.assign(2, nullptr);
      for (auto& [key, client] : clients) {
        fds.push_back(pollfd{client.upstream, POLLIN, 0});
        owners.push_back(&client);
      }
      const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms());
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;  // stop
      if ((fds[1].revents & POLLIN) != 0) {
        std::lock_guard intake(intake_mutex);
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(listener, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (Client* client = client_of(from)) {
            pass(client->upstream, target, buffer.data(), static_cast<std::size_t>(n), true);
          }
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
        for (;;) {
          // A refusal that an earlier send left pending comes back here as an error: the
          // target is not there (yet), which is one more lost datagram.
          const ssize_t n = ::recv(owners[i]->upstream, buffer.data(), buffer.size(), 0);
          if (n < 0) break;
          pass(listener, owners[i]->address, buffer.data(), static_cast<std::size_t>(n), false);
        }
      }
      send_due();
    }
  }
};

LossyProxy::LossyProxy(LossyProxyOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!(options.loss >= 0.0 && options.loss <= 1.0)) {
    throw std::runtime_error(fmt::format("loss must be between 0 and 1: {}", options.loss));
  }
  if (options.delay.count() < 0 || options.jitter.count() < 0) {
    throw std::runtime_error("delay and jitter must not be negative");
  }
  s.target = loopback_address(options.target);
  s.options = std::move(options);
  s.random.seed(s.options.seed);
  s.listener = udp_socket();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(s.options.listen_port);
  if (::bind(s.listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error(
        fmt::format("bind 127.0.0.1:{}: {}", s.options.listen_port, std::strerror(errno)));
  }
  socklen_t len = sizeof local;
  ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&local), &len);
  s.port = ntohs(local.sin_port);
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) throw std::runtime_error(fmt::format("eventfd: {}", std::strerror(errno)));
  thread_ = std::thread([&s] { s.run(); });
}

LossyProxy::~LossyProxy() {
  const std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  thread_.join();
}

std::string LossyProxy::address() const { return fmt::format("127.0.0.1:{}", state_->port); }

LossyProxyCounts LossyProxy::counts() const {
  std::lock_guard guard(state_->counts_mutex);
  return state_->counts;
}

bool LossyProxy::nothing_on_the_way_to_target() const {
  std::lock_guard intake(state_->intake_mutex);
  int unread = 0;
  if (::ioctl(state_->listener, FIONREAD, &unread) != 0) return false;
  // FIONREAD gives the size of the next datagram: an empty one would read as none, and no
  // client of this proxy sends one.
  if (unread > 0) return false;
  std::lock_guard guard(state_->counts_mutex);
  return state_->to_target_waiting == 0;
}

}  // namespace ovix::test
