/*
 * Keeps two address pairs for one simulated device, running and saved, and lets them meet only
 * through a reboot. A SET writes the saved pair; when the restart timer fires, the owner's
 * callback is asked to take the chosen address, and only on success does it become the running
 * one. Silence is tracked by two independent flags, one for reboot and one for freeze. The second
 * half handles UDP: rebinding a socket, and a listener that keeps exactly one receive pending and
 * passes DISCOVER frames to its handler with a reply sink. Callbacks and timers capture the raw
 * object, so it must stay at one place in memory.
 */
#include "device_admin.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <cstdio>

#include "core/frame.hpp"
#include "core/schema/types.hpp"

namespace ovix::sim {
namespace {

constexpr std::uint16_t kIpAddressId = 90;
constexpr std::uint16_t kDataPortId = 91;
constexpr std::uint16_t kRebootId = 92;

// Low byte of the status first: status 14 becomes 0E 00 01.
std::vector<std::uint8_t> status_prefix(std::uint16_t status) {
  return {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8), 0x01};
}

std::string dotted(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

/// "a.b.c.d", optionally followed by "/prefix"; none for anything else.
std::optional<std::uint32_t> parse_dotted(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos)
    text = text.substr(0, slash);
  std::error_code ec;
  const auto a = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_uint();
}

// Flushing each line lets a process that reads stdout through a pipe see the event when it
// happens, not when the buffer fills.
void trace_line(const SimOptions& o, const std::string& line) {
  if (!o.trace) return;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

void add_device_admin_resources(ResourceTable& table, const SimOptions& options) {
  (void)options;
  for (SimNodeType& type : table.types) {
    if (type.type_id != 1) continue;  // the root node's type
    type.resources.push_back({.id = kIpAddressId,
                              .path = "ip_address",
                              .schema_id = core::schema_id_of<std::string>,
                              .access = kGet | kSet});
    type.resources.push_back({.id = kDataPortId,
                              .path = "data_port",
                              .schema_id = core::schema_id_of<std::uint16_t>,
                              .access = kGet | kSet});
    type.resources.push_back({.id = kRebootId,
                              .path = "reboot",
                              .schema_id = core::schema_id_of<std::vector<std::uint8_t>>,
                              .access = kExec});
    return;
  }
}

DeviceAdmin::DeviceAdmin(asio::io_context& io, const SimOptions& options, std::uint32_t ip,
                         std::uint16_t port)
    : io_(io),
      options_(options),
      running_ip_(ip),
      running_port_(port),
      saved_ip_(ip),
      saved_port_(port) {}

std::optional<std::vector<std::uint8_t>> DeviceAdmin::get(const SimResource& res) const {
  // The id and the path must both match, since ids are numbered per node type and another type may
  // use 90 for something else.
  if (res.id == kIpAddressId && res.path == "ip_address") {
    // The second-generation hand reads back the address it runs at; the glove what is saved.
    const std::uint32_t shown = options_.kind == Kind::Hand2 ? running_ip_ : saved_ip_;
    return core::compact_to_bytes(dotted(shown));
  }
  if (res.id == kDataPortId && res.path == "data_port") return core::compact_to_bytes(saved_port_);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> DeviceAdmin::set(const SimResource& res,
                                                          std::span<const std::uint8_t> body) {
  if (res.id == kIpAddressId && res.path == "ip_address") {
    auto text = core::compact_decode<std::string>(body);
    const auto ip = text ? parse_dotted(*text) : std::nullopt;
    // Text that does not decode and text that is no IPv4 address get the same status, and the
    // saved address keeps its old value.
    if (!ip) return status_prefix(14);
    // The running address stays as it is until reboot() has brought the device back.
    saved_ip_ = *ip;
    trace_line(options_, fmt::format(R"({{"saved_ip":"{}"}})", dotted(saved_ip_)));
    return status_prefix(0);
  }
  if (res.id == kDataPortId && res.path == "data_port") {
    auto port = core::compact_decode<std::uint16_t>(body);
    // Port 0 is refused like an undecodable body, because a device cannot be reached there.
    if (!port || *port == 0) return status_prefix(14);
    saved_port_ = *port;
    trace_line(options_, fmt::format(R"({{"saved_port":{}}})", saved_port_));
    return status_prefix(0);
  }
  if (res.id == kRebootId && res.path == "reboot") {
    // The reply goes out first; the device goes down right after it.
    asio::post(io_, [this] { reboot(); });
    auto reply = status_prefix(0);
    reply.push_back(0);  // a call's reply: the (empty) body behind its length
    return reply;
  }
  return std::nullopt;
}

// A second call replaces the timer, which cancels a wait still pending; the cancelled handler sees
// an error and returns without thawing, so the new duration counts from now. Only frozen_ changes
// here, so a reboot under way keeps its own flag and timer.
void DeviceAdmin::freeze(unsigned ms) {
  frozen_ = true;
  trace_line(options_, fmt::format(R"({{"frozen_ms":{}}})", ms));
  freeze_timer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
  freeze_timer_->async_wait([this](std::error_code ec) {
    if (ec) return;
    frozen_ = false;
    trace_line(options_, R"({"thawed":true})");
  });
}

void DeviceAdmin::reboot() {
  // Set before the callback runs, so silent() is already true while the owner drops its session.
  silent_ = true;
  if (on_going_down) on_going_down();
  trace_line(options_, R"({"rebooting":true})");
  // No timer is started, so silent_ stays true for good.
  if (options_.reboot_to == RebootTo::Never) return;
  timer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(options_.reboot_ms));
  timer_->async_wait([this](std::error_code ec) {
    if (ec) return;
    const bool old = options_.reboot_to == RebootTo::Old;
    const std::uint32_t ip = old ? running_ip_ : saved_ip_;
    const std::uint16_t port = old ? running_port_ : saved_port_;
    // Asked before any field changes: on a refusal the running pair still names the last address
    // that worked, and silent_ stays true.
    if (on_back && !on_back(ip, port)) {
      trace_line(options_, fmt::format(R"({{"reboot_failed":"{}:{}"}})", dotted(ip), port));
      return;  // stays away: it cannot take that address
    }
    running_ip_ = ip;
    running_port_ = port;
    if (old) {
      saved_ip_ = ip;
      saved_port_ = port;
    }
    // Cleared before on_booted, so the device already counts as answering when that callback runs.
    silent_ = false;
    trace_line(options_, fmt::format(R"({{"back":"{}:{}"}})", dotted(ip), port));
    if (on_booted) on_booted();
  });
}

// The socket must be closed first, as an open one cannot be opened again. Closing also aborts the
// owner's pending receive, so the owner has to start a new one after a successful rebind.
bool rebind_udp_socket(asio::ip::udp::socket& socket, std::uint32_t ip, std::uint16_t port) {
  std::error_code ec;
  socket.close(ec);
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4(ip), port}, ec);
  if (ec) {
    socket.close(ec);
    return false;
  }
  return true;
}

std::uint16_t discover_reply_port(std::span<const std::uint8_t> frame) {
  // The payload starts with the prefix version, then the reply port as a varint.
  std::uint16_t port = 0;
  unsigned shift = 0;
  // Seven bits per byte, lowest group first, three bytes at most: 90 4E gives 0x10 + (0x4E << 7) =
  // 10000. The last two bytes of the frame are never read as port, and a frame too short for one
  // gives 0.
  for (std::size_t i = core::kHeaderSize + 1; i + 2 < frame.size() && shift < 21; ++i, shift += 7) {
    port |= static_cast<std::uint16_t>((frame[i] & 0x7F) << shift);
    if ((frame[i] & 0x80) == 0) break;
  }
  return port;
}

std::unique_ptr<DiscoverySocket> DiscoverySocket::open(asio::io_context& io,
                                                       const std::string& bind, Handler handle,
                                                       std::string& error) {
  const auto colon = bind.rfind(':');
  std::error_code ec;
  const auto ip =
      asio::ip::make_address_v4(bind.substr(0, colon == std::string::npos ? 0 : colon), ec);
  const int port = colon == std::string::npos ? -1 : std::atoi(bind.c_str() + colon + 1);
  // Port 0 passes: the system then picks a free port, which local_address() reports.
  if (colon == std::string::npos || ec || port < 0 || port > 65535) {
    error = "--discovery-bind: expected IP:PORT, got " + bind;
    return nullptr;
  }
  std::unique_ptr<DiscoverySocket> s(new DiscoverySocket(io, std::move(handle)));
  s->socket_.open(asio::ip::udp::v4(), ec);
  // Both options are set before bind, because address reuse has no effect on a bind already made.
  // Each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) s->socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->socket_.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s->socket_.bind({ip, static_cast<unsigned short>(port)}, ec);
  if (ec) {
    error = "bind " + bind + ": " + ec.message();
    return nullptr;
  }
  s->receive();
  return s;
}

std::string DiscoverySocket::local_address() const {
  std::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  return fmt::format("{}:{}", local.address().to_string(), local.port());
}

void DiscoverySocket::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), from_, [this](std::error_code e, std::size_t n) {
        // Destroying the object closes the socket and ends the wait with this error. The handler
        // must return before it touches a member, since the object may be gone by then.
        if (e == asio::error::operation_aborted) return;
        if (!e) {
          std::span<const std::uint8_t> bytes(buffer_.data(), n);
          auto header = core::Header::decode(bytes);
          if (header && header->msg_type == core::MsgType::DISCOVER) {
            // A copy, because from_ is overwritten by the next datagram while the sink may still
            // hold this target. Only the port can be changed by the frame; the address stays the
            // sender's.
            asio::ip::udp::endpoint to = from_;
            if (const std::uint16_t port = discover_reply_port(bytes); port != 0) to.port(port);
            // The span points into buffer_, which the next receive refills, so the handler must
            // copy whatever it wants to keep after it returns.
            handle_(bytes, [this, to](std::vector<std::uint8_t> frame) {
              std::error_code ignored;
              socket_.send_to(asio::buffer(frame), to, 0, ignored);
            });
          }
        }
        // Started again after bad frames and after errors other than an abort, so one failed
        // receive does not end discovery. It comes last, so buffer_ and from_ have one user at a
        // time.
        receive();
      });
}

}  // namespace ovix::sim
