/*
 * Collects telemetry events from a channel on a detached thread and writes them to the queue
 * directory in batches. The spawning call blocks until the worker body reports or the time is up,
 * and hands out the sender only for a timely true. Flush requests travel in the same channel as
 * events, so they are handled in the order sent. Once the channel closes, the batching loop writes
 * what is left and returns.
 */
#include "sdk/services/telemetry_worker.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log/log.hpp"

namespace ovix::sdk {
namespace {

constexpr std::size_t kPendingLimit = 250;
constexpr std::size_t kPendingKept = 50;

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

void flush_pending_events(const std::filesystem::path& dir, std::vector<TelemetryEvent>& pending) {
  if (pending.empty()) return;
  auto written = write_queue_file(dir, pending);
  if (written) {
    pending.clear();
    return;
  }
  OVIX_LOG_DEBUG(kTelemetryQueueTarget, "Telemetry: failed to write events to disk: {}",
                 written.error());
  // Cutting after a failed write bounds the memory used while the disk stays unwritable: 250
  // events are left alone, 251 shrink to the newest 50.
  if (pending.size() > kPendingLimit) {
    pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kPendingKept));
  }
}

TelemetryWorkerBody batching_worker_body(std::size_t batch, std::chrono::milliseconds interval) {
  return [batch, interval](TelemetryWorkerStart start) {
    start.report(true);
    std::vector<TelemetryEvent> pending;
    auto last_flush = std::chrono::steady_clock::now();
    for (;;) {
      // The bounded wait wakes the loop even when nothing arrives, so a few pending events are
      // still written in time.
      auto received = start.events.recv_for(interval);
      if (received) {
        if (auto* flush = std::get_if<TelemetryFlushRequest>(&*received)) {
          flush_pending_events(start.queue->dir, pending);
          last_flush = std::chrono::steady_clock::now();
          (void)flush->done.send(true);  // the asker may have stopped waiting
          continue;
        }
        pending.push_back(std::get<TelemetryEvent>(std::move(*received)));
      } else if (received.error().code == base::channel::ChannelErrc::kClosed) {
        flush_pending_events(start.queue->dir, pending);
        return;
      }
      // Reached after an event as well as after a timeout. A steady trickle of events keeps
      // recv_for from timing out, so the elapsed time has to be checked here too.
      if (pending.size() >= batch || std::chrono::steady_clock::now() - last_flush >= interval) {
        flush_pending_events(start.queue->dir, pending);
        last_flush = std::chrono::steady_clock::now();
      }
    }
  };
}

SpawnedTelemetryWorker spawn_telemetry_worker(std::filesystem::path dir, TelemetryWorkerBody body,
                                              std::chrono::milliseconds ready_within) {
  auto [sender, receiver] =
      base::channel::make_queue<TelemetryMessage>(std::numeric_limits<std::size_t>::max());
  auto queue = std::make_shared<const TelemetryQueueHandle>(TelemetryQueueHandle{std::move(dir)});
  // Shared ownership, because this function may give up and return while the worker thread still
  // has to set the promise.
  auto report = std::make_shared<std::promise<bool>>();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::future<bool> ready = report->get_future();
  SpawnedTelemetryWorker result{queue, std::nullopt};
  try {
    std::thread([body = std::move(body), report, reported, queue, events = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), "telemetry-worker");
      auto once = [report, reported](bool ok) {
        // A second set_value would throw std::future_error, so only the first report gets through;
        // this also makes the closing once(false) harmless after a normal start.
        if (!reported->exchange(true)) report->set_value(ok);
      };
      body(TelemetryWorkerStart{once, queue, std::move(events)});
      once(false);  // a body that ended without reporting
    }).detach();
  } catch (const std::system_error& e) {
    OVIX_LOG_WARN(kTelemetryQueueTarget, "Telemetry: failed to spawn worker thread: {}", e.what());
    return result;
  }
  // get() alone would block without limit, so the timed wait comes first. After a false or late
  // report the local sender dies on return, and a batching loop that starts late finds its channel
  // closed and ends.
  if (ready.wait_for(ready_within) == std::future_status::ready && ready.get()) {
    result.events = std::move(sender);
  }
  return result;
}

bool flush_telemetry_worker(const TelemetryEventSender& events,
                            std::chrono::milliseconds timeout) {
  auto [done, answer] = base::channel::make_oneshot<bool>();
  TelemetryEventSender sender = events;
  if (!sender.try_send(TelemetryFlushRequest{std::move(done)})) return false;
  // Only the arrival of an answer counts, not its value. The worker answers after trying the
  // write, so true does not prove that the write succeeded.
  return static_cast<bool>(answer.recv_for(timeout));
}

void mark_telemetry_engine_running() { engine_running().store(true); }

std::pair<bool, bool> telemetry_switches() {
  return {engine_running().load(), !env_flag_enabled("OVIX_DEVICE_TELEMETRY_DISABLE")};
}

}  // namespace ovix::sdk
