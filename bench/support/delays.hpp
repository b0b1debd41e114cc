#pragma once

// The figures of a paced run: the process's CPU time per message and the delays' median and
// 99th percentile.

#include <algorithm>
#include <vector>

namespace ovix::bench {

struct DelayFigures {
  double cpu_us_per_message = 0;
  double p50_delay_us = 0;
  double p99_delay_us = 0;
  int received = 0;  ///< messages with a measured delay
};

/// The figures of `messages` messages that took `cpu_seconds`, from the delays measured.
inline DelayFigures delay_figures(double cpu_seconds, int messages, std::vector<double> delays_us) {
  std::sort(delays_us.begin(), delays_us.end());
  DelayFigures f;
  f.cpu_us_per_message = cpu_seconds * 1e6 / messages;
  f.received = static_cast<int>(delays_us.size());
  if (!delays_us.empty()) {
    f.p50_delay_us = delays_us[delays_us.size() / 2];
    f.p99_delay_us = delays_us[delays_us.size() * 99 / 100];
  }
  return f;
}

}  // namespace ovix::bench
