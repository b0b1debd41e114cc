/*
 * Checks what a device reported about itself and turns it into an identity, or into an error that
 * says which part was unusable.
 */
#include "commands/upgrade/device_identity.hpp"

#include <fmt/format.h>

namespace ovix::cli {

Result<DeviceIdentity, ContextError> device_identity(
    std::string_view serial_number,
    const Result<HardwareVersionBytes, std::string>& hardware_version) {
  // Comes first, so a failed read is reported even when the serial number is blank too.
  if (!hardware_version) {
    return fail(
        ContextError{"failed to read device hardware version; firmware compatibility is unknown",
                     hardware_version.error()});
  }
  if (serial_number.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
    return fail(ContextError{"device reported an empty serial number", std::nullopt});
  }
  DeviceIdentity identity{std::string(serial_number), std::nullopt};
  if (const HardwareVersionBytes& v = *hardware_version) {
    // Bytes {2, 10, 0} become "2.10.0".
    identity.hardware_version = fmt::format("{}.{}.{}", (*v)[0], (*v)[1], (*v)[2]);
  }
  return identity;
}

}  // namespace ovix::cli
