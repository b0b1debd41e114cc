#pragma once

// The error type of the whole first-generation hand library.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hand/device/sdo.hpp"

namespace ovix::hand {

/// Status byte of a glove reply; its text is the name.
enum class WireStatus : std::uint8_t {
  Ok = 0,
  BadLength = 1,
  BadCrc = 2,
  UnknownCmd = 3,
  BadPayload = 4
};

std::string to_string(WireStatus status);
/// The status for a raw reply byte, or none for a byte outside 0 to 4.
std::optional<WireStatus> wire_status_from_byte(std::uint8_t byte);

/// Failure of any operation of the hand library. `kind` selects the variant; only the fields
/// named on the variant are meaningful.
struct HandDriverError {
  enum class Kind : std::uint8_t {
    NotFound = 0,  ///< vendor_id, product_id, serial
    Busy = 1,
    SessionClosed = 2,
    ControllerStillAlive = 3,
    UsbIo = 4,            ///< text
    Timeout = 5,          ///< millis
    InitFailed = 6,       ///< text, init_entries
    FirmwareTooOld = 7,   ///< text (found), required
    Unsupported = 8,      ///< text
    InvalidArgument = 9,  ///< text
    TactileConnectionLost = 10,
    TactileFrameTimeout = 11,
    TactileBadWireStatus = 12,    ///< wire_status
    MultipleTactileDevices = 13,  ///< serials
    InvalidBootloaderMagic = 14,
    Internal = 15,  ///< text
  };
  Kind kind;
  std::string text;
  std::string required;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;
  std::uint32_t millis = 0;
  WireStatus wire_status = WireStatus::Ok;
  std::vector<std::string> serials;
  std::vector<std::array<std::uint8_t, 2>> init_entries;

  static HandDriverError of(Kind kind) { return HandDriverError{kind}; }
  static HandDriverError with_text(Kind kind, std::string text) {
    HandDriverError e{kind};
    e.text = std::move(text);
    return e;
  }
  static HandDriverError session_closed() { return of(Kind::SessionClosed); }
  static HandDriverError usb_io(std::string text) {
    return with_text(Kind::UsbIo, std::move(text));
  }
  static HandDriverError timeout(std::uint32_t millis) {
    HandDriverError e{Kind::Timeout};
    e.millis = millis;
    return e;
  }
  static HandDriverError unsupported(std::string text) {
    return with_text(Kind::Unsupported, std::move(text));
  }
  static HandDriverError invalid_argument(std::string text) {
    return with_text(Kind::InvalidArgument, std::move(text));
  }
  static HandDriverError internal(std::string text) {
    return with_text(Kind::Internal, std::move(text));
  }
  static HandDriverError bad_wire_status(WireStatus status) {
    HandDriverError e{Kind::TactileBadWireStatus};
    e.wire_status = status;
    return e;
  }
  static HandDriverError not_found(std::uint16_t vid, std::uint16_t pid,
                                   std::optional<std::string> serial) {
    HandDriverError e{Kind::NotFound};
    e.vendor_id = vid;
    e.product_id = pid;
    e.serial = std::move(serial);
    return e;
  }
  static HandDriverError firmware_too_old(std::string found, std::string required) {
    HandDriverError e = with_text(Kind::FirmwareTooOld, std::move(found));
    e.required = std::move(required);
    return e;
  }
  static HandDriverError multiple_tactile_devices(std::vector<std::string> serials) {
    HandDriverError e{Kind::MultipleTactileDevices};
    e.serials = std::move(serials);
    return e;
  }
  static HandDriverError init_failed(std::string text,
                                     std::vector<std::array<std::uint8_t, 2>> entries) {
    HandDriverError e = with_text(Kind::InitFailed, std::move(text));
    e.init_entries = std::move(entries);
    return e;
  }

  friend bool operator==(const HandDriverError&, const HandDriverError&) = default;
};

std::string to_string(const HandDriverError& error);

/// Converts the error of an object operation that was given `timeout`: `NoReply` becomes
/// `Timeout`(milliseconds of `timeout`), `InFlight` becomes `Internal` with the in-flight
/// text, `TransportFailed` becomes `UsbIo` with the transport error's text.
HandDriverError to_driver_error(const SdoError& error, std::chrono::milliseconds timeout);

}  // namespace ovix::hand
