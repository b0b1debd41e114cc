#pragma once

// How long a stopped command may take to end, from its signal to the end of its process.

#include <chrono>

#include "support/sanitizers.hpp"

namespace ovix::test {

/// A command stopped beside a device that answers promptly (or not at all past its stop).
inline constexpr std::chrono::milliseconds kStopBound{kSanitized ? 3000 : 1000};

/// How late, in milliseconds, the late device of the stop tables answers each request.
inline constexpr int kLateDeviceMs = 300;

/// The same beside that late device: the requests in flight at the stop, the streams' cancels
/// and the disconnect then take longer than the cleanup's 800 ms, at which the process gives up
/// (its disconnect's copies follow, 80 ms); the rest is room for a loaded machine to end and
/// reap the process.
inline constexpr std::chrono::milliseconds kLateStopBound{kSanitized ? 3000 : 1500};

}  // namespace ovix::test
