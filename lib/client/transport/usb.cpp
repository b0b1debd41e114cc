/*
 * Moves frames over a serial port, a byte stream with no frame boundaries of its own. Opening
 * yields a transport that holds the port and a duplicate descriptor driven by the executor.
 * Sending writes until the whole frame is out; receiving gathers raw reads in a frame parser that
 * outlives each call, so partial and surplus bytes carry over to the next receive. The blocking
 * helpers work on a plain port without an executor. Both ways of opening look up the serial
 * number, from which handedness can be derived when the device reports none.
 */
#include "client/transport/usb.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <thread>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"

namespace ovix::client {
namespace {

// Bounds one read, not one frame: a frame split over several reads is put together in `frames_`.
constexpr std::size_t kReadScratch = 1500;

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}

}  // namespace

// Handedness stays unknown even when a serial is given; `resolve_handedness` settles it once the
// device kind is known.
DeviceInfo serial_port_record(const std::string& port_name, std::optional<std::string> serial) {
  DeviceInfo info;
  info.address = port_name;
  info.serial_number = std::move(serial);
  info.handedness = kHandUnknown;
  info.transport = DeviceTransport::Usb;
  info.device_type = core::kDeviceClassDefault;
  return info;
}

UsbTransport::UsbTransport(platform::SerialPort port, asio::posix::stream_descriptor stream,
                           DeviceInfo info)
    : port_(std::move(port)),
      stream_(std::move(stream)),
      info_(std::move(info)),
      frames_(log_targets::kUsb),
      scratch_(kReadScratch) {}

Result<std::unique_ptr<UsbTransport>, TransportError> UsbTransport::open(
    asio::any_io_executor executor, const std::string& port_name,
    const platform::SerialRoots& roots) {
  OVIX_LOG_DEBUG(log_targets::kUsb, "Opening USB port: {} (baud: {})", port_name, kUsbBaudRate);
  auto port = platform::SerialPort::open(port_name, kUsbBaudRate);
  // Another process's scan holds the port for one probe at most; the wait is that short, so it
  // blocks the connecting thread as the open itself does.
  for (const auto until = std::chrono::steady_clock::now() + kHeldPortPatience;
       !port && port.error().held() && std::chrono::steady_clock::now() < until;) {
    // Only a held port is retried; any other failure leaves the loop at once. The first attempt
    // comes before the loop, so a free port costs no sleep.
    std::this_thread::sleep_for(kHeldPortRetry);
    port = platform::SerialPort::open(port_name, kUsbBaudRate);
  }
  if (!port) {
    OVIX_LOG_ERROR(log_targets::kUsb, "Failed to open serial port {}: {}", port_name,
                   port.error().message);
    return fail(TransportError::io(port.error().message));
  }
  // The asio stream closes the descriptor it is given, so it gets a duplicate and `port_` keeps
  // its own.
  auto fd = port->duplicate_fd();
  if (!fd) {
    OVIX_LOG_ERROR(log_targets::kUsb, "Failed to open serial port {}: {}", port_name, fd.error());
    return fail(TransportError::io(fd.error()));
  }
  auto serial = serial_number_of_port(port_name, roots);
  OVIX_LOG_INFO(log_targets::kUsb, "USB port opened: {} (SN: {})", port_name,
                optional_debug(serial));
  asio::posix::stream_descriptor stream(executor, *fd);
  return std::unique_ptr<UsbTransport>(new UsbTransport(
      std::move(*port), std::move(stream), serial_port_record(port_name, std::move(serial))));
}

// A frame longer than `buffer` is cut to fit, and its tail is gone because the frame has already
// left the parser: 600 bytes into a 512-byte buffer return 512.
std::size_t UsbTransport::copy_out(const std::vector<std::uint8_t>& frame,
                                   std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(frame.size(), buffer.size());
  std::copy_n(frame.begin(), n, buffer.begin());
  return n;
}

// A write may take only part of the frame: if 16 of 23 bytes go out, the next pass starts at
// offset 16 with 7 left. Sends must not overlap, or their pieces could interleave. An empty frame
// succeeds without a write.
asio::awaitable<Result<void, TransportError>> UsbTransport::send(
    std::span<const std::uint8_t> frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    auto [ec, n] =
        co_await stream_.async_write_some(asio::buffer(frame.data() + done, frame.size() - done),
                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(TransportError::io(ec));
    // No progress without an error would otherwise repeat the loop forever.
    if (n == 0) co_return fail(TransportError::io("failed to write whole buffer"));
    done += n;
  }
  co_return Result<void, TransportError>();
}

asio::awaitable<Result<std::size_t, TransportError>> UsbTransport::recv(
    std::span<std::uint8_t> buffer) {
  using namespace asio::experimental::awaitable_operators;
  // One read can bring several frames, so those already buffered go out first; waiting on the port
  // instead could stall with a complete frame in hand.
  if (auto frame = frames_.next_frame()) co_return copy_out(*frame, buffer);
  // Fixed once for the call, so a trickle of bytes that never completes a frame cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + recv_timeout_;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::size_t{0};
    asio::steady_timer timer(executor, deadline);
    // On the message actor's own strand.
    auto first = co_await (stream_.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // `as_tuple` delivers cancellation as an error code, not an exception, so it is checked here,
    // before any read. Zero means no frame, not a failure.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::size_t{0};
    if (first.index() == 1) co_return std::size_t{0};  // the time bound passed first
    auto [wait_error] = std::get<0>(first);
    if (wait_error == asio::error::operation_aborted) co_return std::size_t{0};
    std::error_code ec = wait_error;
    ssize_t n = 0;
    if (!ec) {
      n = ::read(stream_.native_handle(), scratch_.data(), scratch_.size());
      if (n < 0) {
        // A wake-up with nothing to read, or a signal, goes back to waiting under the same
        // deadline.
        if (errno == EAGAIN || errno == EINTR) continue;
        ec = std::error_code(errno, std::system_category());
      }
    }
    if (ec) {
      OVIX_LOG_WARN(log_targets::kUsb, "USB recv error: {}", ec.message());
      co_return fail(TransportError::io(ec));
    }
    if (n == 0) continue;
    const std::span<const std::uint8_t> chunk(scratch_.data(), static_cast<std::size_t>(n));
    // An overflow is only logged; the receive carries on with what the parser now holds.
    if (auto before = frames_.append(chunk)) {
      OVIX_LOG_WARN(log_targets::kUsb,
                    "Frame parser buffer overflow, discarding old data. buffer={}, new={}", *before,
                    chunk.size());
    }
    // A 23-byte frame arriving as 10 and 13 bytes gives nothing on the first pass and is returned
    // on the second.
    if (auto frame = frames_.next_frame()) co_return copy_out(*frame, buffer);
  }
}

// Closes nothing itself: the stream's descriptor is released when the transport is destroyed.
asio::awaitable<Result<void, TransportError>> UsbTransport::close() {
  co_return Result<void, TransportError>();
}

// Unlike `UsbTransport::open`, tries once and hands back the platform error whole, so the caller
// can still ask whether the port was held.
Result<UsbPort, platform::SerialOpenError> open_usb_port(const std::string& port_name,
                                                         std::chrono::milliseconds /*timeout*/,
                                                         const platform::SerialRoots& roots) {
  // Reads wait by their own time-outs (`read_with_timeout`); opening does not block.
  auto port = platform::SerialPort::open(port_name, kUsbBaudRate);
  if (!port) return fail(std::move(port.error()));
  return UsbPort{serial_port_record(port_name, serial_number_of_port(port_name, roots)),
                 std::move(*port)};
}

Result<std::size_t, TransportError> read_with_timeout(UsbPort& port, std::span<std::uint8_t> buffer,
                                                      std::chrono::milliseconds timeout) {
  auto n = port.port.read_with_timeout(buffer, timeout);
  if (!n) return fail(TransportError::io(n.error()));
  return *n;
}

Result<void, TransportError> write_and_flush(UsbPort& port, std::span<const std::uint8_t> bytes) {
  auto r = port.port.write_all_and_drain(bytes);
  if (!r) return fail(TransportError::io(r.error()));
  return {};
}

// Empty when the listing fails, when no USB port has exactly this name, or when the port has no
// serial; opening goes ahead in each case.
std::optional<std::string> serial_number_of_port(std::string_view port_name,
                                                 const platform::SerialRoots& roots) {
  auto ports = platform::list_serial_ports(roots);
  if (!ports) return std::nullopt;
  for (const auto& p : *ports) {
    if (p.usb && p.name == port_name) return p.serial_number;
  }
  return std::nullopt;
}

// The fourth character decides, hence the length check. J and K count for every device kind, E and
// F only for gloves: "ABCE" is left on a glove, unknown on anything else.
std::uint8_t handedness_from_serial(std::uint8_t device_kind, std::string_view serial) {
  if (serial.size() < 4) return kHandUnknown;
  switch (serial[3]) {
    case 'J':
      return kHandLeft;
    case 'K':
      return kHandRight;
    case 'E':
      return device_kind == core::kDeviceClassGlove ? kHandLeft : kHandUnknown;
    case 'F':
      return device_kind == core::kDeviceClassGlove ? kHandRight : kHandUnknown;
    default:
      return kHandUnknown;
  }
}

// A reported left or right wins over the serial: with "ABCK", a reported left stays left, while an
// unknown becomes right.
std::uint8_t resolve_handedness(std::uint8_t reported, std::uint8_t device_kind,
                                std::string_view serial) {
  if (reported == kHandLeft || reported == kHandRight) return reported;
  return handedness_from_serial(device_kind, serial);
}

}  // namespace ovix::client
