#pragma once

// Small device-layer rules: the accepted recording sources of a calibration and the tactile
// model reload check.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

enum class RecordingSource : std::uint8_t { Cli = 0, Studio = 1, Sdk = 2 };

/// "ovix_cli", "ovix_studio", "ovix_sdk".
std::string_view recording_source_id(RecordingSource source) noexcept;

/// Exactly one of the three ids; otherwise `InvalidData` naming the value and the ids.
Result<RecordingSource, SdkError> parse_recording_source(std::string_view text);

/// The tactile model file of a device and its modification time.
struct ModelFingerprint {
  std::optional<std::filesystem::path> path;
  std::optional<std::filesystem::file_time_type> modified;
  friend bool operator==(const ModelFingerprint&, const ModelFingerprint&) = default;
};

/// "contact.json" in `model_dir` when it exists, else "contact.safetensors"; nothing when the
/// folder does not exist.
ModelFingerprint model_fingerprint(const std::filesystem::path& model_dir);

/// A model directory (none: no SDK user) and the fingerprint of its model file.
struct ModelLocation {
  std::optional<std::filesystem::path> dir;
  ModelFingerprint fingerprint;
  friend bool operator==(const ModelLocation&, const ModelLocation&) = default;
};

/// Decides, every 30th tactile frame, whether the contact model's directory or the modification
/// time of its model file changed since the location last remembered.
class ModelReloadCheck {
 public:
  /// `model_dir` gives the current folder of the device's model (looked up each time).
  using DirLookup = std::function<std::optional<std::filesystem::path>()>;
  /// Remembers the location of `dir` as loaded; the frame counter starts at 0.
  ModelReloadCheck(DirLookup lookup, std::optional<std::filesystem::path> dir);
  explicit ModelReloadCheck(DirLookup lookup);

  /// The new location when it differs from the remembered one. The remembered location stays
  /// until the caller, having loaded the new model, calls `remember`.
  std::optional<ModelLocation> on_frame();
  void remember(ModelLocation location) { current_ = std::move(location); }

  const ModelLocation& current() const noexcept { return current_; }

 private:
  static ModelLocation locate(std::optional<std::filesystem::path> dir);
  DirLookup lookup_;
  ModelLocation current_;
  unsigned calls_ = 0;
};

}  // namespace ovix::sdk
