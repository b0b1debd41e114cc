// The ring export's device access through the device handle, apart from the export itself so
// that the export builds without the device layer (its fuzz target does).

#include "sdk/device/ovix_device.hpp"
#include "sdk/telemetry/device_source/ring_export.hpp"

namespace ovix::sdk {

RingAccess ring_access_of(const OvixDevice& device) {
  RingAccess access;
  access.get = [device](std::string_view path) { return device.get_raw(path); };
  access.set = [device](std::string_view path, std::span<const std::uint8_t> payload) {
    return device.set_raw(path, payload);
  };
  return access;
}

}  // namespace ovix::sdk
