#pragma once

// Polling with a deadline, for tests that wait for another thread. Header-only, so that any
// test binary can use it.

#include <chrono>
#include <fstream>
#include <string>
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

/// Whether the process `pid` (a decimal text, as a script wrote it) has ended within `timeout`:
/// gone, or a zombie nobody has reaped yet.
inline bool process_ended_within(std::string pid,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  pid = pid.substr(0, pid.find_first_not_of("0123456789"));
  if (pid.empty()) return false;
  return wait_until(
      [&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.empty() || line.find(") Z ") != std::string::npos;
      },
      timeout, std::chrono::milliseconds(10));
}

}  // namespace ovix::test
