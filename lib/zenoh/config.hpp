#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace ovix::zenoh {

/// What a session is: a peer or client takes part, a router also serves other sessions.
enum class Mode : std::uint8_t { Peer, Router, Client };

/// Checks an endpoint text: "unix/<name>" (a name of letters, digits and ".:_-", not "." or
/// ".."), or "tcp/<host>:<port>" or "udp/<host>:<port>" (host without blanks, quotes or '/'; a
/// bracketed IPv6 host; port 0 to 65535). Returns the reason on failure.
Result<void, std::string> validate_endpoint(std::string_view endpoint);

/// A session's configuration: the layer's defaults, changed by inserting JSON5 values at key
/// paths. Only the keys the system sets are known; each value is type-checked for its key,
/// and a refused insertion leaves the configuration as it was.
///
/// Defaults: mode peer; no listen or connect endpoints; multicast scouting on at
/// "224.0.0.224:7446" with autoconnect ["router","peer"]; gossip autoconnect
/// ["router","peer"]; low latency off; QoS on; lease, open and accept time-outs 10000 ms.
class Config {
 public:
  Config();

  /// Sets `key` to the JSON5 `value`; on failure the text says why ("unknown key ...",
  /// "invalid JSON5 ...", "... expects ...").
  Result<void, std::string> insert_json5(std::string_view key, std::string_view value);

  /// The value at `key`, or nullptr for a key the configuration does not know.
  const base::json::Value* get(std::string_view key) const;

  Mode mode() const;
  /// The endpoints of "listen/endpoints" or "connect/endpoints" for this configuration's
  /// mode (a per-mode object picks the member named after the mode).
  std::vector<std::string> listen_endpoints() const;
  std::vector<std::string> connect_endpoints() const;
  bool multicast_scouting() const;
  std::string scouting_address() const;

 private:
  std::vector<std::string> endpoints_for_mode(std::string_view key) const;
  base::json::Object values_;
};

}  // namespace ovix::zenoh
