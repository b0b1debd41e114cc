#pragma once

// The device probe of `device list`: a short session that tells whether a device can be
// reached and opened, is held by another client, or fails; nothing is read from the device.
// The address probe runs its session on a thread of its own so that the caller can stop
// waiting at the deadline; the serial-number probe runs up to eight sessions at once.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/device_io_switch.hpp"
#include "client/transport/link.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {

struct AddressProbeOutcome {
  enum class Kind : unsigned char { Reachable, Held, Failed, NotProbed };
  Kind kind = Kind::NotProbed;
  std::string serial_number;  ///< Reachable: the serial the device reports
  std::string transport;      ///< Reachable: the session's; Held: the address's guess
  std::optional<std::string> firmware_version;  ///< Reachable: what the session read at connect
  std::string message;                          ///< Failed
  friend bool operator==(const AddressProbeOutcome&, const AddressProbeOutcome&) = default;
};

struct SerialProbeOutcome {
  enum class Kind : unsigned char { Reachable, Held, Failed, NotProbed };
  Kind kind = Kind::NotProbed;
  std::optional<std::string> firmware_version;  ///< Reachable: what the session read at connect
  bool serial_matches = false;  ///< Reachable: the device reports the serial asked for
  std::string message;          ///< Failed
  friend bool operator==(const SerialProbeOutcome&, const SerialProbeOutcome&) = default;
};

/// At most this many serial-number probes run at once.
inline constexpr std::size_t kMaxParallelProbes = 8;

/// "udp", "usb" (USB serial and the native link), "zenoh".
std::string probe_transport_text(client::DeviceTransport transport);
/// "udp" when the text after the address's last ":" is a port (an optional "+", digits, at
/// most 65535), else "usb".
std::string probe_transport_guess(std::string_view address);
/// `address` with every "." and "/" replaced by "_" (the SDK refuses both in client names).
std::string probe_connection_name(std::string_view address);
/// "cli_probe_" and `serial_number` with every "." and "/" replaced by "_".
std::string serial_probe_client_name(std::string_view serial_number);

/// The handshake of each form: the address probe's attempts share the time-out (at most 1 s
/// each); the serial-number probe makes four attempts of a quarter of it (1 to 250 ms).
/// Automatic time synchronisation off in both.
sdk::SdkConnectOptions address_probe_options(std::chrono::nanoseconds timeout);
sdk::SdkConnectOptions serial_probe_options(std::chrono::nanoseconds timeout);

/// Probes `address` (with or without "udp://") as client "cli_probe_address" within
/// `timeout`; a time-out of zero probes nothing. With `device_io_off` (by default the device
/// I/O test switch, `device_io_disabled`): Failed, "device transport disabled for tests",
/// without traffic.
AddressProbeOutcome probe_address(sdk::SdkManager& manager, const std::string& address,
                                  std::chrono::nanoseconds timeout,
                                  bool device_io_off = device_io_disabled().has_value());

/// Probes each serial number, at most `kMaxParallelProbes` at once, in list order; one that
/// has not started by the shared deadline is NotProbed. Returns when every probe has ended.
/// `device_io_off` as for `probe_address`: each serial number fails without traffic.
std::map<std::string, SerialProbeOutcome> probe_serial_numbers(
    sdk::SdkManager& manager, const std::vector<std::string>& serial_numbers,
    std::chrono::nanoseconds timeout, bool device_io_off = device_io_disabled().has_value());

/// `probe_address` and `probe_serial_numbers` run on a thread of their own while the caller
/// waits for them or for Ctrl+C: none when Ctrl+C came first (or had come), the probes' sessions
/// then ended on their devices without waiting for late answers; the probes run on by
/// themselves, their outcomes dropped.
std::optional<AddressProbeOutcome> probe_address_unless_interrupted(
    sdk::SdkManager& manager, const std::string& address, std::chrono::nanoseconds timeout);
std::optional<std::map<std::string, SerialProbeOutcome>> probe_serial_numbers_unless_interrupted(
    sdk::SdkManager& manager, const std::vector<std::string>& serial_numbers,
    std::chrono::nanoseconds timeout);

}  // namespace ovix::cli
