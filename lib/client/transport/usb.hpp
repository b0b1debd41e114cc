#pragma once

// The USB serial link to a device (frames back to back on a virtual serial port at 115200
// baud, 8N1, no flow control), the blocking port operations of device discovery, and the hand
// side rules of serial numbers.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/transport/link.hpp"
#include "client/transport/serial_frames.hpp"
#include "platform/serial_port.hpp"

namespace ovix::client {

inline constexpr std::uint32_t kUsbBaudRate = 115200;
inline constexpr std::uint16_t kUsbVendorId = 0x0483;
inline constexpr std::uint16_t kUsbProductId = 0x5A00;
/// How long an open tries again a port that another process holds: past the hold of another
/// process's discovery probe (its 500 ms reply window), so that only a session's hold outlasts
/// it.
inline constexpr std::chrono::milliseconds kHeldPortPatience{800};
/// The pause between two such tries.
inline constexpr std::chrono::milliseconds kHeldPortRetry{25};

/// A serial port as a `Transport`. Owned by the message actor alone; closes the port when
/// destroyed.
class UsbTransport final : public Transport {
 public:
  /// Opens `port_name` at the fixed settings as an asynchronous stream on `executor`, held by
  /// this process until the transport is destroyed. Logs "Opening USB port: {} (baud: {})" at
  /// debug, then "USB port opened: {} (SN: {})" at info, or "Failed to open serial port {}: {}"
  /// at error with an `Io` failure ("held by another process" for a port another process
  /// still holds after `kHeldPortPatience`, tried again every `kHeldPortRetry` meanwhile).
  static Result<std::unique_ptr<UsbTransport>, TransportError> open(
      asio::any_io_executor executor, const std::string& port_name,
      const platform::SerialRoots& roots = {});

  /// Writes every byte of the frame (partial writes are continued).
  asio::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> frame) override;

  /// One whole frame into `buffer`: at once when one is buffered, else reading for at most
  /// 100 ms (then 0). Bytes read stay buffered across calls, and an abandoned receive takes no
  /// bytes from the port, so nothing is lost. Read errors are `Io` (logged at warn).
  asio::awaitable<Result<std::size_t, TransportError>> recv(
      std::span<std::uint8_t> buffer) override;

  const DeviceInfo& info() const override { return info_; }

  asio::awaitable<Result<void, TransportError>> close() override;

 private:
  UsbTransport(platform::SerialPort port, asio::posix::stream_descriptor stream, DeviceInfo info);
  std::size_t copy_out(const std::vector<std::uint8_t>& frame, std::span<std::uint8_t> buffer);

  // The held port outlives the stream on its duplicate descriptor: the hold ends last.
  platform::SerialPort port_;
  asio::posix::stream_descriptor stream_;
  DeviceInfo info_;
  SerialFrameExtractor frames_;
  std::chrono::milliseconds recv_timeout_{100};
  std::vector<std::uint8_t> scratch_;
};

/// A port opened for a discovery probe.
struct UsbPort {
  DeviceInfo info;
  platform::SerialPort port;
};

/// The record of a USB serial port: its name as the address, the serial number it has (or
/// none), transport USB, type and hand side unknown.
DeviceInfo serial_port_record(const std::string& port_name, std::optional<std::string> serial);

/// Opens and holds a port blocking for discovery (no log record on failure). A port another
/// process holds fails `held()`; one this user may not open fails `denied()`.
Result<UsbPort, platform::SerialOpenError> open_usb_port(const std::string& port_name,
                                                         std::chrono::milliseconds timeout,
                                                         const platform::SerialRoots& roots = {});

/// Reads once, waiting at most `timeout`; 0 when it passed.
Result<std::size_t, TransportError> read_with_timeout(UsbPort& port, std::span<std::uint8_t> buffer,
                                                      std::chrono::milliseconds timeout);

/// Writes every byte, then waits until they are transmitted.
Result<void, TransportError> write_and_flush(UsbPort& port, std::span<const std::uint8_t> bytes);

/// The USB serial number of the port named exactly `port_name`, or none.
std::optional<std::string> serial_number_of_port(std::string_view port_name,
                                                 const platform::SerialRoots& roots = {});

/// Hand side from a serial number's fourth character: 'J' left, 'K' right; with
/// `device_kind` 1 (glove) also 'E' left, 'F' right; anything else unknown.
std::uint8_t handedness_from_serial(std::uint8_t device_kind, std::string_view serial);

/// `reported` when it is left or right, else `handedness_from_serial`.
std::uint8_t resolve_handedness(std::uint8_t reported, std::uint8_t device_kind,
                                std::string_view serial);

}  // namespace ovix::client
