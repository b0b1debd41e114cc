#pragma once

// The UDP link to a networked device (one socket bound locally and connected to the device;
// one frame per datagram), and the blocking DISCOVER broadcast probe of device discovery.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/transport/datagram_socket.hpp"
#include "client/transport/link.hpp"

namespace ovix::client {

/// A connected UDP socket as a `Transport`. The socket is shared: the message manager keeps a
/// weak reference through which requests and small stream messages are sent directly and
/// through which a requester's thread reads replies itself (`socket()`); it closes when the
/// last strong holder is gone. The receive waits on the socket's loop watch, never on the
/// socket: the runtime is woken only for datagrams that no requester's thread takes.
class UdpTransport final : public Transport {
 public:
  using Socket = DatagramSocket;

  /// Binds a socket to "{local_ip}:0" (any free port; "0.0.0.0:0" without `local_ip`),
  /// connects it to `address` ("host:port"; names are resolved, each address tried in turn),
  /// and logs "Async UDP transport: local={}, remote={}" at debug. Failures are `Io` with the
  /// system's text, or "could not resolve to any address"; nothing is left open.
  static Result<std::unique_ptr<UdpTransport>, TransportError> connect(
      asio::any_io_executor executor, std::string_view address,
      std::optional<std::string_view> local_ip = std::nullopt);

  /// Writes the frame as one datagram to the device (a socket whose send buffer is full is
  /// tried again every millisecond).
  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> frame) override;

  /// Waits for one datagram and copies it into `buffer` (while the socket's loop watch is on:
  /// see `DatagramSocket`). Abandoning a pending receive loses nothing: a datagram that the
  /// abandoned receive had taken already is held and handed to the next receive. A refusal reported
  /// by the system after a stray ICMP "port unreachable" is not an error: the device merely stays
  /// silent (requests time out).
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override;

  const DeviceInfo& info() const override { return info_; }

  asio::awaitable<Result<void, TransportError>> close() override;

  /// The shared socket (for a weak reference).
  const std::shared_ptr<Socket>& socket() const { return socket_; }

 private:
  UdpTransport(std::shared_ptr<Socket> socket, asio::posix::stream_descriptor watch,
               DeviceInfo info)
      : socket_(std::move(socket)), watch_(std::move(watch)), info_(std::move(info)) {}
  // Waits until the loop watch is readable (or the wait is abandoned).
  asio::awaitable<std::error_code> wait_for_watch();

  std::shared_ptr<Socket> socket_;
  /// The loop watch (a descriptor of its own), registered with the runtime.
  asio::posix::stream_descriptor watch_;
  DeviceInfo info_;
  /// A datagram taken by an abandoned receive: its size plus one (0: none held).
  std::size_t held_size_ = 0;
  std::array<std::uint8_t, 1500> held_{};
  /// Paces the looks at a role that is on its way back to the loop.
  std::optional<asio::steady_timer> busy_retry_;
};

/// One reply to a broadcast probe: the datagram and the socket address it came from.
struct BroadcastReply {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint source;
};

/// One DISCOVER broadcast from an interface address, set up but not yet sent: the reply socket
/// (bound to "0.0.0.0:0"; its port travels in the request), the send socket (bound to the
/// interface address, allowed to broadcast), the request and the resolved target. A socket
/// belongs to the network namespace of the thread that creates it: `open` the probe on the
/// thread whose namespace it is for; `run` may then go on any thread of the executor.
class BroadcastProbe {
 public:
  /// Sets up the probe from `local_ip` to `target`:`port`, its sockets on `executor`.
  /// Failures are `Io`; nothing is left open.
  static Result<BroadcastProbe, TransportError> open(asio::any_io_executor executor,
                                                     std::string_view local_ip,
                                                     std::string_view target, std::uint16_t port);

  /// Sends the request and collects, in arrival order, every datagram that reaches the reply
  /// socket within `timeout`, or up to the first one that `last` (when given) says ends the
  /// collection. Datagrams from the send socket's own address are skipped. A failure to send
  /// is `Io`; receive errors only end the collection early (logged at warn). Run it once, on a
  /// strand or a single-threaded context of the sockets' executor.
  asio::awaitable<Result<std::vector<BroadcastReply>, TransportError>> run(
      std::chrono::milliseconds timeout, std::function<bool(const BroadcastReply&)> last = nullptr);

 private:
  BroadcastProbe(asio::ip::udp::socket reply, asio::ip::udp::socket sender,
                 std::vector<std::uint8_t> request,
                 std::vector<asio::ip::udp::endpoint> destination, std::string target)
      : reply_(std::move(reply)),
        sender_(std::move(sender)),
        request_(std::move(request)),
        destination_(std::move(destination)),
        target_(std::move(target)) {}

  asio::ip::udp::socket reply_;
  asio::ip::udp::socket sender_;
  std::vector<std::uint8_t> request_;
  std::vector<asio::ip::udp::endpoint> destination_;
  std::string target_;
};

/// A `BroadcastProbe` from `local_ip` to `target`:`port`, opened and run on the calling
/// thread, which it blocks for `timeout`. Failures to set up or send are `Io`.
Result<std::vector<BroadcastReply>, TransportError> udp_broadcast_probe(
    std::string_view local_ip, std::string_view target, std::uint16_t port,
    std::chrono::milliseconds timeout);

/// "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6.
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

/// Resolves "host:port" (IPv6 hosts in brackets) into socket addresses. Names go through the
/// system resolver. An empty result fails with "could not resolve to any address".
Result<std::vector<asio::ip::udp::endpoint>, TransportError> resolve_udp_address(
    std::string_view text);

}  // namespace ovix::client
