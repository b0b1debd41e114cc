#pragma once

// The calibration recording's writer thread: it prepares the run (directory, manifest,
// full.mcap), then writes the EMF frames and transform messages it is fed into full.mcap, one
// file per step on request, and the manifest, until it is told to finish or abort.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "base/result.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "sdk/calibration/recording/run.hpp"
#include "sdk/error.hpp"
#include "sdk/runtime/warning_list.hpp"
#include "sdk/storage/calibration_manifest.hpp"

namespace ovix::sdk {

inline constexpr std::size_t kRecordingFrameQueueCapacity = 4096;
inline constexpr std::size_t kRecordingCommandQueueCapacity = 64;

/// The run's warnings and loss flags, shared by the writer thread and the producers.
class RecordingHealth {
 public:
  /// Adds `text` unless it is listed already.
  void note(const std::string& text);
  /// Marks full.mcap incomplete, then notes.
  void note_incomplete(const std::string& text);
  std::vector<std::string> warnings_snapshot() const;

  std::atomic<bool> queue_full_reported{false};
  std::atomic<bool> writer_unavailable_reported{false};
  std::atomic<bool> incomplete{false};

 private:
  mutable WarningList warnings_;
};

/// The manifest behind its lock; only the writer thread publishes it.
struct SharedManifest {
  std::mutex mutex;
  CalibrationManifest manifest;
};

/// When each EMF frame was submitted (ns since 1970), by its header's (seq, timestamp_us).
class ArrivalIndex {
 public:
  void record(const core::EmfPoseArray& frame, std::uint64_t now_ns);
  std::optional<std::uint64_t> arrival(const core::EmfPoseArray& frame) const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint64_t>& k) const noexcept {
      return std::hash<std::uint64_t>()(k.second * 0x9E3779B97F4A7C15ull ^ k.first);
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t, KeyHash> times_;
};

enum class TfKind : std::uint8_t { Tf = 0, TfStatic = 1 };
/// "tf" or "tf_static".
std::string_view tf_topic(TfKind kind) noexcept;

/// One transform message with its JSON bytes and arrival time.
struct TfMessage {
  std::uint64_t time_ns = 0;
  std::vector<std::uint8_t> json;
  core::FrameTransforms value;
};

struct EmfFrameItem {
  core::EmfPoseArray frame;
  std::uint64_t time_ns = 0;
};
struct TfItem {
  TfKind kind = TfKind::Tf;
  TfMessage message;
};
using RecordingItem = std::variant<EmfFrameItem, TfItem>;

struct WriteStepCommand {
  std::string pose_name;
  std::string file;  ///< relative to the run directory
  std::vector<core::EmfPoseArray> frames;
  std::vector<TfMessage> tf;
  std::vector<TfMessage> tf_static;  ///< the baseline snapshot first, when there is one
  std::uint64_t index = 0;
  std::uint64_t discarded_frames = 0;
  std::uint32_t attempts = 0;
};
/// The length of full.mcap, or why it could not be finished.
using FinishReply = Result<std::uint64_t, std::string>;
struct FinishCommand {
  std::string status;
  std::optional<CalibrationOutputManifest> output;
  std::shared_ptr<base::channel::OneshotSender<FinishReply>> reply;
};
struct AbortCommand {};
using RecordingCommand = std::variant<WriteStepCommand, FinishCommand, AbortCommand>;

/// A source of one transform topic of the target device (its subscription).
class TfSource {
 public:
  virtual ~TfSource() = default;
  virtual asio::awaitable<Result<core::FrameTransforms, SdkError>> recv() = 0;
};

/// The glove whose "tf" and "tf_static" are recorded.
struct RecordingTarget {
  std::string serial;
  std::function<Result<std::unique_ptr<TfSource>, SdkError>(std::string_view topic)> subscribe;
};

struct CalibrationRecordingConfig {
  std::string sdk_user_id;
  std::string serial;
  std::string device_name;
  std::string handedness;
  std::optional<RecordingTarget> target;
  std::optional<std::filesystem::path> recordings_root;
  RecordingSource source = RecordingSource::Sdk;
  ManifestDeviceType device_type = ManifestDeviceType::Unknown;
};

/// What a prepared run hands to its caller.
struct RecordingHandoff {
  std::filesystem::path run_dir;
  std::string run_id;
  std::shared_ptr<SharedManifest> manifest;
  std::shared_ptr<RecordingHealth> health;
  std::unique_ptr<TfSource> tf;
  std::unique_ptr<TfSource> tf_static;
};
struct PreparationFailure {
  std::string error;
  bool directory_kept = false;
};
using HandoffResult = Result<RecordingHandoff, PreparationFailure>;

/// What the writer thread is given.
struct RecordingWriterInputs {
  CalibrationRecordingConfig config;
  std::shared_ptr<std::atomic<bool>> abandoned;
  base::channel::QueueReceiver<RecordingItem> frames;
  base::channel::QueueReceiver<RecordingCommand> commands;
  std::shared_ptr<ArrivalIndex> arrivals;
  base::channel::OneshotSender<HandoffResult> handoff;
  base::channel::OneshotSender<bool> ready;
};

/// The writer thread's body: returns when the run is finished, aborted or abandoned.
void run_calibration_recording(RecordingWriterInputs inputs);

/// The JSON bytes of a message-schema value.
std::vector<std::uint8_t> json_bytes_of(const core::EmfPoseArray& frame);
std::vector<std::uint8_t> json_bytes_of(const core::FrameTransforms& transforms);

}  // namespace ovix::sdk
