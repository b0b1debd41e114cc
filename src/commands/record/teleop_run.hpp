#pragma once

// The recording run of `record teleop`: the run directory, the recorder's start (again
// without optional channels when it fails), the start-up check, the run loop over its seven
// inputs, and the finalisation with its report and exit status. The run's inputs sit behind
// `TeleopRunSeams`, so that tests drive the loop with scripted ones.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/watch.hpp"
#include "base/result.hpp"
#include "client/manager/registry.hpp"
#include "commands/common/run_context.hpp"
#include "commands/record/teleop_output.hpp"
#include "commands/record/teleop_plan.hpp"
#include "recording/encoder.hpp"
#include "recording/recorder.hpp"

namespace ovix::cli::record {

/// A started recording as the run uses it.
class TeleopRecording {
 public:
  virtual ~TeleopRecording() = default;
  virtual base::channel::WatchReceiver<recording::RecordingStatus> status() const = 0;
  virtual base::channel::WatchReceiver<recording::QualitySnapshot> quality() const = 0;
  /// The stop sequence; called at most once.
  virtual asio::awaitable<Result<recording::RecordingSummary, recording::RecorderError>> stop() = 0;
};

/// A recording library handle as a `TeleopRecording`.
std::unique_ptr<TeleopRecording> teleop_recording_of(recording::RecordingHandle handle);

using CtrlCWait = std::function<asio::awaitable<Result<void, std::error_code>>()>;

struct TeleopRunSeams {
  /// The plan, with or without the optional channels.
  std::function<Result<TeleopPlan, CommandFailure>(bool refuse_optional)> plan;
  /// Glove first, then hand.
  std::vector<core::documents::ManifestDevice> devices;
  std::optional<std::string> user_name;
  std::string glove_sn;
  std::string hand_sn;
  /// Starts the recording of a configuration into a file.
  std::function<Result<std::unique_ptr<TeleopRecording>, recording::RecorderError>(
      const recording::RecorderConfig&, const std::filesystem::path&)>
      start;
  /// The SDK manager's device events.
  std::function<base::channel::BroadcastReceiver<client::DeviceEvent>()> device_events;
  /// The first Ctrl+C (sets the interrupted flag), the second (the force quit while stopping),
  /// and the end of the session (SIGTERM or SIGHUP).
  CtrlCWait ctrl_c;
  CtrlCWait second_ctrl_c;
  std::function<asio::awaitable<void>()> termination;
  std::chrono::nanoseconds startup_limit = std::chrono::seconds(8);
  std::chrono::nanoseconds health_interval = std::chrono::seconds(1);
  /// 200 ms on an interactive terminal, else 30 s, unless set.
  std::optional<std::chrono::nanoseconds> progress_interval;

  /// The process's listeners in place of empty ones.
  void fill_defaults();
};

/// Runs the recording; the exit status 0 (completed), 1 (another status) or 130 (a forced
/// stop), or the run's failure (also on standard error when standard output has lost its
/// reader, `TeleopOutput::failure_without_reader`).
asio::awaitable<Result<unsigned, CommandFailure>> run_record_teleop(TeleopOutput& output,
                                                                    TeleopRunSeams seams);

/// `record teleop [--glove SN] [--hand SN]`: scan, choose and attach the pair read-only, run
/// the recording, release both devices (glove first).
asio::awaitable<CommandResult> dispatch_record_teleop(cli::RunContext& context,
                                                      std::optional<std::string> glove,
                                                      std::optional<std::string> hand);

}  // namespace ovix::cli::record
