#pragma once

// The link interface between the message layer and a physical link to a device, and the
// record that describes the device at its other end.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/error.hpp"
#include "core/device_class.hpp"

namespace ovix::client {

/// Link kind of a device record and of device events.
enum class DeviceTransport : std::uint8_t { Usb = 0, Udp = 1, Zenoh = 2, Native = 3 };

/// Debug form: the variant name ("Usb", "Udp", "Zenoh", "Native").
std::string_view debug_name(DeviceTransport transport) noexcept;

/// Hand side codes of device records.
inline constexpr std::uint8_t kHandLeft = 0;
inline constexpr std::uint8_t kHandRight = 1;
inline constexpr std::uint8_t kHandUnknown = 2;

/// One device as a transport or a scan describes it.
struct DeviceInfo {
  /// How the device is reached: a serial port name (USB), "a.b.c.d:port" (UDP), or "zenoh://"
  /// and the device id.
  std::string address;
  /// As the device or the USB descriptor reported it; outside input, never a path.
  std::optional<std::string> serial_number;
  /// The local interface address through which the device answered a UDP broadcast.
  std::optional<std::string> local_ip;
  /// "major.minor.patch" as reported in a DISCOVER reply.
  std::optional<std::string> firmware_version;
  std::uint8_t handedness = kHandUnknown;
  DeviceTransport transport = DeviceTransport::Udp;
  std::uint8_t device_type = core::kDeviceClassDefault;  ///< a core::kDeviceClass* byte

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

/// A device's serial number bytes as text: strict UTF-8 with each invalid sequence replaced
/// by U+FFFD, trailing NUL characters removed. Used for every serial a device reports.
std::string serial_number_text(std::span<const std::uint8_t> bytes);

/// Debug form of a record (for log lines): `DeviceInfo { address: "...", ... }`.
std::string debug(const DeviceInfo& info);

/// A link that carries whole device frames. The message actor owns one and calls its
/// operations one at a time; `send`, `recv` and `close` are awaited on the runtime, `info`
/// answers at once.
///
/// A pending `recv` may be abandoned (cancelled through asio's per-operation cancellation, as
/// when it loses an `||` race): implementations must lose no frame then. They wait for
/// readiness, check the coroutine's cancellation state, and only then take bytes; received
/// bytes that do not yet form a frame stay buffered in the transport. The actor should run on
/// a strand (or a one-thread context) so that a cancellation is seen before the abandoned
/// `recv` resumes.
class Transport {
 public:
  virtual ~Transport() = default;

  /// Sends one encoded frame whole.
  virtual asio::awaitable<Result<void, TransportError>> send(
      std::span<const std::uint8_t> frame) = 0;

  /// Receives one whole frame into `buffer` (1500 bytes fit every frame) and answers its size;
  /// 0 when there is nothing to hand over (the actor ignores it).
  virtual asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) = 0;

  /// The device at the other end.
  virtual const DeviceInfo& info() const = 0;

  /// Succeeds at once; the link is released when the transport (and every other holder of
  /// its socket) is gone.
  virtual asio::awaitable<Result<void, TransportError>> close() = 0;
};

}  // namespace ovix::client
