/*
 * Builds a run's manifest record, keeps its step list ordered, renders it as JSON and puts the
 * result on disk. A caller starts from the new-run record, changes fields or adds steps through
 * upsert_step, and writes again after a change. Each write renders the whole record and hands the
 * text to replace_file_at, so nothing is patched in place. The functions share no state; the
 * record the caller holds is the only source of what the file says.
 */
#include "sdk/storage/calibration_manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/json/write.hpp"
#include "base/version.hpp"
#include "sdk/storage/atomic_file.hpp"

namespace ovix::sdk {

std::string_view manifest_device_type_text(ManifestDeviceType type) noexcept {
  switch (type) {
    case ManifestDeviceType::Unknown:
      return "unknown";
    case ManifestDeviceType::Glove:
      return "ovix_glove";
    case ManifestDeviceType::Hand2:
      return "ovix_hand_2";
    case ManifestDeviceType::Hand:
      return "ovix_hand";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the switch
  // has no default case.
  return "unknown";
}

CalibrationManifest new_hand_model_calibration_manifest(const HandModelRunInputs& in) {
  // The view borrows from `in`, so trimming moves its ends and copies nothing. "//glove_left/"
  // shrinks to "glove_left", and the topic below becomes "/glove_left/emf_poses".
  std::string_view name = in.device_name;
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);

  CalibrationManifest m;
  m.schema_version = 2;
  m.calibration_type = "hand_model";
  m.run_id = in.run_id;
  m.source = in.source;
  m.status = "recording";
  m.started_at = in.started_at;
  m.sdk_user_id = in.sdk_user_id;
  // The nested records are filled by position, so reordering members in the header would silently
  // swap strings such as type and serial number here.
  m.device = {std::string(manifest_device_type_text(in.device_type)), in.device_sn, in.handedness};
  m.versions = {kSdkVersion, kKorvelVersion};
  m.privacy = {false, "raw_motion_data"};
  m.full_recording = {"full.mcap", {fmt::format("/{}/emf_poses", name), "/tf", "/tf_static"}, true};
  return m;
}

// Key order in the file is the order of the calls below, not something derived from the struct; a
// new member appears only once it is written here too.
std::string calibration_manifest_json(const CalibrationManifest& m) {
  using base::json::Writer;
  std::string out;
  Writer w(out, base::json::Style::Pretty);
  const auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  w.begin_object();
  w.key("schema_version");
  w.integer(m.schema_version);
  text("calibration_type", m.calibration_type);
  text("run_id", m.run_id);
  text("source", m.source);
  text("status", m.status);
  text("started_at", m.started_at);
  // While the run is open the key is absent, not null or empty; once set it sits between
  // started_at and sdk_user_id.
  if (m.ended_at) text("ended_at", *m.ended_at);
  text("sdk_user_id", m.sdk_user_id);
  w.key("device");
  w.begin_object();
  text("type", m.device.type);
  text("sn", m.device.sn);
  text("handedness", m.device.handedness);
  w.end_object();
  w.key("versions");
  w.begin_object();
  text("sdk", m.versions.sdk);
  text("korvel", m.versions.korvel);
  w.end_object();
  w.key("privacy");
  w.begin_object();
  w.key("redacted");
  w.boolean(m.privacy.redacted);
  text("data_class", m.privacy.data_class);
  w.end_object();
  w.key("full_recording");
  w.begin_object();
  text("file", m.full_recording.file);
  w.key("topics");
  w.begin_array();
  for (const std::string& topic : m.full_recording.topics) w.string(topic);
  w.end_array();
  w.key("complete");
  w.boolean(m.full_recording.complete);
  w.end_object();
  w.key("steps");
  w.begin_array();
  for (const StepManifest& step : m.steps) {
    w.begin_object();
    w.key("index");
    w.integer(step.index);
    text("pose_name", step.pose_name);
    text("started_at", step.started_at);
    text("ended_at", step.ended_at);
    text("file", step.file);
    w.key("attempts");
    w.integer(step.attempts);
    w.key("discarded_frames");
    w.integer(step.discarded_frames);
    w.key("effective_frames");
    w.integer(step.effective_frames);
    w.key("complete");
    w.boolean(step.complete);
    w.end_object();
  }
  w.end_array();
  if (m.calibration_output) {
    w.key("calibration_output");
    w.begin_object();
    text("urdf_sha256", m.calibration_output->urdf_sha256);
    w.end_object();
  }
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : m.warnings) w.string(warning);
  w.end_array();
  w.end_object();
  return out;
}

void upsert_step(CalibrationManifest& manifest, StepManifest step) {
  auto& steps = manifest.steps;
  // Binary search for the first step whose index is not below the new one, which relies on `steps`
  // already being sorted. With indexes 1, 2, 4, a step 3 lands on 4 and is inserted before it,
  // while a step 2 lands on its equal and overwrites it.
  auto at =
      std::lower_bound(steps.begin(), steps.end(), step.index,
                       [](const StepManifest& s, std::uint64_t index) { return s.index < index; });
  // The end check comes first because `at` cannot be dereferenced when the new index is larger
  // than all present, or the list is empty.
  if (at != steps.end() && at->index == step.index) {
    *at = std::move(step);
  } else {
    // Inserting before `at` keeps the order; at the end it appends.
    steps.insert(at, std::move(step));
  }
}

Result<void, std::string> write_calibration_manifest(const CalibrationManifest& manifest,
                                                     int run_dir_fd,
                                                     const std::filesystem::path& run_dir) {
  // These paths serve the messages, and only the temporary's file name goes to the replacement.
  // The descriptor decides where the file lands, so `run_dir` must name the same directory.
  const std::filesystem::path target = run_dir / "manifest.json";
  const std::filesystem::path temp = temporary_sibling(target);
  const std::string text = calibration_manifest_json(manifest) + "\n";
  const auto failure = replace_file_at(run_dir_fd, temp.filename().string(), "manifest.json", text,
                                       TempCreate::Exclusive, 0600);
  // An empty result means the replacement succeeded.
  if (!failure) return {};
  // A failed rename is reported against the target, any earlier or other step against the
  // temporary file.
  if (failure->step == ReplaceFailure::Step::Rename) {
    return fail(
        fmt::format("failed to replace {}: {}", target.string(), std::strerror(failure->error)));
  }
  return fail(fmt::format("failed to write {}: {}", temp.string(), std::strerror(failure->error)));
}

Result<void, std::string> write_calibration_manifest(const CalibrationManifest& manifest,
                                                     const std::filesystem::path& run_dir) {
  // O_NOFOLLOW refuses a link only as the last component of `run_dir`; links in parent directories
  // are still followed. O_DIRECTORY refuses anything that is not a directory.
  const int fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const std::filesystem::path temp = temporary_sibling(run_dir / "manifest.json");
    return fail(fmt::format("failed to write {}: {}", temp.string(), std::strerror(errno)));
  }
  // The result is kept until the descriptor is closed, so it is released on failure as well as
  // success.
  auto written = write_calibration_manifest(manifest, fd, run_dir);
  ::close(fd);
  return written;
}

}  // namespace ovix::sdk
