#pragma once

// The device's network settings and its restart, as `device set-ip` and `device reboot` see
// them: the saved and the running address and data port ("ip_address", "data_port"), the
// "reboot" action (reply, fall silent and out of discovery, come back at the saved address, at
// the old one, or not at all), and DISCOVER answered on a second socket (the discovery port,
// reached by broadcast inside a test's network namespace).

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"
#include "resources.hpp"

namespace ovix::sim {

/// Adds "ip_address" (text), "data_port" (u16) and the action "reboot" at the device's root.
void add_device_admin_resources(ResourceTable& table, const SimOptions& options);

/// The address settings and the reboot of one simulated device.
class DeviceAdmin {
 public:
  /// `ip` and `port`: where the device runs now (host byte order).
  DeviceAdmin(asio::io_context& io, const SimOptions& options, std::uint32_t ip,
              std::uint16_t port);

  /// Called when the device comes back from a reboot at `ip`:`port`; returns whether it could
  /// take that address (the front end rebinds its socket). Not called when it stays away.
  std::function<bool(std::uint32_t ip, std::uint16_t port)> on_back;
  /// Called when the reboot begins (the engine drops its session and streams).
  std::function<void()> on_going_down;
  /// Called when the device is back from a reboot and answers again.
  std::function<void()> on_booted;

  /// Reboots the device now, as the "reboot" action does (a firmware upgrade's own restart).
  void restart() { reboot(); }

  /// Freezes the device for `ms`: it takes nothing in and sends nothing out, then goes on
  /// where it was (its session and its address kept). A reboot meanwhile runs its course.
  void freeze(unsigned ms);

  /// Whether the device answers nothing now (rebooting, frozen, or gone for good).
  bool silent() const { return silent_ || frozen_; }
  /// Whether the device is frozen (`freeze`): nothing it would send leaves it.
  bool frozen() const { return frozen_; }

  /// The GET value of one of the admin resources (`res`), or none for any other resource.
  std::optional<std::vector<std::uint8_t>> get(const SimResource& res) const;
  /// A SET of one of the admin resources: the reply payload (status prefix and, for the
  /// action, its empty body), or none for any other resource.
  std::optional<std::vector<std::uint8_t>> set(const SimResource& res,
                                               std::span<const std::uint8_t> body);

  std::uint32_t running_ip() const { return running_ip_; }
  std::uint16_t running_port() const { return running_port_; }

 private:
  void reboot();

  asio::io_context& io_;
  const SimOptions& options_;
  std::uint32_t running_ip_;
  std::uint16_t running_port_;
  std::uint32_t saved_ip_;
  std::uint16_t saved_port_;
  bool silent_ = false;
  bool frozen_ = false;
  std::unique_ptr<asio::steady_timer> timer_;
  std::unique_ptr<asio::steady_timer> freeze_timer_;
};

/// A second UDP socket on `options.discovery_bind` that answers DISCOVER only (through
/// `handle`, which replies through the sink it is given). Broadcasts reach it when bound to
/// 0.0.0.0.
class DiscoverySocket {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t>,
                                     const std::function<void(std::vector<std::uint8_t>)>&)>;
  /// None (with `error` set) when the socket cannot be bound.
  static std::unique_ptr<DiscoverySocket> open(asio::io_context& io, const std::string& bind,
                                               Handler handle, std::string& error);
  /// "IP:PORT" it is bound to.
  std::string local_address() const;

 private:
  DiscoverySocket(asio::io_context& io, Handler handle) : socket_(io), handle_(std::move(handle)) {}
  void receive();

  asio::ip::udp::socket socket_;
  Handler handle_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  asio::ip::udp::endpoint from_;
};

/// Closes `socket` and binds it again at `ip`:`port`; false (socket closed) when it cannot.
bool rebind_udp_socket(asio::ip::udp::socket& socket, std::uint32_t ip, std::uint16_t port);

/// The port a DISCOVER frame asks its reply to go to (0: the sender's own port).
std::uint16_t discover_reply_port(std::span<const std::uint8_t> frame);

}  // namespace ovix::sim
