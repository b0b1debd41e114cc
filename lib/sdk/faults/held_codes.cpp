/*
 * Merges held codes into a device's code frame and rewrites the frame's fault timing to match.
 * Each call first resets or seeds the state, then either mirrors the frame's timing or computes
 * its own, and merges the lists last, since the fault checks need the two lists apart. Frames must
 * arrive in order with the same state, because edges are found by comparison with the previous
 * call.
 */
#include "sdk/faults/held_codes.hpp"

#include <algorithm>

namespace ovix::sdk {

bool is_held_fault_code(std::uint16_t code) noexcept {
  // 0x2102 and 0x2001 pass, 0x2101 and 0x2201 fail on the low byte, and 0x3002 fails on the top
  // bits.
  if ((code & 0xF000) != 0x2000) return false;
  return (code & 0xFF) != 1 || code == 0x2001;
}

namespace {

bool has_fault(const std::vector<core::HmsErrorCode>& codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [](const core::HmsErrorCode& c) { return is_held_fault_code(c.code); });
}

}  // namespace

void overlay_held_codes(HeldFaultTiming& state, core::HmsCodesFrame& frame,
                        std::vector<core::HmsErrorCode> held) {
  const std::uint32_t p = frame.power_on_s;
  bool first = state.started == 0;
  // Power-on time running backwards means the device restarted, so times from the earlier run no
  // longer compare.
  if (state.started == 1 && p < state.last_power_on_s) {
    state.clear_time_s = 0;
    state.last_fall_s = 0;
    state.fault_free_sec = 0;
    state.held_seen = false;
    state.rising = false;
    state.held_active = false;
    first = true;
  }
  state.started = 1;
  state.last_power_on_s = p;

  const bool frame_active = has_fault(frame.codes);
  const bool held_now = has_fault(held);
  if (first) {
    // Reconstructs the state before this frame: an active fault that isn't just rising was already
    // active.
    state.rising = frame_active ? !frame.fault_rising : false;
    state.last_fall_s = frame.last_fall_s;
    state.fault_free_sec = frame.fault_free_sec;
  }

  // Stays set after the held codes expire, because the overlay's last fall may be later than the
  // frame's.
  state.held_seen = state.held_seen || held_now;
  if (!state.held_seen) {
    state.rising = frame_active;
    state.last_fall_s = frame.last_fall_s;
    state.fault_free_sec = frame.fault_free_sec;
  } else {
    // Must run before held_active is overwritten, or the moment of expiry is lost.
    if (state.held_active && !held_now) state.clear_time_s = p;
    state.held_active = held_now;
    const bool active = frame_active || held_now;

    const bool r = state.rising;
    std::uint32_t fall = state.last_fall_s;
    if (r && !active) {
      fall = std::max(state.clear_time_s, frame.last_fall_s);
      state.last_fall_s = fall;
    }
    const bool edge = !r && active;
    // With p = 190 and a fall at 160 this gives 30. A fall later than p gives 0, as the unsigned
    // subtraction would wrap.
    std::uint32_t free_s =
        fall == frame.last_fall_s ? frame.fault_free_sec : (fall > p ? 0 : p - fall);
    if (edge) state.fault_free_sec = free_s;
    state.rising = active;
    frame.fault_rising = edge;
    frame.last_fall_s = fall;
    frame.fault_free_sec = active ? state.fault_free_sec : free_s;
  }

  if (!held.empty()) {
    auto& codes = frame.codes;
    codes.insert(codes.end(), held.begin(), held.end());
    // Sorting puts equal pairs side by side, which std::unique relies on.
    std::sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
      if (a.code != b.code) return a.code > b.code;
      return a.component_id < b.component_id;
    });
    codes.erase(std::unique(codes.begin(), codes.end(),
                            [](const auto& a, const auto& b) {
                              return a.code == b.code && a.component_id == b.component_id;
                            }),
                codes.end());
  }
}

}  // namespace ovix::sdk
