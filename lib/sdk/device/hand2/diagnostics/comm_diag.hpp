#pragma once

// The hand's communication diagnostics poll: once a second a background task of the device
// handle reads "comm_diag/hand" (unless a firmware upgrade or a tactile calibration holds the
// device) and after every tick replaces the device's `CommDiagSnapshot` whole: the last
// diagnostics read, the failed reads, the connection's request counters, the stream
// statistics of the device's topics and the share of messages lost during the tick. The
// joint-diagnostics topic of the hand copies the snapshot; the task itself publishes nothing.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/error.hpp"
#include "core/schema/types/comm_diagnostics.hpp"
#include "sdk/runtime/background_task.hpp"
#include "sdk/stream_stats.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk {

class OvixDevice;

inline constexpr std::string_view kCommDiagPath = "comm_diag/hand";
inline constexpr std::chrono::seconds kCommDiagPeriod{1};

/// Requests sent, retries, time-outs of the device protocol connection's message layer.
using RequestCounters = std::array<std::uint64_t, 3>;

/// The share of messages lost between two stream-statistics sums, in hundredths of a percent
/// (10000 is 100 %): the growth of the lost count over the growth of lost plus received,
/// integer division; a count that went back grew by 0; 0 when neither grew.
std::uint16_t window_loss_x100(const StreamCounters& previous, const StreamCounters& current);

/// The first tick at or after `now` on the grid `start + k * period` (k >= 1) that lies after
/// `now`: a late tick is not caught up, later ticks stay on whole periods from the start.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point start,
                                                      std::chrono::nanoseconds period,
                                                      std::chrono::steady_clock::time_point now);

/// What the poll writes after every tick.
struct CommDiagSnapshot {
  /// Only for a device reached over the device protocol.
  std::optional<RequestCounters> request_counters;
  /// When the last read succeeded.
  std::optional<std::chrono::steady_clock::time_point> last_success;
  /// The device's stream statistics, summed over its topics.
  StreamCounters stream_sums;
  /// True once a read has succeeded since the task started.
  bool diagnostics_present = false;
  /// Meaningful only with `diagnostics_present`.
  core::HandCommunicationDiagnostics diagnostics;
  /// Failed reads since the task started (stops at 65535).
  std::uint16_t failed_reads = 0;
  /// Loss during the last tick, hundredths of a percent.
  std::uint16_t window_loss_x100 = 0;
};

/// One per device name: the snapshot behind a reader-writer lock (zeroed until the first
/// tick) and the slot of the device's poll task. The task is the snapshot's only writer.
class CommDiagState {
 public:
  /// A copy, taken under the read lock.
  CommDiagSnapshot snapshot() const;
  /// Replaces the snapshot whole under the write lock.
  void publish(CommDiagSnapshot snapshot);

  /// The record of the device's poll task.
  TaskSlot& task() { return task_; }

 private:
  mutable std::shared_mutex snapshot_mutex_;
  CommDiagSnapshot snapshot_;
  TaskSlot task_;
};

/// The process-wide state of a device, created on first use. Devices are keyed by their
/// serial number, as the subscription hub and the stream statistics key them.
std::shared_ptr<CommDiagState> comm_diag_state(const std::string& device_key);

/// Everything the poll task works with, moved into it when it starts. The device-facing
/// parts are callables so that the task can be driven without a device.
struct CommDiagPollInputs {
  /// The client's name of the device, in square brackets at the head of every log line.
  std::string device_name;
  /// The key of the device's stream statistics (its serial number).
  std::string device_key;
  /// Try-acquire and release at once: true when the firmware upgrade holds the device.
  std::function<bool()> upgrade_in_progress;
  /// The same for the tactile calibration.
  std::function<bool()> tactile_calibration_in_progress;
  /// The synchronous read of "comm_diag/hand"; run on a thread of its own.
  std::function<Result<core::HandCommunicationDiagnostics, client::ClientError>()> read;
  /// The connection's request counters (none for other backends than the device protocol).
  std::function<std::optional<RequestCounters>()> request_counters;
  /// The stream statistics of `device_key` summed over its topics.
  std::function<StreamCounters()> stream_sums;
  std::shared_ptr<CommDiagState> state;
  std::chrono::nanoseconds period = kCommDiagPeriod;
};

/// The inputs for a connected device: its connection's read and counters, its tactile lock,
/// the process's upgrade lock of the device, the global stream statistics.
CommDiagPollInputs comm_diag_inputs_for(const OvixDevice& device);

/// The poll task. Ends only when `cancel` fires (log lines at debug, target `ovix_sdk::device`).
asio::awaitable<void> comm_diag_poll_task(CommDiagPollInputs inputs,
                                          base::channel::CancellationToken cancel);

/// The device set-up's start of the poll: with "comm_diag/hand" readable, starts the task on
/// the device's connection runtime unless the one recorded for the device still runs;
/// without it, the debug line "Device does not expose ..." and no task. Then starts the
/// device log (see device_log_loader.hpp), as the device set-up does.
void start_comm_diag_poll(const OvixDevice& device);

/// Stops the poll of the device with this serial number (cancel, then at most two seconds'
/// wait). The manager's release clean-up.
void stop_comm_diag_poll(const std::string& device_key);

/// A copy of the device's last snapshot (a zeroed one before the first tick).
CommDiagSnapshot comm_diag_snapshot(const std::string& device_key);

}  // namespace ovix::sdk
