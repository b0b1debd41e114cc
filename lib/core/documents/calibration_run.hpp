#pragma once

// `manifest.json` of a calibration recording run directory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

struct FullRecording {
  std::string file;
};
OVIX_FIELDS(FullRecording, file);

struct Step {
  std::string file;
  /// false when absent.
  bool complete = false;
};
OVIX_FIELDS(Step, file, complete);

struct Privacy {
  bool redacted = false;
  std::string data_class;
};
OVIX_FIELDS(Privacy, redacted, data_class);

/// `calibration_type`, `source` and `status` are free texts here; the collector of
/// calibration recordings judges them after decoding.
struct RunManifest {
  std::uint32_t schema_version = 0;
  std::string calibration_type;
  std::string run_id;
  std::string source;
  std::string status;
  std::string started_at;
  std::optional<std::string> ended_at;
  Privacy privacy;
  FullRecording full_recording;
  /// Empty when absent.
  std::vector<Step> steps;
};
OVIX_FIELDS(RunManifest, schema_version, calibration_type, run_id, source, status, started_at,
            ended_at, privacy, full_recording, steps);

namespace internal {
inline constexpr FieldNote kStepDefaults[] = {{"complete", "", "false"}};
inline constexpr FieldNote kRunManifestDefaults[] = {{"steps", "", "[]"}};
}  // namespace internal

}  // namespace ovix::core::documents

namespace ovix::core {

template <>
struct TypeTraits<documents::Step> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes = documents::internal::kStepDefaults;
};

template <>
struct TypeTraits<documents::RunManifest> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kRunManifestDefaults;
};

}  // namespace ovix::core
