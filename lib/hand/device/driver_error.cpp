/*
 * Turns the hand library's errors into text and converts raw status bytes and object-operation
 * errors into its own types. The switches have no default case, which lets compilers warn when a
 * new enumerator is left out; the return after each one serves values outside the enumeration.
 */
#include "hand/device/driver_error.hpp"

#include <fmt/format.h>

#include "base/text/debug_text.hpp"

namespace ovix::hand {

std::string to_string(WireStatus status) {
  switch (status) {
    case WireStatus::Ok:
      return "Ok";
    case WireStatus::BadLength:
      return "BadLength";
    case WireStatus::BadCrc:
      return "BadCrc";
    case WireStatus::UnknownCmd:
      return "UnknownCmd";
    case WireStatus::BadPayload:
      return "BadPayload";
  }
  return {};
}

std::optional<WireStatus> wire_status_from_byte(std::uint8_t byte) {
  // This relies on the enumerators running from 0 without gaps and on `BadPayload` being the
  // largest: 4 converts, 5 gives none. A status added after it must also move this bound.
  if (byte > static_cast<std::uint8_t>(WireStatus::BadPayload)) return std::nullopt;
  return static_cast<WireStatus>(byte);
}

std::string to_string(const HandDriverError& e) {
  using Kind = HandDriverError::Kind;
  switch (e.kind) {
    case Kind::NotFound:
      // The ids are padded to four lowercase hex digits, so 0x0483 prints as 0483. A serial is
      // quoted and escaped inside Some(...), and an absent one prints as None.
      return fmt::format(
          "USB device not found (vid={:04x}, pid={:04x}, sn={})", e.vendor_id, e.product_id,
          e.serial ? "Some(" + base::debug_quoted(*e.serial) + ")" : std::string("None"));
    case Kind::Busy:
      return "USB device busy (already claimed by another process)";
    case Kind::SessionClosed:
      return "hand session is closed (device was disconnected)";
    case Kind::ControllerStillAlive:
      return "cannot close hand session while a realtime controller is still alive";
    case Kind::UsbIo:
      return "USB I/O error: " + e.text;
    case Kind::Timeout:
      return fmt::format("operation timed out after {}ms", e.millis);
    case Kind::InitFailed:
      return "hand init failed: " + e.text;
    case Kind::FirmwareTooOld:
      return fmt::format("firmware too old: {} < required {}", e.text, e.required);
    case Kind::Unsupported:
      return "feature unsupported by current firmware or platform: " + e.text;
    case Kind::InvalidArgument:
      return "invalid argument: " + e.text;
    case Kind::TactileConnectionLost:
      return "tactile USB connection lost";
    case Kind::TactileFrameTimeout:
      return "tactile frame timeout";
    case Kind::TactileBadWireStatus:
      return "tactile bad wire status: " + to_string(e.wire_status);
    case Kind::MultipleTactileDevices: {
      std::string list = "[";
      for (std::size_t i = 0; i < e.serials.size(); ++i) {
        // The separator goes before each item but the first, so an empty list prints as [] and no
        // comma trails.
        if (i > 0) list += ", ";
        list += base::debug_quoted(e.serials[i]);
      }
      list += "]";
      return "multiple tactile devices on bus, specify sn: " + list;
    }
    case Kind::InvalidBootloaderMagic:
      return "invalid bootloader magic";
    case Kind::Internal:
      return "internal driver error: " + e.text;
  }
  return {};
}

HandDriverError to_driver_error(const SdoError& error, std::chrono::milliseconds timeout) {
  switch (error.kind) {
    case SdoError::Kind::NoReply:
      // The silent keys are not carried over; only the waiting time survives, so 2000 ms gives
      // "operation timed out after 2000ms".
      return HandDriverError::timeout(static_cast<std::uint32_t>(timeout.count()));
    case SdoError::Kind::InFlight:
      return HandDriverError::internal(to_string(error));
    case SdoError::Kind::TransportFailed:
      // The inner transport error is formatted, not `error` itself, which would put "transport
      // failed: " after the USB prefix.
      return HandDriverError::usb_io(to_string(error.transport));
  }
  return HandDriverError::internal(to_string(error));
}

}  // namespace ovix::hand
