#pragma once

// The lines of a bench's report that show where a program's CPU went: its threads by name, the
// busiest first, each with its CPU and sleeps (voluntary context switches) per unit of work.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/thread_cpu.hpp"

namespace ovix::bench {

/// Prints one line per thread of `threads` (figures already per `unit`, "tick" or "line"), each
/// after a new line and `indent`, leaving out the idle ones; the sleeps of all of them.
inline double print_thread_lines(const std::map<std::string, test::ThreadSpent>& threads,
                                 const char* unit, int indent) {
  std::vector<std::pair<std::string, test::ThreadSpent>> busiest(threads.begin(), threads.end());
  std::sort(busiest.begin(), busiest.end(),
            [](const auto& a, const auto& b) { return a.second.cpu_us > b.second.cpu_us; });
  double sleeps = 0;
  for (const auto& [name, spent] : busiest) {
    sleeps += spent.sleeps;
    if (spent.cpu_us < 1 && spent.sleeps < 0.05) continue;
    std::printf("\n%*s%-16s %6.0f us per %s, %5.2f sleeps per %s", indent, "", name.c_str(),
                spent.cpu_us, unit, spent.sleeps, unit);
  }
  return sleeps;
}

}  // namespace ovix::bench
