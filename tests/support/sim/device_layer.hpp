#pragma once

// The resources the SDK's device layer reads on a second-generation hand and on a glove:
// per-joint settings, the control-mode batch SET, diagnostics readings, the fault-code stream
// with injected test codes, fingertip camera chunks, and the motor triggers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "resources.hpp"

namespace ovix::sim {

/// Adds the device layer's resources of the device kind to `table`.
void add_device_layer_resources(ResourceTable& table, const SimOptions& options);

/// The reply to a control-mode SET: every joint Ok when its mode is 0 to 5, Error otherwise;
/// nothing when the body is not 20 modes. Stores the modes taken in `stored`.
std::optional<std::vector<std::uint8_t>> batch_mode_reply(std::span<const std::uint8_t> body,
                                                          std::vector<std::uint8_t>& stored);

/// A fault injected through "hms_inject": held until `until` (none: until "clear_fault").
struct InjectedFault {
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  std::optional<std::chrono::steady_clock::time_point> until;
};

/// The `HmsCodesFrame` message `seq` with the faults still held (expired ones are removed).
std::vector<std::uint8_t> hms_codes_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                            std::vector<InjectedFault>& faults,
                                            std::uint32_t power_on_s);

/// The `DiagFrame` message `seq`: every joint, bus, fingertip and the IMU online, with the
/// faults still held as active codes.
std::vector<std::uint8_t> diag_frame_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                             std::vector<InjectedFault>& faults,
                                             std::uint32_t power_on_s);

/// The `FingertipSensorData` message `seq` of a finger's camera stream: a small JPEG image cut
/// into 64-byte chunks, one chunk per message.
std::vector<std::uint8_t> fingertip_data_message(std::uint32_t seq, std::uint64_t timestamp_us);

/// The image the fingertip stream repeats.
const std::vector<std::uint8_t>& fingertip_jpeg();

}  // namespace ovix::sim
