#pragma once

// What one sleep costs on this machine when a thread hands work to another at a program's own
// pace: a pacer thread sleeps until each round is due (as an I/O thread sleeps until a datagram
// comes), then writes a byte to a pipe that wakes a second thread blocked reading it (as a
// runtime is woken to take a message). Both threads sleep once a round; their CPU over the rounds
// (the scheduler's count, waking and being woken included) divided by the sleeps is the cost of
// one sleep here, the price put on each sleep the measured program takes.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_cpu.hpp"

namespace ovix::bench {

struct WakeCost {
  double cpu_us_per_sleep = 0;
  std::uint64_t sleeps = 0;
};

/// `rounds` rounds at `rate_hz`; none when the pipe cannot be made or a round fails.
inline std::optional<WakeCost> paced_wake_cost(double rate_hz, std::uint64_t rounds) {
  int fds[2];
  if (rate_hz <= 0 || rounds == 0 || ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const auto before = ovix::test::tasks_spent();
  const std::string pacer_id = std::to_string(::gettid());
  std::string woken_id;
  std::uint64_t taken = 0;
  std::thread woken([&] {
    woken_id = std::to_string(::gettid());
    char byte = 0;
    while (::read(fds[0], &byte, 1) == 1) ++taken;
  });
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate_hz));
  auto due = std::chrono::steady_clock::now();
  bool failed = false;
  for (std::uint64_t i = 0; i < rounds && !failed; ++i) {
    due += period;
    std::this_thread::sleep_until(due);
    const char byte = 1;
    failed = ::write(fds[1], &byte, 1) != 1;
  }
  // Every thread's spending, read while the woken one still lives; the two are picked out after
  // the join, which makes the woken thread's id visible here.
  const auto after = ovix::test::tasks_spent();
  ::close(fds[1]);
  woken.join();
  ::close(fds[0]);
  if (failed || taken != rounds) return std::nullopt;
  const auto spent_of = [](const std::vector<ovix::test::TaskSpent>& tasks, const std::string& id) {
    for (const auto& t : tasks) {
      if (t.id == id) return t.spent;
    }
    return ovix::test::ThreadSpent{};
  };
  // The woken thread started after the first look: all it spent is the rounds'.
  const auto pacer_before = spent_of(before, pacer_id);
  const auto pacer = spent_of(after, pacer_id);
  const auto woken_spent = spent_of(after, woken_id);
  WakeCost cost;
  cost.sleeps = static_cast<std::uint64_t>(pacer.sleeps - pacer_before.sleeps + woken_spent.sleeps);
  const double cpu_us = pacer.cpu_us - pacer_before.cpu_us + woken_spent.cpu_us;
  if (cost.sleeps == 0) return std::nullopt;
  cost.cpu_us_per_sleep = cpu_us / static_cast<double>(cost.sleeps);
  return cost;
}

}  // namespace ovix::bench
