#pragma once
// The short advice given on standard error before a command runs: that a newer release
// exists (from the update state file, at most once a day, refreshed in the background when
// older than a day), else that the companion skills are older than the program. Never in the
// JSON modes, never when `OVIX_NO_UPDATE_CHECK` or `CI` is present or standard error is no
// terminal (the release part), never fatal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "output/output_mode.hpp"

namespace ovix::cli {

/// The background refresh, when one was started: its completion and its thread. Move-only;
/// ending it stops a refresh still running (see `wait_startup_check`), without the second.
class StartupCheck {
 public:
  /// What the refresh thread shares with its handle.
  struct Refresh {
    std::atomic<bool> stop{false};  ///< ends its request and forbids its save
    std::mutex saving;              ///< held while it saves
  };

  StartupCheck(std::shared_future<void> done, std::shared_ptr<Refresh> refresh, std::thread thread)
      : done(std::move(done)), refresh_(std::move(refresh)), thread_(std::move(thread)) {}
  StartupCheck(StartupCheck&&) noexcept = default;
  StartupCheck& operator=(StartupCheck&&) = delete;
  ~StartupCheck() { finish(std::chrono::milliseconds(0)); }

  /// Waits up to `grace` for the refresh; one not done by then is stopped and waited for to
  /// its end (half a second at most; a request that does not notice the stop, and so can no
  /// longer save, is left to run on).
  void finish(std::chrono::milliseconds grace);

  std::shared_future<void> done;

 private:
  std::shared_ptr<Refresh> refresh_;
  std::thread thread_;
};

/// The notices for a run in `mode`; the refresh handle when a refresh was started.
std::optional<StartupCheck> print_startup_notice(OutputMode mode);

/// Starts the refresh of the update state (the latest release, saved with the larger of the
/// stored notice time and `notified_at`).
StartupCheck start_update_refresh(std::uint64_t notified_at);

/// Waits at most one second for the refresh. One that is not done by then is stopped: its
/// request ends, it saves nothing, and it is waited for to its end (half a second at most), so
/// that no refresh runs on while the process exits.
void wait_startup_check(std::optional<StartupCheck> check);

}  // namespace ovix::cli
