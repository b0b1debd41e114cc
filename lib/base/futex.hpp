#pragma once

// Sleeping on a 32-bit atomic word without a lock: the kernel's futex, private to the process.
// A wait returns on a wake of the word, on a signal or spuriously, so every caller reads the
// word again; it returns at once when the word no longer holds the expected value.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ovix::base {

/// Sleeps while `*word` holds `expected`.
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected);

/// Sleeps while `*word` holds `expected`, at most `timeout`; returns at once when the timeout
/// is not positive.
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                std::chrono::nanoseconds timeout);

/// Wakes up to `count` threads sleeping on `word`. The word is only an address to the kernel:
/// a wake after the waiter's thread has returned (and its stack moved on) is at worst a
/// spurious wake-up of a later wait there, which every futex wait tolerates.
void futex_wake(std::atomic<std::uint32_t>* word, int count = 1);

}  // namespace ovix::base
