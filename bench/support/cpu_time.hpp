#pragma once

// CPU time spent so far, by the kernel's CPU clocks: by this process or one of its threads, and
// by another process.

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace ovix::bench {

/// Nanoseconds of `clock`: CLOCK_PROCESS_CPUTIME_ID counts every thread of this process,
/// CLOCK_THREAD_CPUTIME_ID the calling thread.
inline std::uint64_t cpu_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

/// `cpu_ns` in seconds.
inline double cpu_seconds(clockid_t clock) { return static_cast<double>(cpu_ns(clock)) * 1e-9; }

/// CPU time of the whole process so far (every thread), in seconds.
inline double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

/// CPU seconds that process `pid` has spent so far, all its threads (those that ended too), to
/// the nanosecond: the kernel's CPU clock of that process. 0 when it cannot be read (the process
/// is gone). Not its user and system time in /proc: those count in the kernel's clock ticks
/// (10 ms), and over a few seconds of a process that spends a few percent of a core one tick
/// more or less is several percent of the figure.
inline double process_cpu_s(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace ovix::bench
