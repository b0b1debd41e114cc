#pragma once

// The overlay of a device's held error codes on its error-code frames: held codes are merged
// into the frame's list and the frame's fault timing is recomputed so that they look exactly
// like faults the device reported.

#include <cstdint>
#include <vector>

#include "core/schema/types/errors_hms.hpp"

namespace ovix::sdk {

/// The overlay state of one error-code log task; starts zeroed.
struct HeldFaultTiming {
  std::uint32_t started = 0;          ///< 0 before the first frame, then 1
  std::uint32_t last_power_on_s = 0;  ///< `power_on_s` of the previous frame
  std::uint32_t clear_time_s = 0;     ///< `power_on_s` when held codes stopped being active
  std::uint32_t last_fall_s = 0;      ///< the overlay's last fall of the fault state
  std::uint32_t fault_free_sec = 0;   ///< the fault-free time frozen at the last rising edge
  bool held_seen = false;             ///< a held fault code was present since the start or reset
  bool rising = false;                ///< the overlay's fault state of the previous frame
  bool held_active = false;           ///< a held fault code was present in the previous frame
};

/// A fault code: top four bits 2, and a low byte other than 1 unless the code is in the
/// catalog's component table (of those, only 0x2001).
bool is_held_fault_code(std::uint16_t code) noexcept;

/// Lays `held` (the codes whose hold time has not run out) over `frame`, updating `state`.
/// With no held fault code seen yet the frame's timing passes unchanged; with an empty `held`
/// its code list is untouched.
void overlay_held_codes(HeldFaultTiming& state, core::HmsCodesFrame& frame,
                        std::vector<core::HmsErrorCode> held);

}  // namespace ovix::sdk
