#pragma once

// The device probe of `device list`: a short session to an address that tells whether a
// device answers there, is held by another program, or does not answer in time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target.hpp"

namespace ovix::sdk {
class SdkManager;
}

namespace ovix::cli {

/// What one probe found.
struct ProbeOutcome {
  enum class Kind : unsigned char { Answered, Busy, NoResponse, TimedOut };
  Kind kind = Kind::TimedOut;
  std::string serial_number;  ///< Answered: the serial the device reports
  std::string transport;      ///< Answered and Busy: the SDK's transport name ("Udp", ...)
  std::optional<std::string> firmware_version;  ///< Answered
  std::string message;        ///< NoResponse: why
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

/// At most this many probes run at once.
inline constexpr std::size_t kMaxParallelProbes = 8;

/// `address` with every "." and "/" replaced by "_" (the SDK refuses both in device names).
std::string probe_connection_name(std::string_view address);

/// Probes one address ("IP:PORT", no scheme) under the device name "cli_probe_{address}"
/// within `timeout`. With the device I/O test switch set: no response, "device transport
/// disabled for tests", without traffic.
ProbeOutcome probe_address(sdk::SdkManager& manager, const std::string& address,
                           std::chrono::nanoseconds timeout);

/// Probes every device in `devices` (by `connect_address_text`, without scheme), at most
/// `kMaxParallelProbes` at once, all within one shared `timeout`: one outcome per device, in
/// order; a device whose probe did not finish in time is `TimedOut`. Returns once every probe
/// thread has ended, since they use `manager`: a connect that outlives the deadline is waited for
/// (it was given only the time left) and its outcome dropped.
std::vector<ProbeOutcome> probe_devices(sdk::SdkManager& manager,
                                        const std::vector<FoundDevice>& devices,
                                        std::chrono::nanoseconds timeout);

}  // namespace ovix::cli
