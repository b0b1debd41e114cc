#include "device/handle_release.hpp"

#include <utility>

#include "app/interrupt.hpp"
#include "base/log/log.hpp"
#include "output/diagnostics.hpp"

namespace ovix::cli {

void release_device_handle(sdk::OvixDevice device, const DeviceDisconnect& disconnect) {
  auto result = disconnect(device);
  // Once the command is stopping, the close waits for the device within the stop's bound only,
  // its DISCONNECT copies sent: a close that bound cuts short is the stop's, not a failure.
  const bool cut_by_the_stop =
      !result && interrupted() && result.error().kind() == sdk::SdkError::Kind::OperationTimeout;
  if (cut_by_the_stop) {
    OVIX_LOG_INFO("ovix_cli::device", "disconnect unconfirmed within the stop's bound: {}",
                  result.error().message());
  } else if (!result) {
    print_warning_fmt("disconnect failed: {}", result.error().message());
  }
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
