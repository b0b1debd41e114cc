#pragma once

// `manifest.json` of a recording run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// State of a recording run; the enumerator names are the document's texts.
enum class RecordingStatus : std::uint8_t { Preparing, Recording, Completed, Partial, Failed };
OVIX_ENUM_NAMED(RecordingStatus, (Preparing, "preparing"), (Recording, "recording"),
                (Completed, "completed"), (Partial, "partial"), (Failed, "failed"));

/// Why a recording stopped. `teleop_disconnected` and `teleop_ended` are one value, written
/// "teleop_ended" (the traits below); both names are read. The value's position, its compact
/// form, is that of its first name.
enum class StopReason : std::uint8_t {
  User,
  TeleopDisconnected,
  ChannelFailed,
  FinalizeFailed,
  StartupFailed,
  Forced,
  Aborted,
  TeleopEnded = TeleopDisconnected,
};
OVIX_ENUM_NAMED(StopReason, (User, "user"), (TeleopDisconnected, "teleop_disconnected"),
                (TeleopEnded, "teleop_ended"), (ChannelFailed, "channel_failed"),
                (FinalizeFailed, "finalize_failed"), (StartupFailed, "startup_failed"),
                (Forced, "forced"), (Aborted, "aborted"));

struct ManifestDevice {
  std::string sn;
  std::string device_type;
  std::optional<std::string> firmware_version;
  std::optional<std::string> handedness;
};
OVIX_FIELDS(ManifestDevice, sn, device_type, firmware_version, handedness);

struct ManifestChannel {
  std::string name;
  std::string path;
  std::string source;
  std::string scope;
  std::uint16_t schema_id = 0;
  bool required = false;
};
OVIX_FIELDS(ManifestChannel, name, path, source, scope, schema_id, required);

struct RecordingArtifact {
  std::string file;
  bool complete = false;
  std::string compression;
  std::optional<double> duration_s;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> total_frames;
};
OVIX_FIELDS(RecordingArtifact, file, complete, compression, duration_s, size_bytes, total_frames);

struct PrivacyInfo {
  bool redacted = false;
  std::string data_class;
};
OVIX_FIELDS(PrivacyInfo, redacted, data_class);

struct RecordingManifest {
  std::uint32_t schema_version = 0;
  std::string run_id;
  std::string preset;
  RecordingStatus status = RecordingStatus::Preparing;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string cli_version;
  std::optional<std::string> user_name;
  std::vector<ManifestDevice> devices;
  std::vector<ManifestChannel> channels;
  RecordingArtifact recording;
  std::optional<StopReason> stop_reason;
  PrivacyInfo privacy;
  std::vector<std::string> failures;
};
OVIX_FIELDS(RecordingManifest, schema_version, run_id, preset, status, started_at, ended_at,
            cli_version, user_name, devices, channels, recording, stop_reason, privacy, failures);

}  // namespace ovix::core::documents

namespace ovix::core {

/// The manifest's records leave absent optional keys out when written ("ended_at",
/// "user_name", "stop_reason", a device's "firmware_version" and "handedness", the artifact's
/// figures) instead of writing null.
struct RecordingManifestTraits : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};

/// "teleop_disconnected" is an older name of `teleop_ended`: read, never written.
template <>
struct TypeTraits<documents::StopReason> : DefaultTypeTraits {
  static constexpr std::string_view read_only[] = {"teleop_disconnected"};
  static constexpr std::span<const std::string_view> read_only_names = read_only;
};
template <>
struct TypeTraits<documents::RecordingManifest> : RecordingManifestTraits {};
template <>
struct TypeTraits<documents::ManifestDevice> : RecordingManifestTraits {};
template <>
struct TypeTraits<documents::RecordingArtifact> : RecordingManifestTraits {};

}  // namespace ovix::core
