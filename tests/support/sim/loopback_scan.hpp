#pragma once

// Where a scan finds a simulated device on loopback: no broadcast beyond 127.0.0.1, no serial
// port. Header-only, for any test binary that links the client.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "client/discovery/discovery.hpp"

namespace ovix::test {

/// The scan options that reach the simulator answering DISCOVER at `address` ("IP:PORT").
inline client::DiscoveryOptions loopback_scan(const std::string& address) {
  using namespace std::chrono_literals;
  client::DiscoveryOptions where;
  where.interfaces = std::vector<std::pair<std::string, std::string>>{{"lo", "127.0.0.1"}};
  where.broadcast_target = "127.0.0.1";
  where.port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  where.udp_timeout = 1000ms;  // a loaded machine can hold the simulator's answer a while
  where.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  return where;
}

}  // namespace ovix::test
