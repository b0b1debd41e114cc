#pragma once

// The manifest of a recorded hand-model calibration run: "manifest.json" in the run
// directory, filled in by the calibration recording as the run proceeds and replaced whole at
// every write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk {

inline constexpr std::string_view kManifestSourceCli = "ovix_cli";
inline constexpr std::string_view kManifestSourceSdk = "ovix_sdk";

/// The kind of device a run was recorded with.
enum class ManifestDeviceType { Unknown, Glove, Hand2, Hand };

/// "unknown", "ovix_glove", "ovix_hand_2", "ovix_hand".
std::string_view manifest_device_type_text(ManifestDeviceType type) noexcept;

/// One recorded calibration step (pose); members in the file's key order.
struct StepManifest {
  std::uint64_t index = 0;
  std::string pose_name;
  std::string started_at;
  std::string ended_at;
  std::string file;  ///< relative to the run directory: "steps/NNN-<pose>.mcap"
  std::uint32_t attempts = 0;
  std::uint64_t discarded_frames = 0;
  std::uint64_t effective_frames = 0;
  bool complete = false;
  friend bool operator==(const StepManifest&, const StepManifest&) = default;
};

/// The result of a finished calibration.
struct CalibrationOutputManifest {
  std::string urdf_sha256;  ///< lower-case hex
  friend bool operator==(const CalibrationOutputManifest&,
                         const CalibrationOutputManifest&) = default;
};

/// The manifest record; members in the file's key order.
struct CalibrationManifest {
  struct Device {
    std::string type;
    std::string sn;
    std::string handedness;
  };
  struct Versions {
    std::string sdk;
    std::string korvel;
  };
  struct Privacy {
    bool redacted = false;
    std::string data_class;
  };
  struct FullRecording {
    std::string file;
    std::vector<std::string> topics;
    bool complete = true;
  };

  std::uint32_t schema_version = 2;
  std::string calibration_type;
  std::string run_id;
  std::string source;
  std::string status;  ///< "recording", "success", "cancelled", "failed" or "partial"
  std::string started_at;
  std::optional<std::string> ended_at;  ///< left out while unset
  std::string sdk_user_id;
  Device device;
  Versions versions;
  Privacy privacy;
  FullRecording full_recording;
  std::vector<StepManifest> steps;  ///< ascending `index`, one entry per index
  std::optional<CalibrationOutputManifest> calibration_output;  ///< left out while unset
  std::vector<std::string> warnings;
};

/// Inserts `step`, or replaces the entry of its index, keeping `steps` sorted by index.
void upsert_step(CalibrationManifest& manifest, StepManifest step);

/// What a new hand-model run is recorded with.
struct HandModelRunInputs {
  std::string run_id;
  std::string started_at;
  std::string sdk_user_id;
  ManifestDeviceType device_type = ManifestDeviceType::Unknown;
  std::string device_sn;
  std::string handedness;
  std::string device_name;  ///< as in topic paths; surrounding "/" are ignored
  std::string source;       ///< `kManifestSourceCli`, `kManifestSourceSdk` or the app's id
};

/// The manifest at the moment recording starts: status "recording", the versions of this
/// build, raw motion data not redacted, the full recording "full.mcap" with the topics
/// "/<device>/emf_poses", "/tf" and "/tf_static", no steps and no warnings.
CalibrationManifest new_hand_model_calibration_manifest(const HandModelRunInputs& inputs);

/// The pretty JSON text (two-space indent) of the manifest, without a final line feed.
std::string calibration_manifest_json(const CalibrationManifest& manifest);

/// Writes "manifest.json" in `run_dir` through an exclusively created temporary file
/// ".manifest.json.<32 hex>.tmp" that is flushed and renamed over it; the text ends in a line
/// feed. A failure leaves the previous manifest and no temporary file:
/// "failed to write <tmp>: <error>" or "failed to replace <target>: <error>".
///
/// The run's files are raw motion data: the manifest is readable by its owner only (0600), and
/// it is written inside the run directory opened without following a link (`run_dir_fd`;
/// `run_dir` names it in messages). The overload without a descriptor opens `run_dir` so.
Result<void, std::string> write_calibration_manifest(const CalibrationManifest& manifest,
                                                     int run_dir_fd,
                                                     const std::filesystem::path& run_dir);
Result<void, std::string> write_calibration_manifest(const CalibrationManifest& manifest,
                                                     const std::filesystem::path& run_dir);

}  // namespace ovix::sdk
