/*
 * Reads the switch from the environment once the test seam allows it, copying the value out of
 * `getenv`'s storage.
 */
#include "cli/device_io_switch.hpp"

#include <cstdlib>

#include "app/test_seams.hpp"

namespace ovix::cli {

std::optional<std::string> device_io_disabled() {
  if (!test_seams().device_io_switch) return std::nullopt;
  const char* value = std::getenv(kDisableDeviceIoVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace ovix::cli
