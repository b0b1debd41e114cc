#include "commands/record/teleop_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "app/interrupt.hpp"
#include "base/channel/queue.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "client/runtime.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/record/channel_health.hpp"
#include "commands/record/progress_schedule.hpp"
#include "commands/record/run_directory.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/subscription_hub/hub_task.hpp"

namespace ovix::cli::record {
namespace {

using namespace asio::experimental::awaitable_operators;
using docs::RecordingStatus;
using docs::StopReason;
using recording::RecorderError;
using recording::RecordingSummary;
using Clock = std::chrono::steady_clock;

class HandleRecording final : public TeleopRecording {
 public:
  explicit HandleRecording(recording::RecordingHandle handle) : handle_(std::move(handle)) {}
  base::channel::WatchReceiver<recording::RecordingStatus> status() const override {
    return handle_->status();
  }
  base::channel::WatchReceiver<recording::QualitySnapshot> quality() const override {
    return handle_->quality();
  }
  asio::awaitable<Result<RecordingSummary, RecorderError>> stop() override {
    recording::RecordingHandle handle = std::move(*handle_);
    handle_.reset();
    auto stopping = recording::stop_recording(std::move(handle));
    auto stopped = co_await std::move(stopping);
    co_return stopped;
  }

 private:
  std::optional<recording::RecordingHandle> handle_;
};

// The inputs of the start-up check and the run loop, in the loop's table order.
enum class Input : unsigned char {
  CtrlC,
  Termination,
  Status,
  Quality,
  Device,
  HealthTick,
  ProgressTick,
  Deadline
};
constexpr unsigned kLoopInputs = 7;

struct InputEvent {
  Input input;
  bool ended = false;                         // a watch or the device events ended
  std::error_code listener_error;             // Ctrl+C could not be listened for
  std::optional<client::DeviceEvent> device;  // Device
};

using EventSender = base::channel::QueueSender<InputEvent>;
using StopWatch = base::channel::WatchReceiver<bool>;

// Each producer waits for its input or the stop of the producers, whichever is first. They and
// every race of the run are on the `record` command's own strand (`spawn_producers` and
// `start_loop_inputs` spawn them on the run's executor).
asio::awaitable<void> produce_ctrl_c(CtrlCWait wait, EventSender tx, StopWatch stop) {
  auto won = co_await (wait() || stop.async_changed(asio::use_awaitable));
  if (won.index() != 0) co_return;
  InputEvent event{.input = Input::CtrlC};
  const auto& listened = std::get<0>(won);
  if (!listened) event.listener_error = listened.error();
  co_await tx.async_send(std::move(event), asio::use_awaitable);
}

asio::awaitable<void> produce_termination(std::function<asio::awaitable<void>()> wait,
                                          EventSender tx, StopWatch stop) {
  auto won = co_await (wait() || stop.async_changed(asio::use_awaitable));
  if (won.index() != 0) co_return;
  InputEvent event{.input = Input::Termination};
  co_await tx.async_send(std::move(event), asio::use_awaitable);
}

template <class T>
asio::awaitable<void> produce_watch(base::channel::WatchReceiver<T> watch, Input input,
                                    EventSender tx, StopWatch stop) {
  while (true) {
    auto won = co_await (watch.async_changed(asio::use_awaitable) ||
                         stop.async_changed(asio::use_awaitable));
    if (won.index() != 0) co_return;
    const bool ended = !std::get<0>(won);
    InputEvent event{.input = input, .ended = ended};
    auto sent = co_await tx.async_send(std::move(event), asio::use_awaitable);
    if (ended || !sent) co_return;
  }
}

asio::awaitable<void> produce_device_events(
    base::channel::BroadcastReceiver<client::DeviceEvent> events, EventSender tx, StopWatch stop) {
  while (true) {
    auto won = co_await (events.async_recv(asio::use_awaitable) ||
                         stop.async_changed(asio::use_awaitable));
    if (won.index() != 0) co_return;
    auto& received = std::get<0>(won);
    InputEvent event{.input = Input::Device};
    if (received) {
      event.device = std::move(*received);
    } else if (received.error().code == base::channel::ChannelErrc::Lagged) {
      continue;  // missed events are ignored
    } else {
      event.ended = true;
    }
    const bool ended = event.ended;
    auto sent = co_await tx.async_send(std::move(event), asio::use_awaitable);
    if (ended || !sent) co_return;
  }
}

// A tick every `interval` (the first after one interval); `once` stops after the first.
asio::awaitable<void> produce_ticks(Input input, std::chrono::nanoseconds interval, bool once,
                                    EventSender tx, StopWatch stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + interval;
  while (true) {
    timer.expires_at(next);
    std::error_code ec;
    auto won = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                         stop.async_changed(asio::use_awaitable));
    if (won.index() != 0) co_return;
    InputEvent event{.input = input};
    auto sent = co_await tx.async_send(std::move(event), asio::use_awaitable);
    if (once || !sent) co_return;
    next += interval;
    if (next < Clock::now()) next = Clock::now() + interval;
  }
}

std::vector<ChannelEntry> entries_of(const recording::QualitySnapshot& snapshot) {
  std::vector<ChannelEntry> out;
  out.reserve(snapshot.channels.size());
  for (const auto& channel : snapshot.channels) out.push_back({channel.name, channel.stalled});
  return out;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// How the stop went.
struct StopOutcome {
  bool forced = false;
  std::optional<Result<RecordingSummary, RecorderError>> result;
};

// What the manifest says of a finished run: its status and stop reason (`Forced` exactly when the
// recorder's stop was forced), and what the stop gave.
struct Finalised {
  RecordingStatus status = RecordingStatus::Failed;
  StopReason reason = StopReason::Aborted;
  OutcomeKind kind = OutcomeKind::Unfinished;
  std::optional<RecordingSummary> summary;
};

// The progress line's period on a terminal, and in a log (standard error not a terminal).
constexpr std::chrono::nanoseconds kProgressOnTerminal = std::chrono::milliseconds(200);
constexpr std::chrono::nanoseconds kProgressInLog = std::chrono::seconds(30);

// The required channels that the snapshot does not list yet.
std::vector<std::string> missing_channels(const recording::QualitySnapshot& snapshot,
                                          const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const auto& topic : required) {
    const bool listed = std::any_of(snapshot.channels.begin(), snapshot.channels.end(),
                                    [&](const auto& channel) { return channel.name == topic; });
    if (!listed) missing.push_back(topic);
  }
  return missing;
}

class Run {
 public:
  Run(TeleopOutput& output, TeleopRunSeams seams) : output_(output), seams_(std::move(seams)) {}

  using Ended = Result<unsigned, CommandFailure>;

  asio::awaitable<Ended> go();
  /// Stops the input producers and waits until each has ended, so that none is left pending
  /// on its executor once the run is over.
  asio::awaitable<void> end_producers();

 private:
  using Started = Result<std::unique_ptr<TeleopRecording>, recording::RecorderError>;
  /// The recorder's start (it opens every source, which can wait on a device that answers
  /// late), run on a thread of its own while Ctrl+C is listened for: none when Ctrl+C came
  /// first; the start then runs on by itself and what it started is dropped.
  asio::awaitable<std::optional<Started>> start_unless_ctrl_c(
      const recording::RecorderConfig& config, const std::filesystem::path& path);
  /// Ctrl+C while the recorder started: the run is finalised as stopped by the user during
  /// startup, with nothing recorded, and ends as interrupted.
  Result<unsigned, CommandFailure> stopped_while_starting(StatusSpinner& starting);
  /// The plan (its warnings printed) and the run's directory and id, before anything is
  /// recorded.
  Result<void, CommandFailure> plan_and_create_run();
  /// Starts the recorder into `recording_`: none once it runs; else the run's end. A start
  /// that fails is tried once more without the optional channels.
  asio::awaitable<std::optional<Ended>> start_recorder(StatusSpinner& starting);
  /// The second start, without the optional channels, after the first failed with `first`.
  asio::awaitable<std::optional<Ended>> start_without_optional(
      StatusSpinner& starting, const std::filesystem::path& recording_path,
      const std::string& first);
  /// A start that failed: the manifest says failed at start-up with `failures`, and the run
  /// ends with `message`.
  Ended start_failed(StatusSpinner& starting, std::vector<std::string> failures,
                     std::string message);
  /// The start-up check: none once every required channel is in the quality watch; else the
  /// run's end (Ctrl+C, the watch closed, the start-up limit passed).
  asio::awaitable<std::optional<Ended>> check_required_channels(StatusSpinner& starting);
  void spawn_producers(const asio::any_io_executor& executor);
  asio::awaitable<InputEvent> next_event(bool loop);
  asio::awaitable<Result<unsigned, CommandFailure>> startup_failed(
      std::optional<CommandFailure>& error, bool by_user);
  asio::awaitable<StopOutcome> stop_recorder(bool spinner);
  asio::awaitable<Result<unsigned, CommandFailure>> run_loop_and_finish();
  // The channel health, the clocks and the tick producers of the loop.
  void start_loop_inputs(const asio::any_io_executor& executor);
  // Handles the inputs until one stops the run.
  asio::awaitable<StopReason> run_loop();
  // The loop: an empty result while it goes on.
  std::optional<StopReason> handle(const InputEvent& event);
  // A recorder that did not stop cleanly, among the failures: true when a channel task failed
  // (the recording was finished all the same), false when it could not be finalized.
  bool note_stop_failure(const RecorderError& failure);
  // The failures the loop leaves: its error, the required channels that stopped, the optional
  // ones never seen (after a loop without error), an interruption.
  void note_loop_failures();
  // The manifest's outcome of a run that `reason` stopped (`partial`: it did not end as it
  // should), after the recorder's stop.
  Finalised finalised(const StopOutcome& stopped, StopReason reason, bool partial);
  // The report of the finished run, and its exit code (130 after a forced stop).
  Ended report_finished(const Finalised& end);
  void warn_forced_partial();

  TeleopOutput& output_;
  TeleopRunSeams seams_;
  TeleopPlan plan_;
  std::optional<RunContext> run_;
  std::unique_ptr<TeleopRecording> recording_;
  std::vector<std::string> failures_;
  std::vector<std::string> retry_notes_;

  // The inputs: one queue fed by the producers, which end when `stop_tx_` is dropped.
  std::optional<base::channel::QueueReceiver<InputEvent>> events_rx_;
  std::optional<EventSender> events_tx_;
  std::optional<base::channel::WatchSender<bool>> stop_tx_;
  StopWatch stop_rx_ = base::channel::make_watch(false).second;
  std::vector<InputEvent> pending_;
  std::minstd_rand random_{std::random_device{}()};

  std::optional<ChannelHealthTracker> health_;
  std::optional<CommandFailure> loop_error_;
  std::optional<base::channel::WatchReceiver<recording::QualitySnapshot>> quality_;
  std::optional<base::channel::WatchReceiver<recording::RecordingStatus>> status_;
  Clock::time_point loop_began_;
  std::chrono::nanoseconds progress_interval_{};
  // When the next progress line is due: a tick is measured against its due time, not against
  // the moment the last one was handled (which came a hair late).
  std::optional<DueSchedule> progress_due_;
};

asio::awaitable<std::optional<Run::Started>> Run::start_unless_ctrl_c(
    const recording::RecorderConfig& config, const std::filesystem::path& path) {
  std::function<Started()> start = [start = seams_.start, config, path] {
    return start(config, path);
  };
  auto job = sdk::start_blocking_job<Started>(std::move(start));
  auto received = job.async_recv(asio::use_awaitable);
  auto listener = seams_.ctrl_c();
  auto first = co_await (std::move(received) || std::move(listener));
  std::optional<base::channel::RecvResult<sdk::JobResult<Started>>> got;
  if (first.index() == 0) {
    got.emplace(std::move(std::get<0>(first)));
  } else if (std::get<1>(first)) {
    co_return std::nullopt;
  } else {
    // Ctrl+C cannot be heard: the start is simply waited for.
    auto again = job.async_recv(asio::use_awaitable);
    got.emplace(co_await std::move(again));
  }
  if (!*got) throw std::runtime_error("the recorder's start ended without a result");
  if (!**got) throw std::runtime_error((**got).error());
  co_return std::move(***got);
}

Result<unsigned, CommandFailure> Run::stopped_while_starting(StatusSpinner& starting) {
  stop_status_spinner(starting);
  failures_ = {"recording stopped during startup"};
  auto written = finalize_manifest(*run_, RecordingStatus::Failed, StopReason::User,
                                   OutcomeKind::Unfinished, std::nullopt, failures_);
  if (!written) {
    return fail(std::move(written.error())
                    .context(fmt::format("failed to update recording manifest {}",
                                         run_->manifest_path.string())));
  }
  // As a stop during the startup check ends: the failure, exit status 1.
  return fail(sdk_error_failure(joined(failures_, "; ")));
}

void Run::spawn_producers(const asio::any_io_executor& executor) {
  auto [stop_tx, stop_rx] = base::channel::make_watch(false);
  stop_tx_.emplace(std::move(stop_tx));
  stop_rx_ = std::move(stop_rx);
  auto [tx, rx] = base::channel::make_queue<InputEvent>(256);
  events_rx_.emplace(std::move(rx));
  events_tx_.emplace(std::move(tx));
  asio::co_spawn(executor, produce_ctrl_c(seams_.ctrl_c, *events_tx_, stop_rx_), asio::detached);
  asio::co_spawn(executor, produce_termination(seams_.termination, *events_tx_, stop_rx_),
                 asio::detached);
  asio::co_spawn(executor,
                 produce_watch(recording_->status(), Input::Status, *events_tx_, stop_rx_),
                 asio::detached);
  asio::co_spawn(executor,
                 produce_watch(recording_->quality(), Input::Quality, *events_tx_, stop_rx_),
                 asio::detached);
  asio::co_spawn(executor, produce_device_events(seams_.device_events(), *events_tx_, stop_rx_),
                 asio::detached);
}

asio::awaitable<void> Run::end_producers() {
  if (!events_rx_) co_return;
  stop_tx_->send(true);
  events_tx_.reset();
  // Every producer holds a sender: the queue closes once the last one has ended.
  while (true) {
    auto received = co_await events_rx_->async_recv(asio::use_awaitable);
    if (!received) break;
  }
}

// The next input: while several are waiting, the one first in table order from a random
// starting input (wrapping round). The start-up check takes only Ctrl+C, the end of the
// session, the quality watch and its deadline; the others wait for the loop.
asio::awaitable<InputEvent> Run::next_event(bool loop) {
  const auto wanted = [loop](Input input) {
    return loop ? input != Input::Deadline
                : input == Input::CtrlC || input == Input::Termination || input == Input::Quality ||
                      input == Input::Deadline;
  };
  while (true) {
    while (true) {
      auto ready = events_rx_->try_recv();
      if (!ready) break;
      pending_.push_back(std::move(*ready));
    }
    const unsigned start = static_cast<unsigned>(random_() % kLoopInputs);
    auto best = pending_.end();
    unsigned best_rank = 0;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!wanted(it->input)) continue;
      const unsigned index = static_cast<unsigned>(it->input);
      const unsigned rank =
          index >= kLoopInputs ? kLoopInputs : (index + kLoopInputs - start) % kLoopInputs;
      if (best == pending_.end() || rank < best_rank) {
        best = it;
        best_rank = rank;
      }
    }
    if (best != pending_.end()) {
      InputEvent event = std::move(*best);
      pending_.erase(best);
      co_return event;
    }
    auto received = co_await events_rx_->async_recv(asio::use_awaitable);
    if (received) pending_.push_back(std::move(*received));
  }
}

asio::awaitable<StopOutcome> Run::stop_recorder(bool spinner) {
  // Finalizing the file may take longer than a stop's bound: the run ends when it is done, or
  // at a second Ctrl+C.
  const StopWindDown finalizing_the_file;
  std::optional<StatusSpinner> finalizing;
  if (spinner) {
    finalizing.emplace(start_status_spinner(
        output_.mode() != OutputMode::Human,
        "Finalizing MCAP · Ctrl+C again to force quit (leaves a partial recording)"));
  }
  // The stop runs as a task of its own, so that a forced exit leaves it running, untouched.
  auto [tx, rx] = base::channel::make_queue<Result<RecordingSummary, RecorderError>>(1);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<TeleopRecording> recording(std::move(recording_));
  asio::co_spawn(
      executor,
      [](std::shared_ptr<TeleopRecording> recording,
         base::channel::QueueSender<Result<RecordingSummary, RecorderError>> tx)
          -> asio::awaitable<void> {
        auto stopped = co_await recording->stop();
        tx.try_send(std::move(stopped));
      }(recording, std::move(tx)),
      asio::detached);
  // The loop's listeners stay until the stop is over: no moment without a Ctrl+C listener.
  auto second = seams_.second_ctrl_c;
  StopOutcome outcome;
  auto won = co_await (rx.async_recv(asio::use_awaitable) || second());
  if (finalizing) stop_status_spinner(*finalizing);
  if (won.index() == 0) {
    auto& received = std::get<0>(won);
    if (received) {
      outcome.result = std::move(*received);
    } else {
      outcome.result =
          Result<RecordingSummary, RecorderError>(fail(RecorderError::not_recording()));
    }
    co_return outcome;
  }
  if (!std::get<1>(won)) {
    // The second listener could not be installed: the stop is awaited to its end.
    auto received = co_await rx.async_recv(asio::use_awaitable);
    outcome.result =
        received ? std::move(*received)
                 : Result<RecordingSummary, RecorderError>(fail(RecorderError::not_recording()));
    co_return outcome;
  }
  outcome.forced = true;
  request_leave_quickly();
  co_return outcome;
}

asio::awaitable<Result<unsigned, CommandFailure>> Run::startup_failed(
    std::optional<CommandFailure>& error, bool by_user) {
  if (error) failures_.push_back(error->text());
  if (by_user) failures_ = {"recording stopped during startup"};
  StopOutcome stopped = co_await stop_recorder(false);
  RecordingStatus status = RecordingStatus::Failed;
  StopReason reason = by_user ? StopReason::User : StopReason::StartupFailed;
  OutcomeKind kind = OutcomeKind::Unfinished;
  std::optional<RecordingSummary> summary;
  if (stopped.forced) {
    failures_.push_back("forced exit before the MCAP was finalized");
    kind = OutcomeKind::Unfinished;
    if (by_user) {
      status = RecordingStatus::Partial;
      reason = StopReason::Forced;
    }
  } else if (stopped.result && *stopped.result) {
    kind = OutcomeKind::Summary;
    summary = **stopped.result;
    if (by_user) status = RecordingStatus::Partial;
  } else if (stopped.result) {
    if (note_stop_failure(stopped.result->error())) {
      kind = OutcomeKind::Finished;
      if (by_user) {
        status = RecordingStatus::Partial;
        reason = StopReason::ChannelFailed;
      }
    } else if (by_user) {
      reason = StopReason::FinalizeFailed;
    }
  }
  if (!by_user) {
    // The manifest says failed / startup_failed, whatever the stop gave.
    auto written = finalize_manifest(*run_, RecordingStatus::Failed, StopReason::StartupFailed,
                                     kind, summary, failures_);
    if (!written) {
      co_return fail(std::move(written.error())
                         .context(fmt::format(
                             "failed to update recording manifest {} after startup failure: {}",
                             run_->manifest_path.string(), error->text())));
    }
    if (stopped.forced) {
      output_.warning(error->text());
      co_return 130u;
    }
    co_return fail(std::move(*error));
  }
  auto written = finalize_manifest(*run_, status, reason, kind, summary, failures_);
  if (!written) {
    co_return fail(std::move(written.error())
                       .context(fmt::format("failed to update recording manifest {}",
                                            run_->manifest_path.string())));
  }
  if (stopped.forced) {
    warn_forced_partial();
    co_return 130u;
  }
  co_return fail(sdk_error_failure(joined(failures_, "; ")));
}

void Run::warn_forced_partial() {
  output_.warning(
      fmt::format("forced exit before the MCAP was finalized; the recording at {} is partial",
                  run_->recording_file_path().string()));
}

bool Run::note_stop_failure(const RecorderError& failure) {
  if (failure.kind() == RecorderError::Kind::ChannelRecorder) {
    failures_.push_back(
        fmt::format("a channel task failed while recording: {}", failure.message()));
    return true;
  }
  failures_.push_back(fmt::format("failed to finalize recording: {}", failure.message()));
  return false;
}

std::optional<StopReason> Run::handle(const InputEvent& event) {
  const auto now = Clock::now();
  const auto render = [this](Result<void, std::string> rendered) {
    if (!rendered) loop_error_ = CommandFailure(std::move(rendered.error()));
    return rendered.has_value();
  };
  switch (event.input) {
    case Input::CtrlC:
    case Input::Termination:
      if (event.listener_error) {
        loop_error_ =
            CommandFailure(event.listener_error.message()).context("failed to listen for Ctrl+C");
        return StopReason::Aborted;
      }
      if (!render(output_.channel_events(health_->flush()))) return StopReason::Aborted;
      return StopReason::User;
    case Input::Status: {
      if (event.ended) return StopReason::ChannelFailed;
      const recording::RecordingStatus status = status_->borrow_and_update();
      if (status.write_failure) {
        failures_.push_back(*status.write_failure);
        return StopReason::ChannelFailed;
      }
      return std::nullopt;
    }
    case Input::Quality: {
      if (event.ended) return StopReason::ChannelFailed;
      auto events = health_->update(entries_of(quality_->borrow_and_update()), now);
      if (!render(output_.channel_events(events))) return StopReason::Aborted;
      return std::nullopt;
    }
    case Input::Device: {
      if (!event.ended) {
        const auto& device = *event.device;
        if (device.kind != client::DeviceEvent::Kind::Disconnected) return std::nullopt;
        if (device.serial_number != seams_.glove_sn && device.serial_number != seams_.hand_sn)
          return std::nullopt;
      }
      health_->forget_unreported();
      std::optional<std::string> sn;
      if (!event.ended) sn = event.device->serial_number;
      if (!render(output_.teleop_ended(sn))) return StopReason::Aborted;
      return StopReason::TeleopEnded;
    }
    case Input::HealthTick: {
      // The reader of the progress lines has gone: the run ends now as the failed write of its
      // next progress line would end it, up to 30 s later.
      if (const auto stream = output_.progress_stream();
          stream && output_.terminal().reader_gone(*stream)) {
        loop_error_ = CommandFailure(TeleopOutput::write_failure_text(*stream));
        return StopReason::Aborted;
      }
      auto events = health_->tick(now);
      if (!render(output_.channel_events(events))) return StopReason::Aborted;
      auto required = health_->required_among(events);
      if (required.empty()) return std::nullopt;
      output_.clear_progress_line();
      output_.warning(
          fmt::format("required channel {} is no longer producing data; stopping recording",
                      joined(required, ", ")));
      return StopReason::ChannelFailed;
    }
    case Input::ProgressTick:
      if (!progress_due_->take(now)) return std::nullopt;
      if (!render(output_.progress(std::chrono::duration<double>(now - loop_began_).count(),
                                   size_on_disk(run_->recording_file_path()).value_or(0)))) {
        return StopReason::Aborted;
      }
      return std::nullopt;
    case Input::Deadline:
      return std::nullopt;
  }
  return std::nullopt;
}

void Run::start_loop_inputs(const asio::any_io_executor& executor) {
  health_.emplace(plan_.required_topics());
  loop_began_ = Clock::now();
  health_->update(entries_of(quality_->borrow()), loop_began_);
  progress_interval_ = seams_.progress_interval.value_or(
      output_.terminal().interactive ? kProgressOnTerminal : kProgressInLog);
  progress_due_.emplace(loop_began_, progress_interval_);
  asio::co_spawn(
      executor,
      produce_ticks(Input::HealthTick, seams_.health_interval, false, *events_tx_, stop_rx_),
      asio::detached);
  asio::co_spawn(
      executor,
      produce_ticks(Input::ProgressTick, progress_interval_, false, *events_tx_, stop_rx_),
      asio::detached);
}

asio::awaitable<StopReason> Run::run_loop() {
  while (true) {
    InputEvent event = co_await next_event(true);
    if (auto stop = handle(event)) co_return *stop;
  }
}

void Run::note_loop_failures() {
  if (loop_error_) failures_.push_back(fmt::format("recording aborted: {}", loop_error_->text()));
  for (const auto& channel : health_->required_stopped()) {
    failures_.push_back(fmt::format("required channel {} stopped producing data", channel));
  }
  if (!loop_error_) {
    for (const auto& topic : plan_.optional_topics()) {
      if (!health_->listed(topic))
        failures_.push_back(fmt::format("optional channel {} never produced data", topic));
    }
  }
  if (health_->interrupted())
    failures_.push_back("one or more channels were interrupted while teleoperation was running");
}

Finalised Run::finalised(const StopOutcome& stopped, StopReason reason, bool partial) {
  Finalised end{.reason = reason};
  if (stopped.forced) {
    failures_.push_back("forced exit before the MCAP was finalized");
    end.status = RecordingStatus::Partial;
    end.reason = StopReason::Forced;
  } else if (!*stopped.result) {
    if (note_stop_failure(stopped.result->error())) {
      end.status = RecordingStatus::Partial;
      end.reason = StopReason::ChannelFailed;
      end.kind = OutcomeKind::Finished;
    } else {
      end.status = RecordingStatus::Failed;
      end.reason = StopReason::FinalizeFailed;
    }
  } else {
    end.summary = **stopped.result;
    end.kind = OutcomeKind::Summary;
    if (end.summary->stats.message_count == 0) {
      failures_.push_back("no frames were recorded");
      end.status = RecordingStatus::Partial;
    } else {
      end.status = partial ? RecordingStatus::Partial : RecordingStatus::Completed;
    }
  }
  return end;
}

Run::Ended Run::report_finished(const Finalised& end) {
  const std::string recording_path = run_->recording_file_path().string();
  RecordingReport report;
  report.status = std::string(core::enum_name(end.status));
  report.duration_s = end.summary
                          ? end.summary->duration_s
                          : std::chrono::duration<double>(Clock::now() - loop_began_).count();
  report.size_bytes = end.summary ? end.summary->stats.size_bytes
                                  : size_on_disk(run_->recording_file_path()).value_or(0);
  report.output_path = recording_path;
  report.warnings = failures_;
  auto rendered = output_.report(report);
  if (end.reason == StopReason::Forced) return 130u;
  if (loop_error_) {
    return fail(
        std::move(*loop_error_)
            .context(fmt::format("recording stopped early and was finalized as {}; data kept at {}",
                                 report.status, recording_path)));
  }
  if (!rendered) return fail(CommandFailure(std::move(rendered.error())));
  return end.status == RecordingStatus::Completed ? 0u : 1u;
}

asio::awaitable<Result<unsigned, CommandFailure>> Run::run_loop_and_finish() {
  const auto executor = co_await asio::this_coro::executor;
  start_loop_inputs(executor);
  StopReason reason = StopReason::Aborted;
  if (!loop_error_) {
    auto looped = run_loop();
    reason = co_await std::move(looped);
  }
  if (loop_error_) reason = StopReason::Aborted;

  // Finalisation.
  if (!loop_error_) health_->update_silently(entries_of(quality_->borrow()), Clock::now());
  output_.clear_progress_line();
  StopOutcome stopped = co_await stop_recorder(true);
  if (stopped.forced) warn_forced_partial();
  note_loop_failures();
  const bool partial = (reason != StopReason::User && reason != StopReason::TeleopEnded) ||
                       health_->interrupted() || !failures_.empty();
  const Finalised end = finalised(stopped, reason, partial);
  auto written = finalize_manifest(*run_, end.status, end.reason, end.kind, end.summary, failures_);
  if (!written) {
    co_return fail(std::move(written.error())
                       .context(fmt::format("the recording data was kept at {}",
                                            run_->recording_file_path().string())));
  }
  co_return report_finished(end);
}

Result<void, CommandFailure> Run::plan_and_create_run() {
  // The plan comes with its optional channels; its warnings are printed in every mode.
  auto planned = seams_.plan(false);
  if (!planned) return fail(std::move(planned.error()));
  plan_ = std::move(*planned);
  for (const auto& warning : plan_.warnings) output_.warning(warning);
  failures_ = plan_.warnings;
  auto created = new_recording_run(plan_.preset, seams_.devices, plan_.channels, seams_.user_name);
  if (!created) return fail(std::move(created.error()));
  run_.emplace(std::move(*created));
  output_.set_run_id(run_->manifest.run_id);
  return {};
}

Run::Ended Run::start_failed(StatusSpinner& starting, std::vector<std::string> failures,
                             std::string message) {
  stop_status_spinner(starting);
  (void)finalize_manifest(*run_, RecordingStatus::Failed, StopReason::StartupFailed,
                          OutcomeKind::Unfinished, std::nullopt, std::move(failures));
  return fail(sdk_error_failure(std::move(message)));
}

asio::awaitable<std::optional<Run::Ended>> Run::start_recorder(StatusSpinner& starting) {
  const std::filesystem::path recording_path = run_->recording_file_path();
  auto first_start = co_await start_unless_ctrl_c(plan_.config, recording_path);
  if (!first_start) co_return stopped_while_starting(starting);
  Started started = std::move(*first_start);
  if (started) {
    recording_ = std::move(*started);
    co_return std::nullopt;
  }
  const std::string first = started.error().message();
  if (plan_.optional_topics().empty()) {
    const std::string text = fmt::format("failed to start recording: {}", first);
    co_return start_failed(starting, {text}, text);
  }
  auto second = start_without_optional(starting, recording_path, first);
  std::optional<Ended> ended = co_await std::move(second);
  co_return ended;
}

asio::awaitable<std::optional<Run::Ended>> Run::start_without_optional(
    StatusSpinner& starting, const std::filesystem::path& recording_path,
    const std::string& first) {
  const std::string topics = joined(plan_.optional_topics(), ", ");
  retry_notes_.push_back(fmt::format("failed to start recording with {}: {}", topics, first));
  auto replanned = seams_.plan(true);
  std::string second;
  if (replanned) {
    run_->manifest.channels = replanned->channels;
    auto second_start = co_await start_unless_ctrl_c(replanned->config, recording_path);
    if (!second_start) co_return stopped_while_starting(starting);
    Started started = std::move(*second_start);
    if (started) {
      std::vector<std::string> warnings = replanned->warnings;
      warnings.push_back(fmt::format("{} could not be recorded: {}", topics, first));
      plan_ = std::move(*replanned);
      plan_.warnings = warnings;
      failures_ = warnings;
      retry_notes_.push_back(
          fmt::format("{} is unavailable; the recording will be partial", topics));
      recording_ = std::move(*started);
      co_return std::nullopt;
    }
    second = started.error().message();
  } else {
    second = replanned.error().text();
  }
  co_return start_failed(starting,
                         {fmt::format("failed to start recording with {}: {}", topics, first),
                          fmt::format("failed to start recording without {}: {}", topics, second)},
                         fmt::format("failed to start recording: {}", second));
}

asio::awaitable<std::optional<Run::Ended>> Run::check_required_channels(StatusSpinner& starting) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 produce_ticks(Input::Deadline, seams_.startup_limit, true, *events_tx_, stop_rx_),
                 asio::detached);
  const std::vector<std::string> required = plan_.required_topics();
  const auto silent = [&] { return missing_channels(quality_->borrow(), required); };
  while (!silent().empty()) {
    InputEvent event = co_await next_event(false);
    std::optional<CommandFailure> error;
    if (event.input == Input::Quality && event.ended) {
      error = sdk_error_failure("recording channels closed during startup");
    } else if (event.input == Input::Deadline) {
      error = sdk_error_failure(fmt::format(
          "teleoperation is not publishing all required channels: {}", joined(silent(), ", ")));
    } else if ((event.input == Input::CtrlC || event.input == Input::Termination) &&
               event.listener_error) {
      error = CommandFailure(event.listener_error.message()).context("failed to listen for Ctrl+C");
    } else if (event.input != Input::CtrlC && event.input != Input::Termination) {
      continue;
    }
    stop_status_spinner(starting);
    const bool by_user = !error;
    auto ended = co_await startup_failed(error, by_user);
    co_return ended;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<unsigned, CommandFailure>> Run::go() {
  const auto executor = co_await asio::this_coro::executor;
  if (auto created = plan_and_create_run(); !created) co_return fail(std::move(created.error()));
  StatusSpinner starting =
      start_status_spinner(output_.mode() != OutputMode::Human, "Starting MCAP recording");
  auto start = start_recorder(starting);
  std::optional<Ended> not_started = co_await std::move(start);
  if (not_started) co_return std::move(*not_started);
  quality_.emplace(recording_->quality());
  status_.emplace(recording_->status());
  spawn_producers(executor);
  auto check = check_required_channels(starting);
  std::optional<Ended> not_publishing = co_await std::move(check);
  if (not_publishing) co_return std::move(*not_publishing);

  // The run is marked as recording and reported started; a failure of either still goes
  // through the loop's finish, which closes the recording.
  if (auto marked = mark_recording(*run_); !marked) loop_error_ = std::move(marked.error());
  stop_status_spinner_with_message(starting, "Recording started");
  for (const auto& note : retry_notes_) output_.warning(note);
  if (!loop_error_) {
    if (auto rendered = output_.started(); !rendered)
      loop_error_ = CommandFailure(std::move(rendered.error()));
  }
  auto finished = co_await run_loop_and_finish();
  co_return finished;
}

}  // namespace

std::unique_ptr<TeleopRecording> teleop_recording_of(recording::RecordingHandle handle) {
  return std::make_unique<HandleRecording>(std::move(handle));
}

void TeleopRunSeams::fill_defaults() {
  if (!ctrl_c) ctrl_c = [] { return ctrl_c_listener(); };
  if (!second_ctrl_c) second_ctrl_c = [] { return second_ctrl_c_listener(); };
  if (!termination) termination = [] { return termination_listener_or_never(); };
}

asio::awaitable<Result<unsigned, CommandFailure>> run_record_teleop(TeleopOutput& output,
                                                                    TeleopRunSeams seams) {
  seams.fill_defaults();
  Run run(output, std::move(seams));
  auto result = co_await run.go();
  co_await run.end_producers();
  // `ovix --jsonl record teleop | consumer` whose consumer ended: the error document has no
  // reader either.
  if (!result) output.failure_without_reader(result.error().text());
  co_return result;
}

}  // namespace ovix::cli::record

// The command's glue: scan, choice, attach, run, release.
namespace ovix::cli::record {
namespace {

docs::ManifestDevice manifest_device(const sdk::OvixDevice& device) {
  docs::ManifestDevice out;
  out.sn = device.serial_number();
  out.device_type = std::string(device_kind_name(static_cast<std::uint16_t>(device.device_type())));
  if (auto version = connected_firmware_version(device); version && !version->empty())
    out.firmware_version = version;
  if (out.sn.size() > 3) {
    if (out.sn[3] == 'J') out.handedness = "left";
    if (out.sn[3] == 'K') out.handedness = "right";
  }
  return out;
}

}  // namespace

asio::awaitable<CommandResult> dispatch_record_teleop(cli::RunContext& context,
                                                      std::optional<std::string> glove_sn,
                                                      std::optional<std::string> hand_sn) {
  const DeviceSelection selection = selection_of(context);
  const OutputMode mode = context.mode;
  const bool opt_out = mode != OutputMode::Human;
  StatusSpinner finding = start_status_spinner(opt_out, "Finding the active teleoperation pair");
  auto found = scan_unless_interrupted(selection);
  if (!found) {
    stop_status_spinner(finding);
    CommandResult failed = fail(CommandFailure(std::move(found.error())));
    co_return failed;
  }
  stop_status_spinner_with_message(finding, "Devices found");
  auto glove =
      select_teleop_device(mode, *found, "ovix_glove", glove_sn, "--glove", "Select a Glove");
  if (!glove) {
    CommandResult failed = fail(std::move(glove.error()));
    co_return failed;
  }
  auto hand =
      select_teleop_device(mode, *found, "ovix_hand_2", hand_sn, "--hand", "Select a Zede 2");
  if (!hand) {
    CommandResult failed = fail(std::move(hand.error()));
    co_return failed;
  }

  sdk::SdkManager& manager = selection.sdk();
  StatusSpinner attaching =
      start_status_spinner(opt_out, "Attaching to Zede 2 and Glove (read-only)");
  auto hand_session = attach_teleop_endpoint(manager, hand->serial_number, "teleop_record_hand", 2);
  if (!hand_session) {
    stop_status_spinner(attaching);
    CommandResult failed = fail(std::move(hand_session.error()));
    co_return failed;
  }
  auto glove_session =
      attach_teleop_endpoint(manager, glove->serial_number, "teleop_record_glove", 1);
  if (!glove_session) {
    stop_status_spinner(attaching);
    close_device_session(*hand_session);
    CommandResult failed = fail(std::move(glove_session.error()));
    co_return failed;
  }
  stop_status_spinner_with_message(attaching, "Attached to Zede 2 and Glove (read-only)");

  const sdk::OvixDevice glove_device = glove_session->device;
  const sdk::OvixDevice hand_device = hand_session->device;
  TeleopRunSeams seams;
  seams.plan = [glove_device, hand_device, &manager](bool refuse_optional) {
    return plan_teleop({glove_device.serial_number(), glove_device.topic_list()},
                       {hand_device.serial_number(), hand_device.topic_list()},
                       manager.global_topic_list(), refuse_optional);
  };
  seams.devices = {manifest_device(glove_device), manifest_device(hand_device)};
  if (auto user = sdk::current_sdk_user()) seams.user_name = user->display_name;
  seams.glove_sn = glove_device.serial_number();
  seams.hand_sn = hand_device.serial_number();
  recording::DeviceMap devices{{glove_device.serial_number(), glove_device},
                               {hand_device.serial_number(), hand_device}};
  const asio::any_io_executor command = co_await asio::this_coro::executor;
  seams.start = [devices, &manager, command](const recording::RecorderConfig& config,
                                             const std::filesystem::path& path)
      -> Result<std::unique_ptr<TeleopRecording>, recording::RecorderError> {
    recording::RecorderSeams recorder;
    recorder.manager = &manager;
    recorder.encoder_executor = command;
    // The channel recorders run on the hub's runtime, where the subscriptions' messages are
    // forwarded: each takes its message on the thread that sent it, where on the command's
    // workers every message cost a wake-up of one of them (a third thread in each message's
    // path). The encoder runs on the command's workers: it takes the frames of each
    // `recording::kEncoderGather` in one pass, and its chunk close (a second's messages
    // compressed and written, milliseconds) holds no delivery there. The timelines' reads run on
    // threads of their own.
    auto started = recording::start_recording(sdk::hub_runtime().executor(), path, config, devices,
                                              std::move(recorder));
    if (!started) return fail(std::move(started.error()));
    return teleop_recording_of(std::move(*started));
  };
  seams.device_events = [&manager] { return manager.subscribe_device_events(); };

  TeleopOutput output(mode, std::string(), TeleopTerminal::of_process(mode));
  auto ran = co_await run_record_teleop(output, std::move(seams));
  close_device_session(*glove_session);
  close_device_session(*hand_session);
  if (!ran) {
    CommandResult failed = fail(std::move(ran.error()));
    co_return failed;
  }
  if (*ran == 130) context.outcome->record_error_code(CliErrorCode::Interrupted);
  CommandResult result = *ran;
  co_return result;
}

}  // namespace ovix::cli::record
