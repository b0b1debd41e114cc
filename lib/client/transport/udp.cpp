#include "client/transport/udp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/log/log.hpp"
#include "client/blocking_work.hpp"
#include "client/log_targets.hpp"
#include "client/request_frames.hpp"
#include "client/retry.hpp"

namespace ovix::client {
namespace {

constexpr std::size_t kDatagramBuffer = 1500;

using asio::ip::udp;

Result<std::pair<std::string, std::uint16_t>, TransportError> split_host_port(
    std::string_view text) {
  const auto invalid = [] { return fail(TransportError::io("invalid socket address")); };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return fail(TransportError::io("invalid port value"));
  }
  return std::pair{std::string(host), value};
}

// Binds a fresh socket to the first of `local` that accepts it.
Result<udp::socket, TransportError> bind_first(asio::any_io_executor executor,
                                               const std::vector<udp::endpoint>& local) {
  std::error_code last;
  for (const auto& endpoint : local) {
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) return socket;
    last = ec;
  }
  return fail(TransportError::io(last));
}

// The names of I/O error kinds in the probe's receive-error log line (CamelCase, one per
// kind of failure rather than per errno value).
std::string_view io_error_kind(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENETDOWN:
      return "NetworkDown";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case ETIMEDOUT:
      return "TimedOut";
    case EINVAL:
      return "InvalidInput";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Result<std::vector<udp::endpoint>, TransportError> resolve_udp_address(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) return fail(parts.error());
  const auto& [host, port] = *parts;
  std::vector<udp::endpoint> out;
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(literal, port);
    return out;
  }
  asio::io_context context;
  udp::resolver resolver(context);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(TransportError::io(ec));
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) return fail(TransportError::io("could not resolve to any address"));
  return out;
}

Result<std::unique_ptr<UdpTransport>, TransportError> UdpTransport::connect(
    asio::any_io_executor executor, std::string_view address,
    std::optional<std::string_view> local_ip) {
  const std::string bind_text =
      local_ip ? fmt::format("{}:0", *local_ip) : std::string("0.0.0.0:0");
  auto local = resolve_udp_address(bind_text);
  if (!local) return fail(local.error());
  auto bound = bind_first(executor, *local);
  if (!bound) return fail(bound.error());
  udp::socket& socket = *bound;

  auto remote = resolve_udp_address(address);
  if (!remote) return fail(remote.error());
  std::error_code ec;
  for (const auto& endpoint : *remote) {
    socket.connect(endpoint, ec);
    if (!ec) break;
  }
  if (ec) return fail(TransportError::io(ec));

  const auto local_endpoint = socket.local_endpoint(ec);
  if (ec) return fail(TransportError::io(ec));
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return fail(TransportError::io(ec));
  socket.non_blocking(true, ec);
  if (ec) return fail(TransportError::io(ec));
  // From here on the runtime's reactor does not watch the socket itself: only its loop watch.
  const int fd = socket.release(ec);
  if (ec) return fail(TransportError::io(ec));
  auto shared = DatagramSocket::adopt(fd);
  if (!shared) return fail(shared.error());
  const int watch_fd = ::fcntl((*shared)->loop_watch(), F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) return fail(TransportError::io(std::error_code(errno, std::system_category())));
  asio::posix::stream_descriptor watch(executor);
  watch.assign(watch_fd, ec);
  if (ec) {
    ::close(watch_fd);
    return fail(TransportError::io(ec));
  }

  OVIX_LOG_DEBUG(log_targets::kUdp, "Async UDP transport: local={}, remote={}",
                 endpoint_text(local_endpoint), endpoint_text(peer));
  DeviceInfo info;
  info.address = endpoint_text(peer);
  info.handedness = kHandUnknown;
  info.transport = DeviceTransport::Udp;
  info.device_type = core::kDeviceClassDefault;
  return std::unique_ptr<UdpTransport>(
      new UdpTransport(std::move(*shared), std::move(watch), std::move(info)));
}

asio::awaitable<Result<void, TransportError>> UdpTransport::send(
    std::span<const std::uint8_t> frame) {
  std::optional<asio::steady_timer> retry;
  for (;;) {
    const int e = socket_->send_now(frame);
    if (e == 0) co_return Result<void, TransportError>();
    if (e != EAGAIN && e != EWOULDBLOCK) {
      co_return fail(TransportError::io(std::error_code(e, std::system_category())));
    }
    // The send buffer is full (the link drains it at its own pace): try again shortly.
    if (!retry) retry.emplace(co_await asio::this_coro::executor);
    retry->expires_after(std::chrono::milliseconds(1));
    auto [ec] = co_await retry->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(TransportError::io(ec));
  }
}

asio::awaitable<std::error_code> UdpTransport::wait_for_watch() {
  // The reactor watches the watch by its edges, yet a wait that begins re-arms the
  // registration (asio's epoll reactor modifies it for every wait it queues), and the system
  // then reports a watch that is readable already: a datagram that came between the last
  // receive and this wait is not missed.
  auto [ec] = co_await watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<Result<std::size_t, TransportError>> UdpTransport::recv(
    std::span<std::uint8_t> buffer) {
  const auto abandoned = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  if (held_size_ != 0) {
    // A datagram taken by a receive that was abandoned after it had it.
    if (abandoned(co_await asio::this_coro::cancellation_state)) co_return std::size_t{0};
    const std::size_t n = std::min(held_size_ - 1, buffer.size());
    std::memcpy(buffer.data(), held_.data(), n);
    held_size_ = 0;
    co_return n;
  }
  // A wake of the watch that finds the role still a requester's came as the role was on its
  // way back (the watch is switched on just before it comes): the next look is a moment
  // later, not at once again.
  bool busy_after_wait = false;
  for (;;) {
    if (abandoned(co_await asio::this_coro::cancellation_state)) co_return std::size_t{0};
    const ssize_t n = socket_->receive_for_loop(buffer);
    if (n >= 0) {
      // One that reaches a receive abandoned meanwhile is held for the next.
      if (abandoned(co_await asio::this_coro::cancellation_state)) {
        const std::size_t kept = std::min(static_cast<std::size_t>(n), held_.size());
        std::memcpy(held_.data(), buffer.data(), kept);
        held_size_ = kept + 1;
        co_return std::size_t{0};
      }
      co_return static_cast<std::size_t>(n);
    }
    const int e = errno;
    if (e == EINTR || e == ECONNREFUSED) continue;
    if (e == EBUSY && busy_after_wait) {
      // The role is on its way back: the watch came on an instant before.
      if (!busy_retry_) busy_retry_.emplace(co_await asio::this_coro::executor);
      busy_retry_->expires_after(std::chrono::microseconds(50));
      auto [ec] =
          co_await busy_retry_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::operation_aborted) co_return fail(TransportError::io(ec));
      busy_after_wait = false;  // still busy next time: a requester's turn, the watch off
      continue;
    }
    if (e != EAGAIN && e != EWOULDBLOCK && e != EBUSY) {
      co_return fail(TransportError::io(std::error_code(e, std::system_category())));
    }
    busy_after_wait = e == EBUSY;
    const std::error_code ec = co_await wait_for_watch();
    if (ec && ec != asio::error::operation_aborted) co_return fail(TransportError::io(ec));
    // Aborted: abandoned (seen above).
  }
}

asio::awaitable<Result<void, TransportError>> UdpTransport::close() {
  co_return Result<void, TransportError>();
}

Result<BroadcastProbe, TransportError> BroadcastProbe::open(asio::any_io_executor executor,
                                                            std::string_view local_ip,
                                                            std::string_view target,
                                                            std::uint16_t port) {
  std::error_code ec;

  // Replies come to a socket of their own on any address; its port goes into the request.
  auto reply_local = resolve_udp_address("0.0.0.0:0");
  if (!reply_local) return fail(reply_local.error());
  auto reply_bound = bind_first(executor, *reply_local);
  if (!reply_bound) return fail(reply_bound.error());
  udp::socket reply = std::move(*reply_bound);
  const auto reply_endpoint = reply.local_endpoint(ec);
  if (ec) return fail(TransportError::io(ec));

  // The discover request names that reply port.
  std::vector<std::uint8_t> request(kDatagramBuffer, 0);
  auto frame = build_discover_frame(1, reply_endpoint.port());
  if (!frame) return fail(TransportError::io(std::string(core::to_string(frame.error()))));
  auto length = frame->encode(request);
  if (!length) return fail(TransportError::io(std::string(core::to_string(length.error()))));
  request.resize(*length);

  // The request leaves from the chosen local address with broadcast allowed; a target name is
  // resolved here, in this thread's network namespace.
  auto send_local = resolve_udp_address(fmt::format("{}:0", local_ip));
  if (!send_local) return fail(send_local.error());
  auto send_bound = bind_first(executor, *send_local);
  if (!send_bound) return fail(send_bound.error());
  udp::socket sender = std::move(*send_bound);
  sender.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fail(TransportError::io(ec));
  auto destination = resolve_udp_address(fmt::format("{}:{}", target, port));
  if (!destination) return fail(destination.error());
  return BroadcastProbe(std::move(reply), std::move(sender), std::move(request),
                        std::move(*destination), std::string(target));
}

asio::awaitable<Result<std::vector<BroadcastReply>, TransportError>> BroadcastProbe::run(
    std::chrono::milliseconds timeout, std::function<bool(const BroadcastReply&)> last) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  std::error_code ec;
  const auto reply_endpoint = reply_.local_endpoint(ec);
  const std::uint16_t reply_port = ec ? 0 : reply_endpoint.port();

  // The first of the target's addresses that takes the request is the one sent to.
  std::error_code send_error;
  for (const auto& endpoint : destination_) {
    sender_.send_to(asio::buffer(request_), endpoint, 0, send_error);
    if (!send_error) break;
  }
  if (send_error) co_return fail(TransportError::io(send_error));
  std::error_code own_error;
  const auto own = sender_.local_endpoint(own_error);
  const std::uint16_t send_port = own_error ? 0 : own.port();

  OVIX_LOG_DEBUG(log_targets::kUdp, "UDP broadcast: sent to {} from {}, reply on port {}", target_,
                 own_error ? std::string("?") : endpoint_text(own), reply_port);

  // Every reply that arrives before the deadline is kept, except the request's own echo, up to
  // the one that ends the collection; a receive error is logged and ends the collection with
  // the replies so far.
  std::vector<BroadcastReply> replies;
  std::array<std::uint8_t, kDatagramBuffer> buffer{};
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto executor = co_await asio::this_coro::executor;
  const auto log_receive_error = [](int error) {
    const std::error_code e(error, std::system_category());
    OVIX_LOG_WARN(log_targets::kUdp, "UDP broadcast recv error: {} (kind: {})", e.message(),
                  io_error_kind(error));
  };
  for (;;) {
    if (Clock::now() >= deadline) break;
    asio::steady_timer timer(executor, deadline);
    // On the scan's strand (`block_on`) or its one-thread runtime (`run_to_completion`).
    auto first = co_await (reply_.async_wait(udp::socket::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) break;  // the deadline passed first
    auto [wait_error] = std::get<0>(first);
    if (wait_error) {
      if (wait_error == asio::error::operation_aborted) break;
      log_receive_error(wait_error.value());
      break;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(reply_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      log_receive_error(error);
      break;
    }
    udp::endpoint source;
    std::memcpy(source.data(), &from, std::min<std::size_t>(from_len, source.capacity()));
    source.resize(from_len);
    if (!own_error && source == own) continue;
    OVIX_LOG_DEBUG(log_targets::kUdp, "UDP broadcast: received {} bytes from {} on reply_port {}",
                   n, endpoint_text(source), reply_port);
    replies.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), source});
    if (last && last(replies.back())) break;
  }
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (replies.empty()) {
    OVIX_LOG_DEBUG(log_targets::kUdp,
                   "UDP broadcast: NO response after {}! send_port={}, reply_port={} (device may "
                   "have responded to send_port instead of reply_port)",
                   format_elapsed(total), send_port, reply_port);
  } else {
    OVIX_LOG_DEBUG(log_targets::kUdp,
                   "UDP broadcast: complete after {}, collected {} responses on reply_port {}",
                   format_elapsed(total), replies.size(), reply_port);
  }
  co_return replies;
}

Result<std::vector<BroadcastReply>, TransportError> udp_broadcast_probe(
    std::string_view local_ip, std::string_view target, std::uint16_t port,
    std::chrono::milliseconds timeout) {
  asio::io_context context;
  auto probe = BroadcastProbe::open(context.get_executor(), local_ip, target, port);
  if (!probe) return fail(probe.error());
  return run_to_completion(context, probe->run(timeout));
}

}  // namespace ovix::client
