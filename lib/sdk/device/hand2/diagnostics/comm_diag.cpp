/*
 * Polls a connected hand for its communication diagnostics on a fixed time grid and keeps the
 * latest outcome for readers. Starting the poll turns the device handle into a set of callables
 * and moves them into a coroutine, which waits for a tick or cancellation, reads through a
 * blocking job unless the device is held, and publishes a new snapshot. Poll and readers meet in
 * one state object per serial number, found through a process-wide map. Start and stop use the
 * task slot in that same state, so both must be given the same key.
 */
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <utility>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/runtime/device_runtime.hpp"
#include "sdk/upgrade/upgrade_lock.hpp"

namespace ovix::sdk {

namespace {

using Clock = std::chrono::steady_clock;
using Diagnostics = core::HandCommunicationDiagnostics;
using ReadResult = Result<Diagnostics, client::ClientError>;

std::uint64_t growth(std::uint64_t previous, std::uint64_t current) {
  return current >= previous ? current - previous : 0;
}

void count_failure(std::uint16_t& failed) {
  // Saturates, because one more increment at 65535 would wrap the count to 0.
  if (failed != 0xFFFF) ++failed;
}

}  // namespace

std::uint16_t window_loss_x100(const StreamCounters& previous, const StreamCounters& current) {
  const std::uint64_t lost = growth(previous.gaps, current.gaps);
  const std::uint64_t received = growth(previous.received, current.received);
  if (lost + received == 0) return 0;
  // lost <= lost + received, so the share stays within 10000; dividing first keeps the
  // product from overflowing for huge windows.
  const std::uint64_t total = lost + received;
  // Multiplied in 128 bits, since a loss near 2^63 times 10000 does not fit in 64. With 3 newly
  // received and 1 newly lost, 1 * 10000 / 4 gives 2500.
  const auto share = static_cast<unsigned __int128>(lost) * 10000u / total;
  return static_cast<std::uint16_t>(share);
}

Clock::time_point next_tick_after(Clock::time_point start, std::chrono::nanoseconds period,
                                  Clock::time_point now) {
  if (period <= std::chrono::nanoseconds::zero()) return now;
  if (now < start) return start;
  // The quotient is the number of whole periods elapsed; the + 1 makes the result strictly later
  // than now. With a 1 s period, 3.5 s after the start gives 3 + 1 = 4 s, and exactly 1 s gives 2
  // s.
  const auto periods = (now - start) / period + 1;
  return start + periods * period;
}

CommDiagSnapshot CommDiagState::snapshot() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

void CommDiagState::publish(CommDiagSnapshot snapshot) {
  std::unique_lock lock(snapshot_mutex_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<CommDiagState> comm_diag_state(const std::string& device_key) {
  static std::mutex mutex;
  // Never deleted, so the map outlasts static destruction. Entries are not erased either: a device
  // that reconnects gets its old state, whose snapshot stays until the new poll's first tick.
  static auto* states = new std::map<std::string, std::shared_ptr<CommDiagState>>();
  std::lock_guard lock(mutex);
  auto& state = (*states)[device_key];
  if (!state) state = std::make_shared<CommDiagState>();
  return state;
}

CommDiagSnapshot comm_diag_snapshot(const std::string& device_key) {
  return comm_diag_state(device_key)->snapshot();
}

CommDiagPollInputs comm_diag_inputs_for(const OvixDevice& device) {
  CommDiagPollInputs in;
  const std::shared_ptr<client::ClientManager>& connection = device.connection();
  in.device_name = connection->alias();
  in.device_key = device.serial_number();
  auto upgrade = device_upgrade_lock(device.serial_number());
  in.upgrade_in_progress = [upgrade] { return held_elsewhere(*upgrade); };
  // The tactile lock lives in the handle's shared parts: the poll keeps a copy of the
  // handle until it is stopped (the manager's release stops it).
  in.tactile_calibration_in_progress = [device] {
    TactileCalibrationSemaphore& lock = device.tactile_calibration_lock();
    if (!lock.try_acquire()) return true;
    // Must be released at once, or the check itself would keep the next calibration out.
    lock.release();
    return false;
  };
  in.read = [connection]() -> ReadResult { return connection->get<Diagnostics>(kCommDiagPath); };
  in.request_counters = [connection] { return connection->link_counters(); };
  // Captures a copy of the key, because `in` is moved away after this function returns.
  in.stream_sums = [key = in.device_key] {
    return StreamStatsRegistry::global().device_totals(key);
  };
  in.state = comm_diag_state(in.device_key);
  return in;
}

asio::awaitable<void> comm_diag_poll_task(CommDiagPollInputs in,
                                          base::channel::CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& name = in.device_name;
  OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag poll task started", name);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;  // the first tick comes at once
  std::uint16_t failed_reads = 0;
  std::optional<Diagnostics> last;
  std::optional<Clock::time_point> last_success;
  // The baseline for the first window: losses counted before the task started are not charged to
  // it.
  StreamCounters previous = in.stream_sums();

  for (;;) {
    timer.expires_at(next);
    // On the poll task's own strand (`BackgroundTask`).
    auto woke = co_await (cancel.async_wait() ||
                          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Cancellation is tested again because the timer can win the race while the token has already
    // fired.
    if (woke.index() == 0 || cancel.is_cancelled()) {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag poll cancelled (restart or disconnect)", name);
      co_return;
    }

    if (in.upgrade_in_progress && in.upgrade_in_progress()) {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag GET skipped ({} in progress)", name, "upgrade");
    } else if (in.tactile_calibration_in_progress && in.tactile_calibration_in_progress()) {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag GET skipped ({} in progress)", name,
                     "tactile calibration");
    } else {
      // The read blocks, so it runs as a job and the coroutine stays free to react to `cancel`.
      auto job = start_blocking_job<ReadResult>(in.read);
      auto outcome = co_await await_job(job, cancel);
      // The outcome has three layers: empty means cancelled while waiting, an error in the middle
      // layer means the job itself failed (the read threw), and the innermost is the read's own
      // result.
      if (!outcome) {
        OVIX_LOG_DEBUG(kDeviceTarget,
                       "[{}] comm-diag poll cancelled during GET (restart or disconnect)", name);
        co_return;
      }
      if (!*outcome) {
        count_failure(failed_reads);
        OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag GET join error: {}", name, outcome->error());
      } else if (!**outcome) {
        count_failure(failed_reads);
        OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag GET failed: {}", name,
                       (**outcome).error().message());
      } else {
        last = std::move(***outcome);
        last_success = Clock::now();
      }
    }

    // Reached on skipped and failed ticks too, so the loss window always spans one tick and `last`
    // keeps the older diagnostics.
    const StreamCounters current = in.stream_sums();
    CommDiagSnapshot snapshot;
    snapshot.window_loss_x100 = window_loss_x100(previous, current);
    previous = current;
    snapshot.request_counters = in.request_counters ? in.request_counters() : std::nullopt;
    snapshot.last_success = last_success;
    snapshot.stream_sums = current;
    snapshot.diagnostics_present = last.has_value();
    if (last) snapshot.diagnostics = *last;
    snapshot.failed_reads = failed_reads;
    in.state->publish(std::move(snapshot));

    // Computed after the read: if a read started at 1 s ends at 3.2 s, the next tick is at 4 s,
    // and those at 2 s and 3 s are dropped.
    next = next_tick_after(start, in.period, Clock::now());
  }
}

void start_comm_diag_poll(const OvixDevice& device) {
  const std::shared_ptr<client::ClientManager>& connection = device.connection();
  const std::string& name = connection->alias();
  auto entry = connection->find_resource_info(kCommDiagPath);
  if (!entry || (entry->access & client::kAccessGet) == 0) {
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] Device does not expose {}, skipping comm-diag poll", name,
                   kCommDiagPath);
  } else {
    auto state = comm_diag_state(device.serial_number());
    // A repeated start leaves a running task alone, so a device is not polled twice.
    if (state->task().running()) {
      OVIX_LOG_DEBUG(kDeviceTarget, "[{}] comm-diag poll task is still running, not restarting it",
                     name);
    } else {
      CommDiagPollInputs inputs = comm_diag_inputs_for(device);
      state->task().replace(BackgroundTask::spawn(
          device_task_runtime(*connection), name,
          [inputs = std::move(inputs)](base::channel::CancellationToken cancel) mutable {
            // The inputs move into the coroutine's own frame, so they do not depend on this lambda
            // staying alive.
            return comm_diag_poll_task(std::move(inputs), std::move(cancel));
          }));
    }
  }
  // Outside the branches on purpose: the device log starts whether or not the poll does.
  start_device_log(device);
}

void stop_comm_diag_poll(const std::string& device_key) {
  comm_diag_state(device_key)->task().take();
}

}  // namespace ovix::sdk
