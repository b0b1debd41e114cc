#pragma once

// The hand's link statistics as its joint diagnostics carry them, from the snapshot of the
// device's communication-diagnostics poll.

#include <chrono>

#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device/hand2/hand2_handlers.hpp"

namespace ovix::sdk {

/// Per joint (finger f's bus, node slots 0-3 are its joints S1-S4, slot 4 its fingertip) the
/// node's response rate and time-outs; the summary from the poll's counters, its age at `now`
/// (saturating at 65535 ms; 65535 before the first successful read).
HandCommSnapshot hand_comm_snapshot(const CommDiagSnapshot& snapshot,
                                    std::chrono::steady_clock::time_point now);

}  // namespace ovix::sdk
