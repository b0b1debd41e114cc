#pragma once

// The manifest.json of a support bundle: what the bundle holds (each collection with whether
// it is redacted and where it lies in the bundle, paths "/"-separated and relative to the
// bundle's root) and every failure met while making it. Written pretty, members in the order
// declared here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/calib/recordings_export.hpp"
#include "commands/logs/recordings_export.hpp"
#include "core/schema/fields.hpp"

namespace ovix::cli::logs {

struct ManifestDateRange {
  std::string from;  ///< "YYYY-MM-DD", local days, both included
  std::string to;
};
OVIX_FIELDS(ManifestDateRange, from, to);

/// A collection of one file.
struct ManifestFileCollection {
  bool redacted = false;
  std::string path;
};
OVIX_FIELDS(ManifestFileCollection, redacted, path);

struct ManifestLogFile {
  std::string path;
  std::string kind;  ///< "log" (redacted text) or "dump" (copied binary)
  std::uint64_t size_bytes = 0;
};
OVIX_FIELDS(ManifestLogFile, path, kind, size_bytes);

struct ManifestLogCollection {
  bool redacted = true;
  bool include_dump_bin = false;
  std::vector<ManifestLogFile> files;
};
OVIX_FIELDS(ManifestLogCollection, redacted, include_dump_bin, files);

struct ManifestDeviceSnapshot {
  std::string sn;
  std::string device_type = "ovix_hand_2";
  std::string path;
};
OVIX_FIELDS(ManifestDeviceSnapshot, sn, device_type, path);

struct ManifestSnapshotCollection {
  bool redacted = false;
  std::vector<ManifestDeviceSnapshot> devices;
};
OVIX_FIELDS(ManifestSnapshotCollection, redacted, devices);

struct ManifestFlashLog {
  std::string sn;
  std::string path;
};
OVIX_FIELDS(ManifestFlashLog, sn, path);

struct ManifestFlashCollection {
  bool redacted = false;
  std::vector<ManifestFlashLog> devices;
  /// The devices that keep no flash log; left out when there is none.
  std::optional<std::vector<std::string>> unsupported_devices;
};
OVIX_FIELDS(ManifestFlashCollection, redacted, devices, unsupported_devices);

struct ManifestCollections {
  ManifestFileCollection host_snapshot{true, "host_snapshot.json"};
  ManifestFileCollection doctor_diagnosis{false, "doctor_diagnosis.json"};
  ManifestLogCollection text_and_dump_bin_log;
  ManifestSnapshotCollection device_snapshots;
  ManifestFlashCollection flash_logs;
  calib::CalibrationRecordingsExport calibration_recordings;
  /// Only when recordings were asked for; left out otherwise.
  std::optional<RecordingsExport> recordings;
};
OVIX_FIELDS(ManifestCollections, host_snapshot, doctor_diagnosis, text_and_dump_bin_log,
            device_snapshots, flash_logs, calibration_recordings, recordings);

struct ExportManifest {
  std::uint64_t schema_version = 3;
  std::string env_id;
  std::string exported_at;
  ManifestDateRange date_range;
  std::vector<std::string> log_sources;
  ManifestCollections collections;
  /// In the order they were met; a failure about no single path has a null path.
  std::vector<ExportFailureEntry> failures;
};
OVIX_FIELDS(ExportManifest, schema_version, env_id, exported_at, date_range, log_sources,
            collections, failures);

/// The manifest as pretty JSON text (no final line feed).
std::string manifest_json(const ExportManifest& manifest);

}  // namespace ovix::cli::logs

namespace ovix::core {
template <>
struct TypeTraits<cli::logs::ManifestFlashCollection> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
template <>
struct TypeTraits<cli::logs::ManifestCollections> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
}  // namespace ovix::core
