#pragma once

// The figures a bench holds itself to, printed after its report. Each has its goal; a figure
// whose goal is not reached here has, as its bound, the highest value measured on this machine,
// and its cause. The bench's exit status is 1 when a figure passes its bound or was not measured.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ovix::bench {

struct Check {
  std::string what;
  std::optional<double> value;  ///< none: not measured in this run
  double goal = 0;              ///< at most
  /// The bench fails above it: the goal, or where the goal is not reached here the figure
  /// measured, which `cause` explains.
  double bound = 0;
  const char* format = "%.2f";
  std::string cause;
};

/// Prints the checks; whether every figure was measured and within its bound.
inline bool print_checks(const std::vector<Check>& checks) {
  bool pass = true;
  std::printf("  checks (the bench fails when a figure passes its bound):\n");
  for (const auto& check : checks) {
    char value[32] = "not measured", goal[32], bound[32];
    if (check.value) std::snprintf(value, sizeof value, check.format, *check.value);
    std::snprintf(goal, sizeof goal, check.format, check.goal);
    std::snprintf(bound, sizeof bound, check.format, check.bound);
    const bool within = check.value && *check.value <= check.bound;
    pass = pass && within;
    std::printf("    %-40s %s (goal %s): %s", check.what.c_str(), value, goal,
                !check.value                 ? "FAILED"
                : *check.value <= check.goal ? "met"
                : within                     ? "goal not met, within the bound measured here"
                                             : "FAILED");
    if (!check.value || *check.value > check.goal) {
      std::printf("; bound %s", bound);
      if (check.bound > check.goal) std::printf(": %s", check.cause.c_str());
    }
    std::printf("\n");
  }
  return pass;
}

}  // namespace ovix::bench
