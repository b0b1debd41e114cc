#pragma once

// One open first-generation hand: named properties as object reads, joint enabling, position
// commands (direct or through a realtime controller) and close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hand/device/core.hpp"
#include "hand/device/driver_error.hpp"
#include "hand/device/glove.hpp"
#include "hand/protocol/frame.hpp"

namespace ovix::hand {

/// Mode byte of every position command the library sends.
inline constexpr std::uint8_t kPositionMode = 2;

/// Streams position commands on its own `HandDevice`. Stays usable, and keeps the device
/// alive, while anyone holds it, also after it was detached from its session.
class RealtimeController {
 public:
  explicit RealtimeController(std::shared_ptr<HandDevice> device) : device_(std::move(device)) {}

  /// Sends one position command (mode 2) with the 20 angles in radians. A transport failure
  /// gives `UsbIo` with the transport error's text; any other error `Internal`.
  Result<void, HandDriverError> set_positions(const JointAngles& angles) const;

 private:
  std::shared_ptr<HandDevice> device_;
};

/// One open hand. Safe to use from several threads; no lock is held across device I/O. Every
/// operation that needs the link fails with `SessionClosed` once the session is closed.
class HandSession {
 public:
  /// A session on a link that a driver opened. `position_filter`: the joint firmware has the
  /// position filter that a realtime controller needs (6.4.0J or later).
  HandSession(std::shared_ptr<HandDevice> link, bool position_filter);
  HandSession(const HandSession&) = delete;
  HandSession& operator=(const HandSession&) = delete;

  /// Handedness byte (object 0x5090.0).
  Result<std::uint8_t, HandDriverError> read_handedness() const;
  /// Firmware version (object 0x4001.1); `FirmwareVersion::from_u32` splits it.
  Result<std::uint32_t, HandDriverError> read_firmware_version() const;
  /// Temperature (object 0x520A.9).
  Result<float, HandDriverError> read_temperature() const;
  /// Input voltage (object 0x520A.10).
  Result<float, HandDriverError> read_input_voltage() const;
  /// Product serial number (objects 0x5202.1 to .6, 4 characters each); an empty text when the
  /// hand holds none (empty or only '0' characters).
  Result<std::string, HandDriverError> read_product_sn() const;
  /// Enables (writes 1) or disables (writes 5) the 20 joints.
  Result<void, HandDriverError> set_joints_enabled(bool enabled) const;
  /// Sends the 20 angles (radians), through the attached realtime controller if there is one.
  Result<void, HandDriverError> set_joint_positions(const JointAngles& angles) const;
  /// Configures the joints' position filter for `rate_hz` and attaches a realtime controller.
  Result<std::shared_ptr<RealtimeController>, HandDriverError> attach_realtime_controller(
      double rate_hz);
  /// Drops the session's reference to the attached controller. Always succeeds.
  Result<void, HandDriverError> detach_realtime_controller();
  /// Closes the link; refused with `ControllerStillAlive` while the attached controller is
  /// held outside the session. Closing a closed session succeeds.
  Result<void, HandDriverError> close_session();

 private:
  std::shared_ptr<HandDevice> link() const;
  Result<SdoValue, HandDriverError> read_one(SdoAddress address) const;

  const bool position_filter_;
  mutable std::mutex link_mutex_;
  std::shared_ptr<HandDevice> link_;  // guarded by link_mutex_; empty once closed
  mutable std::mutex controller_mutex_;
  std::shared_ptr<RealtimeController> controller_;  // guarded by controller_mutex_
  /// The handle given to the caller of `attach_realtime_controller`; expired once the caller
  /// let go of it. Guarded by controller_mutex_.
  std::weak_ptr<RealtimeController> handed_out_;
};

/// Opens the first-generation hand with the given serial number (any when none). The hand's
/// USB driver is not part of this build: always fails with `Unsupported`.
Result<std::unique_ptr<HandSession>, HandDriverError> open_hand(
    std::optional<std::string_view> serial);

/// Opens the tactile glove. Its CDC driver is not part of this build: always fails with
/// `Unsupported`.
Result<std::shared_ptr<GloveDevice>, HandDriverError> open_tactile();

}  // namespace ovix::hand
