#pragma once
// The short advice given on standard error before a command runs: that a newer release
// exists (from the update state file, at most once a day, refreshed in the background when
// older than a day), else that the companion skills are older than the program. Never in the
// JSON modes, never when `OVIX_NO_UPDATE_CHECK` or `CI` is present or standard error is no
// terminal (the release part), never fatal.
#include <future>
#include <optional>

#include "output/output_mode.hpp"

namespace ovix::cli {

/// The background refresh's completion, when one was started.
struct StartupCheck {
  std::shared_future<void> done;
};

/// The notices for a run in `mode`; the refresh handle when a refresh was started.
std::optional<StartupCheck> print_startup_notice(OutputMode mode);

/// Waits at most one second for the refresh; it goes on detached after that.
void wait_startup_check(std::optional<StartupCheck> check);

}  // namespace ovix::cli
