#pragma once

// A running recording: `start_recording` opens the file, registers a schema and a channel per
// topic (each control-mode timeline right after its joint-state channel), opens every source,
// writes `recording_info` and starts the channel recorders, the timelines and the encoder;
// `stop_recording` ends them and returns the summary. A handle dropped while its recording
// runs stops it in the background. Log targets `ovix_recording::recorder` and
// `ovix_recording::handle`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/watch.hpp"
#include "base/result.hpp"
#include "recording/encoder.hpp"
#include "recording/recorder_config.hpp"
#include "recording/sources/recording_source.hpp"
#include "recording/ticker.hpp"

namespace ovix::sdk {
class OvixDevice;
class SdkManager;
class Telemetry;
}  // namespace ovix::sdk

namespace ovix::recording {

/// The devices of a recording by serial number.
using DeviceMap = std::map<std::string, sdk::OvixDevice>;

/// What a recording is run with besides its configuration; the defaults are the system's.
struct RecorderSeams {
  /// The encoder's clock.
  std::shared_ptr<RecorderClock> clock = system_recorder_clock();
  /// Makes the encoder's 100 ms ticker and each timeline's 200 ms ticker.
  std::function<std::unique_ptr<Ticker>(const asio::any_io_executor&, std::chrono::nanoseconds)>
      ticker = steady_ticker;
  /// The manager of global channels; the process's when null.
  sdk::SdkManager* manager = nullptr;
  /// Where the stop event goes; the process's when null.
  sdk::Telemetry* telemetry = nullptr;
  /// Opens a channel's source instead of the schema-id opens (a test's scripted sources); the
  /// device checks come first either way.
  std::function<Result<RecordingSourcePtr, RecorderError>(const ChannelConfig&)> open_source;
  /// Where the encoder runs; on the recording's strand, with the other tasks, when none.
  /// Threads that deliver none of the recorded messages keep its chunk close off theirs: while
  /// frames keep coming the encoder sleeps between passes, so it wakes once a pass, not once a
  /// frame.
  std::optional<asio::any_io_executor> encoder_executor;
  /// Runs the encoder over its state (a test's encoder that answers a Stop differently).
  std::function<asio::awaitable<void>(EncoderState)> encoder = run_encoder;
};

/// How one task of the recording ended: its result, or the text of what it threw.
struct TaskEnd {
  std::optional<std::string> panic;
  Result<void, RecorderError> result;
};

class RecordingHandle {
 public:
  RecordingHandle(RecordingHandle&&) noexcept;
  RecordingHandle& operator=(RecordingHandle&&) = delete;
  /// A handle whose recording was not stopped starts the stop on the recording's executor,
  /// detached; a failure is logged ("Recording drop cleanup failed: {}"). Never blocks.
  ~RecordingHandle();

  base::channel::WatchReceiver<RecordingStatus> status() const;
  base::channel::WatchReceiver<QualitySnapshot> quality() const;
  /// A receiver of the alerts fired from now on.
  base::channel::BroadcastReceiver<RecordingAlert> subscribe_alerts() const;
  /// Sends Pause or Resume to the encoder (waiting for room); false when it has ended.
  asio::awaitable<bool> send(EncoderCommand::Kind kind);

  struct Parts;
  explicit RecordingHandle(std::unique_ptr<Parts> parts);

 private:
  friend asio::awaitable<Result<RecordingSummary, RecorderError>> stop_recording(
      RecordingHandle handle);
  std::unique_ptr<Parts> parts_;
};

/// Starts a recording of `config` into `path`, its tasks on `executor`. Fails with
/// `InvalidConfig` ("no channels configured", a device channel without its device), with
/// `DuplicateChannel` (a control-mode topic that a channel already has), or with the writer's
/// or a source's error; a start that fails after the file was opened leaves it finished.
Result<RecordingHandle, RecorderError> start_recording(const asio::any_io_executor& executor,
                                                       const std::filesystem::path& path,
                                                       const RecorderConfig& config,
                                                       const DeviceMap& devices,
                                                       RecorderSeams seams = {});
/// The same over a writer the caller opened (a test's memory output).
Result<RecordingHandle, RecorderError> start_recording_with(const asio::any_io_executor& executor,
                                                            EncoderWriter writer,
                                                            const RecorderConfig& config,
                                                            const DeviceMap& devices,
                                                            RecorderSeams seams = {});

/// Stops the recording: the tasks first (their first failure, in list order, is the result),
/// then the encoder, which writes what is waiting and finishes the file. Records the usage
/// event "data.recording_stop" after a successful stop.
asio::awaitable<Result<RecordingSummary, RecorderError>> stop_recording(RecordingHandle handle);

/// The usage event "data.recording_stop" ({"duration_ms": n}); nothing when telemetry is off or
/// `serial` names a device reported elsewhere.
void report_recording_stop(std::uint64_t duration_ms, std::optional<std::string_view> serial,
                           sdk::Telemetry& telemetry);

/// The `recording_info` metadata: `start_time`, `channel_count`, `compression`, `devices` and,
/// with timelines, `control_mode_contexts` (joint-state topic to timeline topic, compact JSON)
/// and `control_mode_timeline_version` "1".
mcap::TextMap recording_info(std::uint64_t start_time_s, std::size_t channel_count,
                             Compression compression, const DeviceMap& devices,
                             const std::map<std::string, std::string>& control_mode_contexts);

}  // namespace ovix::recording
