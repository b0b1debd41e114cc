/*
 * Carries captured telemetry from an in-process channel to queue files on disk, and from there to
 * the analytics client. Two loops on separate threads do the work: the queue loop batches messages
 * into files, and the batch sender uploads those files and removes them. They exchange events only
 * through the queue directory, and a cancellation token lets the end of the first loop stop the
 * second. The worker body starts the sender first, then reports ready, then enters the queue loop.
 * A flush request is also the shutdown path, so a worker serves one flush and then ends.
 */
#include "sdk/telemetry/telemetry_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"

namespace ovix::sdk {
namespace {

constexpr std::size_t kPendingLimit = 250;
constexpr std::size_t kPendingKept = 50;

// A function-local static is initialised on first use, so callers running during static
// initialisation still find a valid flag.
std::atomic<bool>& engine_running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace

void write_sync_event(const TelemetryQueueHandle& queue, const TelemetryEvent& event) {
  auto written = write_queue_file(queue.dir, std::span<const TelemetryEvent>(&event, 1));
  if (!written)
    OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to write sync event to disk: {}",
                   written.error());
}

bool flush_pending_events(const std::filesystem::path& dir, std::vector<TelemetryEvent>& pending) {
  // Returns before touching the disk, so a tick with nothing pending creates no empty file.
  if (pending.empty()) return true;
  auto written = write_queue_file(dir, pending);
  if (written) {
    // Cleared only after a successful write; on failure the events keep their order for the next
    // attempt.
    pending.clear();
    return true;
  }
  OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to write events to disk: {}",
                 written.error());
  // Bounds memory while the disk keeps failing. The comparison is strict: 250 pending events all
  // stay, while 251 lose the oldest 201.
  if (pending.size() > kPendingLimit) {
    pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kPendingKept));
  }
  return false;
}

namespace {

class SteadyWorkerClock final : public WorkerClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  base::channel::RecvResult<TelemetryMessage> receive_until(TelemetryEventReceiver& events,
                                                            TimePoint deadline) override {
    const auto left = deadline - now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      auto got = events.try_recv();
      // An empty queue past the deadline must read as a timeout: the queue loop takes any other
      // error to mean the channel is closed, and ends.
      if (!got && got.error().code == base::channel::ChannelErrc::Empty) {
        return base::channel::RecvResult<TelemetryMessage>(
            tl::unexpected(base::channel::ChannelError{base::channel::ChannelErrc::TimedOut}));
      }
      return got;
    }
    return events.recv_for(left);
  }
  bool sleep_until(TimePoint deadline, const base::channel::CancellationToken& stop) override {
    const auto left = deadline - now();
    // A deadline already past skips the wait but still reports a cancellation, so the sender stops
    // even when it has no time left to sleep.
    if (left <= std::chrono::steady_clock::duration::zero()) return !stop.is_cancelled();
    return !stop.wait_for(left);
  }
};

// Appends the event `message` holds to `pending`, made into its record when it comes as
// captured; false for a flush request.
bool take_event(TelemetryMessage& message, std::vector<TelemetryEvent>& pending) {
  if (auto* event = std::get_if<TelemetryEvent>(&message)) {
    pending.push_back(std::move(*event));
    return true;
  }
  if (auto* captured = std::get_if<CapturedEvent>(&message)) {
    // The context is dereferenced unchecked, so a captured event must carry a non-null one.
    pending.push_back(make_event_record(*captured->context, captured->name,
                                        std::move(captured->properties), captured->at));
    return true;
  }
  // The message is left unmoved here, which lets the callers take the flush request out of it
  // afterwards.
  return false;
}

}  // namespace

const std::shared_ptr<WorkerClock>& steady_worker_clock() {
  // Allocated once and never freed, so the reference stays valid for detached threads still
  // running while the process's statics are destroyed.
  static const auto* clock =
      new std::shared_ptr<WorkerClock>(std::make_shared<SteadyWorkerClock>());
  return *clock;
}

void run_telemetry_queue_loop(WorkerClock& clock, TelemetryEventReceiver& events,
                              const std::filesystem::path& dir, bool trim_queue) {
  std::vector<TelemetryEvent> pending;
  pending.reserve(kTelemetryBatchSize);
  // Several callers may have queued a flush before the channel closes; their requests are
  // collected here and share the answer of the one final write.
  std::vector<TelemetryFlushRequest> requests;
  // An event joins the pending batch, written once full; false for a flush request (kept).
  auto take = [&](TelemetryMessage& message) {
    if (!take_event(message, pending)) {
      requests.push_back(std::get<TelemetryFlushRequest>(std::move(message)));
      return false;
    }
    // Checked after each event, so 120 events taken in one go give two files of 50 and leave 20
    // pending.
    if (pending.size() >= kTelemetryBatchSize) flush_pending_events(dir, pending);
    return true;
  };
  // A flush request ends the loop. New events are refused from here on (the capture then
  // writes them itself), so none is taken in and lost after the answer.
  auto finish = [&] {
    events.close();
    // Uses take_event and not take, so the leftovers join one last file whatever their number, and
    // the answer rests on a single write.
    for (auto left = events.try_recv(); left; left = events.try_recv()) {
      if (!take_event(*left, pending))
        requests.push_back(std::get<TelemetryFlushRequest>(std::move(*left)));
    }
    const bool written = flush_pending_events(dir, pending);
    for (auto& request : requests) request.done(written);
  };
  // Takes in what is queued now, in one go; false when a flush request was among it (the
  // events after it join the pending batch as the rest of the queue does).
  auto take_queued = [&] {
    auto queued = events.drain();
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (take(*it)) continue;
      // Steps past the request itself, then takes the rest without batch writes. With 120 events,
      // a request and one more event queued, the last file holds 20 + 1 = 21.
      for (++it; it != queued.end(); ++it) {
        if (!take_event(*it, pending))
          requests.push_back(std::get<TelemetryFlushRequest>(std::move(*it)));
      }
      return false;
    }
    return true;
  };
  // Later ticks advance in whole steps beyond the current time, so those missed during a slow
  // write are skipped, not made up: a tick due at 2 s handled at 7 s is followed by one at 8 s.
  auto next_tick = clock.now();  // the first tick comes at once
  bool first_tick = true;
  for (;;) {
    if (clock.now() >= next_tick) {
      // The loop sleeps through the events that do not fill the batch (below): those queued
      // meanwhile are taken in before the tick writes.
      if (!first_tick && !take_queued()) {
        finish();
        return;
      }
      first_tick = false;
      flush_pending_events(dir, pending);
      if (trim_queue) (void)enforce_queue_size_limit(dir);
      while (next_tick <= clock.now()) next_tick += kTelemetryTick;
    }
    // Woken by the event that fills the batch, by a flush request, or at the tick.
    events.wake_at(kTelemetryBatchSize - pending.size());
    auto received = clock.receive_until(events, next_tick);
    if (!received) {
      // Back to the top, where the tick now due does its writing.
      if (received.error().code == base::channel::ChannelErrc::TimedOut) continue;
      flush_pending_events(dir, pending);  // every sending end is gone
      return;
    }
    // The order matters: if the first message is a flush request, the drain is skipped and finish
    // empties the channel after closing it.
    if (!take(*received) || !take_queued()) {
      finish();
      return;
    }
  }
}

void run_telemetry_batch_sender(WorkerClock& clock, const std::filesystem::path& dir,
                                AnalyticsClient& client,
                                const base::channel::CancellationToken& stop) {
  auto trim = [&] {
    // A listing failure leaves nothing removed; the next pass tries again.
    (void)enforce_queue_size_limit(dir);
  };
  std::chrono::seconds retry = kSenderFirstRetry;
  // The first pass starts without a pause. A failed send sets this again, since it has already
  // waited out the retry delay.
  bool skip_pause = true;
  for (;;) {
    if (skip_pause) {
      skip_pause = false;
      if (stop.is_cancelled()) return;
    } else if (!clock.sleep_until(clock.now() + kSenderPause, stop)) {
      return;
    }
    trim();
    auto files = queue_list_files(dir);
    // The pause at the top still applies, so a directory that cannot be listed does not make the
    // loop spin; the retry delay is left as it was.
    if (!files) continue;
    if (files->empty()) {
      retry = kSenderFirstRetry;
      continue;
    }
    bool failed = false;
    for (const auto& path : *files) {
      if (stop.is_cancelled()) return;
      auto events = queue_read_file(path);
      if (!events) {
        OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to read queue file {}: {}",
                       path.string(), events.error());
        queue_remove_file(path);
        continue;
      }
      std::vector<AnalyticsEvent> batch;
      batch.reserve(events->size());
      for (const TelemetryEvent& e : *events) batch.push_back(to_analytics_event(e));
      auto sent = client.send_batch(batch);
      // Tested before the result, so even a batch accepted just as the stop arrives keeps its file
      // and may be sent again.
      if (stop.is_cancelled()) return;  // abandoned: the file stays for the next run
      if (sent) {
        queue_remove_file(path);
        continue;
      }
      OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to send batch: {}", sent.error());
      // Waits with the current delay before doubling it: 5, 10, 20 and so on to 320, then 640 is
      // cut to 600.
      if (!clock.sleep_until(clock.now() + retry, stop)) return;
      retry = std::min(retry * 2, kSenderLongestRetry);
      skip_pause = true;
      failed = true;
      // Leaves the newer files alone; the next pass lists the queue afresh and starts from the
      // oldest.
      break;
    }
    // Files sent earlier in a pass do not count here: one failure is enough to keep the longer
    // delay.
    if (!failed) retry = kSenderFirstRetry;
  }
}

TelemetryWorkerBody telemetry_worker_body(TelemetryUploadSettings upload,
                                          std::shared_ptr<WorkerClock> clock) {
  // The call moves the key and host out of the captured settings, so one body object is good for
  // one run with upload.
  return [upload = std::move(upload),
          clock = std::move(clock)](TelemetryWorkerStart start) mutable {
    base::channel::CancellationToken stop;
    std::shared_ptr<AnalyticsClient> client;
    if (!upload.api_key.empty()) {
      AnalyticsClientOptions options;
      options.api_key = std::move(upload.api_key);
      options.host = std::move(upload.host);
      options.cancelled = [stop] { return stop.is_cancelled(); };
      if (auto made = make_http_analytics_client(std::move(options))) {
        client = std::move(*made);
      } else {
        OVIX_LOG_WARN(kTelemetryQueueTarget,
                      "Telemetry: failed to build the analytics client, nothing is uploaded: {}",
                      made.error());
      }
    }
    const std::filesystem::path dir = start.queue->dir;
    if (client) {
      try {
        // The detached thread can outlive this body, so it holds its own copies of the path and
        // token and shares ownership of the clock and client.
        std::thread([clock, dir, client, stop] {
          base::name_this_thread("telemetry-send");
          run_telemetry_batch_sender(*clock, dir, *client, stop);
        }).detach();
      } catch (const std::system_error& e) {
        OVIX_LOG_WARN(kTelemetryQueueTarget, "Telemetry: failed to start the batch sender: {}",
                      e.what());
        // Dropping the client also turns on trimming in the queue loop below, so the directory
        // stays bounded without a sender.
        client.reset();
      }
    }
    // True even without upload, since events can still be queued on disk. Those sent before the
    // loop starts wait in the channel.
    start.report(true);
    run_telemetry_queue_loop(*clock, start.events, dir, /*trim_queue=*/!client);
    stop.cancel();
  };
}

SpawnedTelemetryWorker spawn_telemetry_worker(std::filesystem::path dir, TelemetryWorkerBody body,
                                              std::chrono::milliseconds ready_within) {
  auto [sender, receiver] =
      base::channel::make_queue<TelemetryMessage>(std::numeric_limits<std::size_t>::max());
  auto queue = std::make_shared<const TelemetryQueueHandle>(TelemetryQueueHandle{std::move(dir)});
  auto report = std::make_shared<std::promise<bool>>();
  // Lets only the first report through: setting a promise twice throws, and the closing
  // once(false) runs even after a body that reported true.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::future<bool> ready = report->get_future();
  SpawnedTelemetryWorker result{queue, std::nullopt};
  try {
    std::thread([body = std::move(body), report, reported, queue,
                 events = std::move(receiver)]() mutable {
      base::name_this_thread("telemetry-worker");
      auto once = [report, reported](bool ok) {
        if (!reported->exchange(true)) report->set_value(ok);
      };
      body(TelemetryWorkerStart{once, queue, std::move(events)});
      once(false);  // a body that ended without reporting
    }).detach();
  } catch (const std::system_error& e) {
    OVIX_LOG_WARN(kTelemetryQueueTarget, "Telemetry: failed to spawn worker thread: {}", e.what());
    return result;
  }
  // get() is reached only when the future is ready, so it cannot extend the wait. Otherwise the
  // local sender dies on return, and a loop that starts late finds its channel closed and ends.
  if (ready.wait_for(ready_within) == std::future_status::ready && ready.get()) {
    result.events = std::move(sender);
  }
  return result;
}

bool flush_telemetry_worker(const TelemetryEventSender& events, std::chrono::milliseconds timeout) {
  TelemetryEventSender sender = events;
  return base::channel::await_flush(timeout, [&sender](base::channel::FlushRequest request) {
    // The waking send matters because the loop sleeps through events that do not fill a batch; an
    // ordinary send could leave the request lying until the next tick.
    auto sent = sender.try_send_waking(TelemetryMessage(std::move(request)));
    if (sent) return base::channel::FlushOffer::Queued;
    return sent.error().code == base::channel::ChannelErrc::Full
               ? base::channel::FlushOffer::Full
               : base::channel::FlushOffer::Closed;
  });
}

void mark_telemetry_engine_running() { engine_running().store(true); }

// The environment is read on each call, so a later change of the variable shows, while the running
// flag is never set back here.
std::pair<bool, bool> telemetry_switches() {
  return {engine_running().load(), !env_flag_enabled("OVIX_DEVICE_TELEMETRY_DISABLE")};
}

}  // namespace ovix::sdk
