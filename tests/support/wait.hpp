#pragma once

// Polling with a deadline, for tests that wait for another thread. Header-only, so that any
// test binary can use it.

#include <chrono>
#include <thread>

namespace ovix::test {

/// Calls `done` every `step` until it returns true or `timeout` has passed; returns whether it
/// did. A test asserts on the result, so a stuck wait fails instead of hanging.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::microseconds step = std::chrono::microseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace ovix::test
