#include "device/handle_release.hpp"

#include <utility>

#include "output/diagnostics.hpp"

namespace ovix::cli {

void release_device_handle(sdk::OvixDevice device, const DeviceDisconnect& disconnect) {
  auto result = disconnect(device);
  if (!result) print_warning_fmt("disconnect failed: {}", result.error().message());
  // `device` goes here: its shared parts give up this handle's reference.
}

void take_and_release_device_handle(std::optional<sdk::OvixDevice>& holder,
                                    const DeviceDisconnect& disconnect) {
  if (!holder) return;
  sdk::OvixDevice device = std::move(*holder);
  holder.reset();
  release_device_handle(std::move(device), disconnect);
}

}  // namespace ovix::cli
