/*
 * Carries a calibration run from the producing threads to one writer thread, through one queue of
 * frames and transforms and another of commands. The run begins as a pending preparation that the
 * caller polls; a successful poll moves the queue senders and the thread into a handle. Arrival
 * times and transforms are also kept on the producer side, so that a step can be cut out by time
 * once its frames have been chosen. Destroying whichever object owns the thread blocks until the
 * thread ends.
 */
#include "sdk/calibration/recording/capture.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "sdk/calibration/recording/ik_calibration.hpp"

namespace ovix::sdk {

// Holds the caller's channel ends until they are taken or abandoned. `taken` is set once an
// outcome has been returned, good or bad; from then on try_take and abandon do nothing. The
// channel ends are optional so that abandon can drop them while the thread still runs.
struct PendingCalibrationRecording::Parts {
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::channel::QueueSender<RecordingItem>> frames;
  std::optional<base::channel::QueueSender<RecordingCommand>> commands;
  std::shared_ptr<ArrivalIndex> arrivals = std::make_shared<ArrivalIndex>();
  std::optional<base::channel::OneshotReceiver<HandoffResult>> handoff;
  std::optional<base::channel::OneshotReceiver<bool>> ready;
  std::thread thread;
  bool taken = false;
};

PendingCalibrationRecording::PendingCalibrationRecording(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)) {}
PendingCalibrationRecording::PendingCalibrationRecording(PendingCalibrationRecording&&) noexcept =
    default;

PendingCalibrationRecording::~PendingCalibrationRecording() {
  if (!parts_) return;
  // The join waits for the thread to end, so the abandon signal goes out first. After a successful
  // take the thread belongs to the handle and nothing is left to join.
  if (!parts_->taken) abandon();
  if (parts_->thread.joinable()) parts_->thread.join();
}

PendingCalibrationRecording PendingCalibrationRecording::start(CalibrationRecordingConfig config) {
  auto parts = std::make_unique<Parts>();
  auto [frame_tx, frame_rx] =
      base::channel::make_queue<RecordingItem>(kRecordingFrameQueueCapacity);
  auto [command_tx, command_rx] =
      base::channel::make_queue<RecordingCommand>(kRecordingCommandQueueCapacity);
  auto [handoff_tx, handoff_rx] = base::channel::make_oneshot<HandoffResult>();
  auto [ready_tx, ready_rx] = base::channel::make_oneshot<bool>();
  parts->frames.emplace(std::move(frame_tx));
  parts->commands.emplace(std::move(command_tx));
  parts->handoff.emplace(std::move(handoff_rx));
  parts->ready.emplace(std::move(ready_rx));
  // `abandoned` and `arrivals` are shared with the thread rather than moved: this side goes on
  // setting the flag and recording arrivals while the thread holds its own reference.
  RecordingWriterInputs inputs{std::move(config),     parts->abandoned, std::move(frame_rx),
                               std::move(command_rx), parts->arrivals,  std::move(handoff_tx),
                               std::move(ready_tx)};
  parts->thread = std::thread([inputs = std::move(inputs)]() mutable {
    base::name_this_thread("ovix-calibration-prepare");
    run_calibration_recording(std::move(inputs));
  });
  return PendingCalibrationRecording(std::move(parts));
}

// Signals and returns without joining; the wait is left to the destructor. `taken` stays false,
// but with `handoff` gone later try_take calls return none.
void PendingCalibrationRecording::abandon() {
  if (!parts_ || parts_->taken) return;
  parts_->abandoned->store(true, std::memory_order_release);
  parts_->handoff.reset();
  parts_->ready.reset();
  parts_->frames.reset();
  parts_->commands.reset();
}

std::optional<Result<CalibrationRecordingHandle, PreparationFailure>>
PendingCalibrationRecording::try_take() {
  if (!parts_ || parts_->taken || !parts_->handoff) return std::nullopt;
  auto result = parts_->handoff->try_recv();
  if (!result) {
    // Empty means the thread is still preparing, so the caller polls again. Any other error is
    // final and becomes a preparation failure.
    if (result.error().code == base::channel::ChannelErrc::Empty) return std::nullopt;
    parts_->taken = true;
    if (parts_->thread.joinable()) parts_->thread.join();
    return Result<CalibrationRecordingHandle, PreparationFailure>(
        fail(PreparationFailure{"calibration recording writer ended without a handoff", false}));
  }
  parts_->taken = true;
  // Two results are nested: the outer one is the channel's, the inner one the preparation's own
  // outcome. A failed preparation yields no handle to own the thread, so it is joined here.
  if (!*result) {
    if (parts_->thread.joinable()) parts_->thread.join();
    return Result<CalibrationRecordingHandle, PreparationFailure>(fail(std::move(result->error())));
  }
  // The thread sends its readiness right after the handoff; the receiver stays until then.
  (void)parts_->ready->recv_for(std::chrono::seconds(5));
  RecordingHandoff& handoff = **result;
  CalibrationRecordingHandle handle;
  handle.frames_ = std::move(parts_->frames);
  handle.commands_ = std::move(parts_->commands);
  handle.manifest_ = std::move(handoff.manifest);
  handle.health_ = std::move(handoff.health);
  handle.arrivals_ = parts_->arrivals;
  // A mutex cannot be moved, so the buffer and its lock live on the heap to keep the handle
  // movable.
  handle.tf_buffer_ = std::make_shared<std::pair<std::mutex, TfBuffer>>();
  handle.tf_ = std::move(handoff.tf);
  handle.tf_static_ = std::move(handoff.tf_static);
  handle.run_dir_ = std::move(handoff.run_dir);
  handle.run_id_ = std::move(handoff.run_id);
  // Leaves the pending object without a joinable thread, so its destructor does not wait for the
  // whole recording.
  handle.thread_ = std::move(parts_->thread);
  return Result<CalibrationRecordingHandle, PreparationFailure>(std::move(handle));
}

CalibrationRecordingHandle::CalibrationRecordingHandle(CalibrationRecordingHandle&&) noexcept =
    default;

CalibrationRecordingHandle::~CalibrationRecordingHandle() {
  if (!thread_.joinable()) return;
  // Abort can only be sent while the sender exists. Both senders are then released before the
  // join, because a writer waiting on a queue that is still open could keep the join from
  // returning.
  if (!finished_ && commands_) (void)commands_->try_send(RecordingCommand(AbortCommand{}));
  frames_.reset();
  commands_.reset();
  thread_.join();
}

// Marks the run incomplete on every loss but notes each cause once, since `exchange` returns the
// old flag: 500 items lost to a full queue give one warning, and a writer that then disappears
// adds a second.
void CalibrationRecordingHandle::lost_item(base::channel::ChannelErrc why) {
  health_->incomplete.store(true, std::memory_order_release);
  if (why == base::channel::ChannelErrc::Full) {
    if (!health_->queue_full_reported.exchange(true)) {
      health_->note("calibration recording frame queue is full; full.mcap is incomplete");
    }
  } else if (!health_->writer_unavailable_reported.exchange(true)) {
    health_->note("calibration recording writer is unavailable; full.mcap is incomplete");
  }
}

void CalibrationRecordingHandle::submit_emf_frame(const core::EmfPoseArray& frame) {
  const std::uint64_t now = recording_now_ns();
  // The index and the queued item share one timestamp, so step windows and recorded frames agree.
  // Recording the arrival before the send lets queue_step place even a frame that the queue
  // refused.
  arrivals_->record(frame, now);
  auto sent = frames_->try_send(RecordingItem(EmfFrameItem{frame, now}));
  if (!sent) lost_item(sent.error().code);
}

// Buffers before queueing, so a transform refused by a full queue can still reach its step's file.
// The JSON is built outside the lock to hold it briefly, and the buffer gets a copy because the
// message itself moves into the queue.
bool CalibrationRecordingHandle::record_tf(TfKind kind, const core::FrameTransforms& message) {
  const std::uint64_t now = recording_now_ns();
  TfMessage m{now, json_bytes_of(message), message};
  {
    std::lock_guard lock(tf_buffer_->first);
    TfBuffer& buffer = tf_buffer_->second;
    (kind == TfKind::Tf ? buffer.tf : buffer.tf_static).push_back(m);
  }
  auto sent = frames_->try_send(RecordingItem(TfItem{kind, std::move(m)}));
  if (sent) return true;
  lost_item(sent.error().code);
  return sent.error().code == base::channel::ChannelErrc::Full;
}

// The coroutine works through `this`, so the handle must be neither moved nor destroyed before it
// ends. Each pass builds a new cancel wait and a new receive, since an awaitable can be awaited
// only once.
asio::awaitable<void> CalibrationRecordingHandle::forward_tf(
    TfKind kind, std::unique_ptr<TfSource> source, base::channel::CancellationToken cancel,
    std::shared_ptr<std::atomic<std::uint64_t>> count) {
  using namespace asio::experimental::awaitable_operators;
  if (!source) co_return;
  while (!cancel.is_cancelled()) {
    auto cancelled = cancel.async_wait(asio::use_awaitable);
    auto next = source->recv();
    // On the action's strand, where its forwards are spawned (see `ExecuteBuilder::run`).
    auto race = std::move(cancelled) || std::move(next);
    auto raced = co_await std::move(race);
    // Index 0 is the cancel side, which ends quietly; a failed receive marks the run incomplete
    // instead.
    if (raced.index() == 0) co_return;
    Result<core::FrameTransforms, SdkError>& message = std::get<1>(raced);
    if (!message) {
      health_->note_incomplete(
          fmt::format("/{} capture stopped: {}", tf_topic(kind), message.error().message()));
      co_return;
    }
    // Counted before queueing, so a message that the queue then refuses is included.
    if (count) count->fetch_add(1);
    if (!record_tf(kind, *message)) co_return;
  }
}

void CalibrationRecordingHandle::queue_step(std::uint64_t index, std::string_view pose_name,
                                            std::vector<core::EmfPoseArray> frames,
                                            std::uint32_t attempts,
                                            std::uint64_t discarded_frames) {
  WriteStepCommand step;
  step.pose_name = std::string(pose_name);
  step.file = step_file_path(index, pose_name);
  step.index = index;
  step.attempts = attempts;
  step.discarded_frames = discarded_frames;
  // These values stand for an empty window. Arrivals 100, 140 and 120 give 100 to 140; if no frame
  // has a known arrival, start stays above end and the window becomes the present instant.
  std::uint64_t start = UINT64_MAX;
  std::uint64_t end = 0;
  for (const core::EmfPoseArray& frame : frames) {
    if (auto t = arrivals_->arrival(frame)) {
      start = std::min(start, *t);
      end = std::max(end, *t);
    }
  }
  if (start > end) start = end = recording_now_ns();
  {
    std::lock_guard lock(tf_buffer_->first);
    TfBuffer& buffer = tf_buffer_->second;
    const auto fold = [&](const TfMessage& m) {
      for (const core::FrameTransform& t : m.value.transforms) {
        buffer.baseline[{t.parent_frame_id, t.child_frame_id}] = {t, m.time_ns};
      }
    };
    // With a window of 100 to 140 and messages at 90, 120 and 150, the step gets 120, the loop
    // below drops 90 and 120, and 150 waits for a later step. Popping from the front relies on
    // messages being appended in time order.
    for (const TfMessage& m : buffer.tf) {
      if (m.time_ns >= start && m.time_ns <= end) step.tf.push_back(m);
    }
    while (!buffer.tf.empty() && buffer.tf.front().time_ns <= end) buffer.tf.pop_front();
    // Static transforms stay valid until replaced, so those up to the start are folded, the newest
    // per edge winning, and written as one snapshot. Messages at 80 and 100 go into the snapshot
    // for a window of 100 to 140, while one at 130 is kept as its own message.
    while (!buffer.tf_static.empty() && buffer.tf_static.front().time_ns <= start) {
      fold(buffer.tf_static.front());
      buffer.tf_static.pop_front();
    }
    if (!buffer.baseline.empty()) {
      TfMessage snapshot;
      for (const auto& [edge, entry] : buffer.baseline) {
        snapshot.value.transforms.push_back(entry.first);
        snapshot.time_ns = std::max(snapshot.time_ns, entry.second);
      }
      snapshot.json = json_bytes_of(snapshot.value);
      step.tf_static.push_back(std::move(snapshot));
    }
    for (const TfMessage& m : buffer.tf_static) {
      if (m.time_ns > start && m.time_ns <= end) step.tf_static.push_back(m);
    }
    // Folding the window's own messages must wait until the snapshot is built; otherwise the step
    // would begin with transforms that only arrived during it.
    while (!buffer.tf_static.empty() && buffer.tf_static.front().time_ns <= end) {
      fold(buffer.tf_static.front());
      buffer.tf_static.pop_front();
    }
  }
  const std::size_t effective = frames.size();
  step.frames = std::move(frames);
  // Built before `step` is moved into the command, and used only if the send fails. On success
  // this method leaves the manifest alone.
  StepManifest entry{index,
                     std::string(pose_name),
                     rfc3339_of_ns(start),
                     rfc3339_of_ns(end),
                     step.file,
                     attempts,
                     discarded_frames,
                     effective,
                     false};
  auto sent = commands_->try_send(RecordingCommand(std::move(step)));
  if (sent) return;
  const bool full = sent.error().code == base::channel::ChannelErrc::Full;
  health_->note(fmt::format("failed to queue calibration step {}: {}", pose_name,
                            full ? "calibration recording control queue is full"
                                 : "calibration recording writer is unavailable"));
  std::lock_guard lock(manifest_->mutex);
  upsert_step(manifest_->manifest, std::move(entry));
}

Result<base::channel::OneshotReceiver<FinishReply>, std::string>
CalibrationRecordingHandle::send_finish(std::string_view status,
                                        std::optional<CalibrationOutputManifest> output) {
  auto [reply_tx, reply_rx] = base::channel::make_oneshot<FinishReply>();
  FinishCommand command{
      std::string(status), std::move(output),
      std::make_shared<base::channel::OneshotSender<FinishReply>>(std::move(reply_tx))};
  if (!commands_) return fail(std::string("calibration writer is unavailable during finalize"));
  // Tells the destructor not to send Abort after an accepted Finish. A failed send clears it
  // again, so the run is still aborted on destruction.
  finished_ = true;
  if (auto sent = commands_->try_send(RecordingCommand(std::move(command))); !sent) {
    finished_ = false;
    return fail(std::string(sent.error().code == base::channel::ChannelErrc::Full
                                ? "calibration recording control queue is full during finalize"
                                : "calibration writer is unavailable during finalize"));
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(reply_rx);
}

FinishReply CalibrationRecordingHandle::finish(std::string_view status,
                                               std::optional<CalibrationOutputManifest> output,
                                               std::chrono::milliseconds timeout) {
  auto reply_rx = send_finish(status, std::move(output));
  if (!reply_rx) return fail(std::move(reply_rx.error()));
  // After a timeout `finished_` stays true: the destructor sends no Abort and waits for the writer
  // to end.
  auto reply = reply_rx->recv_for(timeout);
  if (!reply) {
    if (reply.error().code == base::channel::ChannelErrc::TimedOut) {
      return fail(
          fmt::format("calibration recording worker timed out after {} ms", timeout.count()));
    }
    return fail(std::string("calibration recording worker stopped before replying"));
  }
  return std::move(*reply);
}

// Moves the source out, so a second call for the same kind returns null, on which forward_tf ends
// at once.
std::unique_ptr<TfSource> CalibrationRecordingHandle::take_tf_source(TfKind kind) {
  return std::move(kind == TfKind::Tf ? tf_ : tf_static_);
}

}  // namespace ovix::sdk
