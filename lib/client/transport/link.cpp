/*
 * Turns device records and their parts into text: names and quoted fields for log lines, and raw
 * serial number bytes into a string; nothing here keeps state.
 */
#include "client/transport/link.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace ovix::client {

std::string_view debug_name(DeviceTransport transport) noexcept {
  switch (transport) {
    case DeviceTransport::Usb:
      return "Usb";
    case DeviceTransport::Udp:
      return "Udp";
    case DeviceTransport::Zenoh:
      return "Zenoh";
    case DeviceTransport::Native:
      return "Native";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a byte.
  return "Unknown";
}

namespace {
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}
}  // namespace

std::string serial_number_text(std::span<const std::uint8_t> bytes) {
  // Decoding comes before trimming, so a sequence cut off by padding still leaves its mark: 'Q',
  // E2, 82, 0, 0 gives Q and one U+FFFD. NULs inside the text stay.
  std::string text = base::decode_utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string debug(const DeviceInfo& info) {
  return fmt::format(
      "DeviceInfo {{ address: {}, serial_number: {}, local_ip: {}, firmware_version: {}, "
      "handedness: {}, transport: {}, device_type: {} }}",
      debug_quoted(info.address), debug_optional(info.serial_number), debug_optional(info.local_ip),
      debug_optional(info.firmware_version), info.handedness, debug_name(info.transport),
      info.device_type);
}

}  // namespace ovix::client
