#pragma once

// A blocking TCP client for byte-exact HTTP tests: sends raw bytes to a loopback port and reads
// what comes back, each step with a deadline.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovix::test::viz {

class RawClient {
 public:
  /// Connects to `ip`:`port` (IPv4 or IPv6 text). `receive_buffer` > 0 sets SO_RCVBUF first.
  RawClient(const std::string& ip, std::uint16_t port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  /// Reads until the peer closes or `timeout` passes; what was read.
  std::string read_all(std::chrono::milliseconds timeout);
  /// Reads until `marker` appears (returns everything read so far) or the timeout passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout);
  /// Reads at least `n` more bytes (or until close / timeout).
  std::string read_some(std::size_t n, std::chrono::milliseconds timeout);
  /// True when the peer closed the connection (read returned 0 or an error) within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

/// One request and its whole answer on a fresh connection ("Connection: close" is up to the
/// caller).
std::string raw_exchange(const std::string& ip, std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

/// The status code of an HTTP response text, or 0.
int status_of(std::string_view response);
/// The value of header `name` in a response head, or empty.
std::string header_of(std::string_view response, std::string_view name);
/// The body after the head.
std::string body_of(std::string_view response);

}  // namespace ovix::test::viz
