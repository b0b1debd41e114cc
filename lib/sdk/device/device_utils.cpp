/*
 * Maps recording sources to text ids and back, and watches a model folder for changes. The parser
 * compares its input with the ids the forward mapping yields, so the two cannot drift apart. The
 * reload check counts calls, looks at the disk on the 30th, and compares folder, file path and
 * modification time with the remembered location.
 */
#include "sdk/device/device_utils.hpp"

#include <fmt/format.h>

#include <utility>

namespace ovix::sdk {
std::string_view recording_source_id(RecordingSource source) noexcept {
  switch (source) {
    case RecordingSource::Cli:
      return "ovix_cli";
    case RecordingSource::Studio:
      return "ovix_studio";
    case RecordingSource::Sdk:
      return "ovix_sdk";
  }
  // Reached only when the value is none of the enumerators, such as a cast integer.
  return "ovix_sdk";
}

Result<RecordingSource, SdkError> parse_recording_source(std::string_view text) {
  for (auto source : {RecordingSource::Cli, RecordingSource::Studio, RecordingSource::Sdk}) {
    if (text == recording_source_id(source)) return source;
  }
  return fail(SdkError::invalid_data(fmt::format(
      "invalid recording_source '{}'; expected ovix_cli, ovix_studio, or ovix_sdk", text)));
}

ModelFingerprint model_fingerprint(const std::filesystem::path& model_dir) {
  ModelFingerprint out;
  std::error_code ec;
  if (!std::filesystem::is_directory(model_dir, ec)) return out;
  auto file = model_dir / "contact.json";
  if (!std::filesystem::exists(file, ec)) file = model_dir / "contact.safetensors";
  // With neither file present this sets `ec`, so `path` names contact.safetensors while `modified`
  // stays empty.
  auto modified = std::filesystem::last_write_time(file, ec);
  if (!ec) out.modified = modified;
  out.path = std::move(file);
  return out;
}

ModelReloadCheck::ModelReloadCheck(DirLookup lookup, std::optional<std::filesystem::path> dir)
    : lookup_(std::move(lookup)), current_(locate(std::move(dir))) {}

ModelReloadCheck::ModelReloadCheck(DirLookup lookup) : lookup_(std::move(lookup)) {
  current_ = locate(lookup_ ? lookup_() : std::nullopt);
}

ModelLocation ModelReloadCheck::locate(std::optional<std::filesystem::path> dir) {
  ModelLocation out;
  if (dir) out.fingerprint = model_fingerprint(*dir);
  out.dir = std::move(dir);
  return out;
}

std::optional<ModelLocation> ModelReloadCheck::on_frame() {
  if (++calls_ < 30) return std::nullopt;
  calls_ = 0;
  auto now = locate(lookup_ ? lookup_() : std::nullopt);
  if (now == current_) return std::nullopt;
  // `current_` is left alone, so an unremembered change is reported again 30 calls later.
  return now;
}

}  // namespace ovix::sdk
