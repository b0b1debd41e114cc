#pragma once

// CPU time spent so far: by this process or one of its threads (the kernel's CPU clocks), and
// by another process (its user and system time in /proc).

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

/// User plus system CPU seconds of process `pid` so far (0 when it cannot be read), in the
/// kernel's clock ticks.
inline double process_cpu_s(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace ovix::bench
