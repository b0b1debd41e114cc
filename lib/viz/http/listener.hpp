#pragma once

// A listening TCP socket made before a server runs, so that a port reserved early stays ours
// until the server adopts it (no window in which another program could take it).

#include <cstdint>
#include <string>
#include <string_view>

#include "viz/error.hpp"

namespace ovix::viz::http {

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Binds to `ip` (IPv4 dotted or IPv6 text, without brackets) with `port` (0: the system
  /// picks) and listens. The error is the operating system's text.
  static VizResult<Listener> bind(std::string_view ip, std::uint16_t port = 0);

  bool valid() const noexcept { return fd_ >= 0; }
  bool is_v6() const noexcept { return v6_; }
  std::uint16_t port() const noexcept { return port_; }
  /// The address as given to `bind`, in its canonical text.
  const std::string& ip() const noexcept { return ip_; }
  /// "127.0.0.1:50123" or "[fd00::5]:50123".
  std::string socket_address_text() const;
  /// Gives up ownership of the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
  bool v6_ = false;
  std::uint16_t port_ = 0;
  std::string ip_;
};

/// "127.0.0.1:50123", or for IPv6 "[fd00::5]:50123".
std::string socket_address_text(std::string_view ip, bool v6, std::uint16_t port);
/// The IP as a URL host: dotted IPv4, or IPv6 in brackets.
std::string url_host(std::string_view ip, bool v6);

}  // namespace ovix::viz::http
