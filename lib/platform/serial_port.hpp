#pragma once

// Serial ports on Linux: enumeration from sysfs (with the USB vendor and product ids, serial
// number, manufacturer and product of USB ports) and raw termios ports (8 data bits, no
// parity, 1 stop bit, no flow control; modem-control lines left as they are), each held by one
// process at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace ovix::platform {

/// One serial port as the system lists it.
struct SerialPortInfo {
  /// The device path ("/dev/ttyACM0").
  std::string name;
  /// True when the port belongs to a USB device; the fields below are set only then.
  bool usb = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  /// The USB device descriptor's strings as the system reports them (outside input).
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

/// Where enumeration looks; tests point these at a fake tree.
struct SerialRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

/// The serial ports of `<sys>/class/tty` that have a device behind them, sorted by name. USB
/// details come from the nearest ancestor device folder holding `idVendor`.
Result<std::vector<SerialPortInfo>, std::error_code> list_serial_ports(
    const SerialRoots& roots = {});

/// Why a serial port could not be opened.
struct SerialOpenError {
  /// The system's error number: EBUSY or EWOULDBLOCK when another process holds the port.
  int code = 0;
  /// "held by another process" when another process holds the port, else the system's
  /// description ("No such file or directory", "Permission denied").
  std::string message;

  /// Whether another process holds the port (its exclusive mode or its lock).
  bool held() const { return held_; }
  /// Whether this user may not open the port (EACCES, EPERM).
  bool denied() const;

  static SerialOpenError held_by_other(int code);
  static SerialOpenError system(int code);
  static SerialOpenError text(std::string message);

  friend bool operator==(const SerialOpenError&, const SerialOpenError&) = default;

 private:
  bool held_ = false;
};

/// An open serial port in raw mode (non-blocking descriptor), held by this process alone until
/// it is destroyed (then closed and free for the next process).
class SerialPort {
 public:
  /// Opens `path` at `baud` (8N1, no flow control, raw), without becoming its controlling
  /// terminal, and holds it: an exclusive lock (`flock`, dropped by the kernel at any end of
  /// the holder, `kill -9` included) and the terminal's exclusive mode (further opens fail with
  /// EBUSY, except for a privileged process, which the lock stops). A port that another
  /// process holds is neither configured nor touched: the error is `held()`, "held by another
  /// process".
  static Result<SerialPort, SerialOpenError> open(const std::string& path, std::uint32_t baud);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  ~SerialPort();

  /// Waits at most `timeout` for bytes and reads what is there (at most `buffer.size()`);
  /// 0 when the time passed. Errors carry the system's text.
  Result<std::size_t, std::string> read_with_timeout(std::span<std::uint8_t> buffer,
                                                     std::chrono::milliseconds timeout);

  /// Writes every byte (waiting while the driver is full), then waits until they were
  /// transmitted.
  Result<void, std::string> write_all_and_drain(std::span<const std::uint8_t> bytes);

  /// The descriptor; it stays owned by this port. An asynchronous stream takes a duplicate
  /// (`duplicate_fd`), so that the hold ends only when this port is destroyed.
  int fd() const { return fd_; }
  /// A close-on-exec duplicate of the descriptor for the caller to own, or the system's text.
  Result<int, std::string> duplicate_fd() const;

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  void close_held();
  int fd_ = -1;
};

}  // namespace ovix::platform
