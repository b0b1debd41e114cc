#pragma once

// The telemetry worker: a thread of its own, "telemetry-worker", that receives the captured
// events over a channel, keeps them pending and writes them to the on-disk queue in batches,
// beside the batch sender that uploads the queue files and deletes them once accepted.
// Without a worker every event is written to the queue at once and nothing is uploaded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/channel/flush_request.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "base/json/value.hpp"
#include "sdk/telemetry/batch_upload.hpp"
#include "sdk/telemetry/queue.hpp"

namespace ovix::sdk {

/// The queue directory, shared by the capture functions and the worker.
struct TelemetryQueueHandle {
  std::filesystem::path dir;
};

/// Asks the worker to write every pending event now: the log writers' flush barrier, answered
/// true once they are written, false when the worker could not write them.
using TelemetryFlushRequest = base::channel::FlushRequest;

/// What every event record of one telemetry context holds besides its name, properties and time.
struct TelemetryRecordContext {
  std::string distinct_id;
  std::string environment;
  std::string session_id;
};

/// The event record: the members of `properties` when it is an object (else none), with the
/// standard properties added (`add_standard_properties`), the distinct id, and `at` as RFC 3339
/// UTC text.
TelemetryEvent make_event_record(const TelemetryRecordContext& context, std::string_view name,
                                 base::json::Value properties,
                                 std::chrono::system_clock::time_point at);

/// An event as captured, made into its record by the worker when it takes it in: the capture
/// only takes the time and a copy of the properties, the rest is the worker thread's work.
struct CapturedEvent {
  std::shared_ptr<const TelemetryRecordContext> context;
  std::string name;
  base::json::Value properties;
  std::chrono::system_clock::time_point at;
};

/// What the capture functions send to the worker: an event (built, or as captured), or a flush
/// request.
using TelemetryMessage = std::variant<TelemetryEvent, TelemetryFlushRequest, CapturedEvent>;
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

/// Time as the worker's loops see it: the steady clock, or a test's own.
class WorkerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WorkerClock() = default;
  virtual TimePoint now() = 0;
  /// The next message of `events`, waiting at most until `deadline` (`kTimedOut` then).
  virtual base::channel::RecvResult<TelemetryMessage> receive_until(TelemetryEventReceiver& events,
                                                                    TimePoint deadline) = 0;
  /// Waits until `deadline`; false when `stop` is cancelled first (at once when it already is).
  virtual bool sleep_until(TimePoint deadline, const base::channel::CancellationToken& stop) = 0;
};

/// The steady clock (process-wide, never destroyed).
const std::shared_ptr<WorkerClock>& steady_worker_clock();

/// Events pending in the queue loop before they are written as one file, and its tick.
inline constexpr std::size_t kTelemetryBatchSize = 50;
inline constexpr std::chrono::seconds kTelemetryTick{2};

/// The queue loop: waits for the next message or the next tick (the first at once, then every
/// `kTelemetryTick`). An event is appended to the pending batch, which is written once it holds
/// `kTelemetryBatchSize`; a tick writes what is pending; a flush request closes the channel to
/// new events, writes what is pending (what was queued before the close included), answers and
/// ends; a closed channel writes what is pending and ends. With `trim_queue` (no upload: no
/// sender runs) each tick also trims the queue to its size bound; nothing is ever read.
void run_telemetry_queue_loop(WorkerClock& clock, TelemetryEventReceiver& events,
                              const std::filesystem::path& dir, bool trim_queue = false);

/// The sender's pause between passes, and its retry delays after failed ones.
inline constexpr std::chrono::seconds kSenderPause{2};
inline constexpr std::chrono::seconds kSenderFirstRetry{5};
inline constexpr std::chrono::seconds kSenderLongestRetry{600};

/// The batch sender, until `stop` is cancelled: passes
/// over the queue files, oldest first, each file one batch; a file that does not read is
/// deleted, a sent one too; a failed send ends the pass, waits the retry delay (5 s, doubled
/// after each failed pass up to 600 s) and starts the next pass at once; a pass without a
/// failure resets the delay, and the next one follows after `kSenderPause`.
void run_telemetry_batch_sender(WorkerClock& clock, const std::filesystem::path& dir,
                                AnalyticsClient& client,
                                const base::channel::CancellationToken& stop);

/// Where the worker uploads to; an empty key: upload off.
struct TelemetryUploadSettings {
  std::string api_key;  ///< never logged
  std::string host;
};

/// The worker's root: reports ready, starts the batch sender on a thread of its own (its
/// network waits never hold up the queue loop), runs the queue loop and, when it ends, stops
/// the sender without waiting for it (an upload in progress is abandoned, its file stays).
/// Without a key, or with one whose client cannot be built (no host, or a host that is neither
/// https nor loopback http: logged as a warning without the key), no sender runs and the queue
/// loop trims the queue at each tick.
TelemetryWorkerBody telemetry_worker_body(
    TelemetryUploadSettings upload = {},
    std::shared_ptr<WorkerClock> clock = steady_worker_clock());

struct SpawnedTelemetryWorker {
  std::shared_ptr<const TelemetryQueueHandle> queue;
  std::optional<TelemetryEventSender> events;  ///< none: write each event with write_sync_event
};

/// Starts the worker thread and waits at most `ready_within` (5 s) for its start report; only
/// a report of true in time gives a sender.
SpawnedTelemetryWorker spawn_telemetry_worker(
    std::filesystem::path dir, TelemetryWorkerBody body = telemetry_worker_body(),
    std::chrono::milliseconds ready_within = std::chrono::seconds(5));

/// Sends a flush request to the worker behind `events` (`await_flush`: a full queue is offered
/// it again until `timeout`) and waits at most `timeout` in all for its answer: true when the
/// worker answered that every event before it is written; false when it answered that they
/// are not, or did not answer in time (a worker that has ended never answers).
bool flush_telemetry_worker(const TelemetryEventSender& events,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Writes one event as a queue file of its own; a failure is logged and the event lost.
void write_sync_event(const TelemetryQueueHandle& queue, const TelemetryEvent& event);

/// Writes every pending event as one queue file and empties the list; true when nothing is
/// left pending. On failure the events stay for the next flush, cut to the newest 50 when more
/// than 250 are pending.
bool flush_pending_events(const std::filesystem::path& dir, std::vector<TelemetryEvent>& pending);

/// (engine running, device telemetry enabled): telemetry start-up has completed in this
/// process; `OVIX_DEVICE_TELEMETRY_DISABLE` is not on.
std::pair<bool, bool> telemetry_switches();
/// Marks telemetry start-up as completed (called by start-up).
void mark_telemetry_engine_running();

}  // namespace ovix::sdk
