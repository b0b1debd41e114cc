#pragma once

// Checks of recorded tactile bags: that a bag is whole and consistent (bundle export and
// import), and whether the hand moved during a recording.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace ovix::sdk {

/// Decodes the bag and checks, first failure wins: schema "ovixhand_nc", a 24 x 31 matrix,
/// one time per frame, 20 joint positions and 744 pressures per frame. Returns the frame
/// count, or the failure text ("bag decode failed: ...", "bag schema ...", ...).
Result<std::uint32_t, std::string> validate_tactile_bag(std::span<const std::uint8_t> bytes);

/// Whether some joint's positions over the recording spread by more than 1e-4 (largest minus
/// smallest). `qpos` holds 20 positions per frame, frame after frame, at least 20 x `frames`
/// values; no frames is false. Fewer values fail with "qpos len <n> < frames*20 (frames =
/// <frames>)".
Result<bool, std::string> joints_moved(std::span<const double> qpos, std::size_t frames);

}  // namespace ovix::sdk
