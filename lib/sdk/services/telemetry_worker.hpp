#pragma once

// The telemetry worker: a thread of its own, "telemetry-worker", that receives the captured
// events over a channel, keeps them pending and writes them to the on-disk queue in batches.
// Without a worker every event is written to the queue at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "sdk/telemetry/queue.hpp"

namespace ovix::sdk {

/// The queue directory, shared by the capture functions and the worker.
struct TelemetryQueueHandle {
  std::filesystem::path dir;
};

/// Asks the worker to write every pending event now; it answers true on `done` afterwards.
struct TelemetryFlushRequest {
  base::channel::OneshotSender<bool> done;
};

/// What the capture functions send to the worker: an event, or a flush request.
using TelemetryMessage = std::variant<TelemetryEvent, TelemetryFlushRequest>;
using TelemetryEventSender = base::channel::QueueSender<TelemetryMessage>;
using TelemetryEventReceiver = base::channel::QueueReceiver<TelemetryMessage>;

/// What the worker's receive loop is given. `report` must be called once: true when the loop
/// can run, false when it cannot (it then returns).
struct TelemetryWorkerStart {
  std::function<void(bool)> report;
  std::shared_ptr<const TelemetryQueueHandle> queue;
  TelemetryEventReceiver events;
};
using TelemetryWorkerBody = std::function<void(TelemetryWorkerStart)>;

/// The batching loop: pending events are flushed when `batch` are pending, after `interval`
/// without a flush, on a flush request (answered after the write) and when the channel
/// closes.
TelemetryWorkerBody batching_worker_body(std::size_t batch = 100,
                                         std::chrono::milliseconds interval = std::chrono::seconds(1));

struct SpawnedTelemetryWorker {
  std::shared_ptr<const TelemetryQueueHandle> queue;
  std::optional<TelemetryEventSender> events;  ///< none: write each event with write_sync_event
};

/// Starts the worker thread and waits at most `ready_within` (5 s) for its start report; only
/// a report of true in time gives a sender.
SpawnedTelemetryWorker spawn_telemetry_worker(
    std::filesystem::path dir, TelemetryWorkerBody body = batching_worker_body(),
    std::chrono::milliseconds ready_within = std::chrono::seconds(5));

/// Sends a flush request to the worker behind `events` and waits at most `timeout` for its
/// answer; whether it came in time (a worker that has ended never answers).
bool flush_telemetry_worker(const TelemetryEventSender& events,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Writes one event as a queue file of its own; a failure is logged and the event lost.
void write_sync_event(const TelemetryQueueHandle& queue, const TelemetryEvent& event);

/// Writes every pending event as one queue file and empties the list. On failure the events
/// stay for the next flush, cut to the newest 50 when more than 250 are pending.
void flush_pending_events(const std::filesystem::path& dir, std::vector<TelemetryEvent>& pending);

/// (engine running, device telemetry enabled): telemetry start-up has completed in this
/// process; `OVIX_DEVICE_TELEMETRY_DISABLE` is not on.
std::pair<bool, bool> telemetry_switches();
/// Marks telemetry start-up as completed (called by start-up).
void mark_telemetry_engine_running();

}  // namespace ovix::sdk
