/*
 * Pins the manifest's exact JSON text, the topic and device type strings, and the behaviour of
 * writing to a real directory. The tests build their records through one helper, so they differ
 * only in device name and in the fields changed afterwards.
 */
#include "sdk/storage/calibration_manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

// Filled by position in the member order of HandModelRunInputs; most members are strings, so a
// reordering there could still compile.
HandModelRunInputs inputs(std::string device_name) {
  return {"run-7",
          "2026-12-26T19:42:05+00:00",
          "u_1",
          ManifestDeviceType::Glove,
          "GL1",
          "left",
          std::move(device_name),
          std::string(kManifestSourceCli)};
}

// Compares the whole text, so key order, indentation, empty arrays as "[]" and the absence of
// ended_at and calibration_output are all covered. The two version strings must follow the build's
// constants.
TEST(CalibrationManifest, NewRunText) {
  EXPECT_EQ(calibration_manifest_json(new_hand_model_calibration_manifest(inputs("glove_left"))),
            R"({
  "schema_version": 2,
  "calibration_type": "hand_model",
  "run_id": "run-7",
  "source": "ovix_cli",
  "status": "recording",
  "started_at": "2026-12-26T19:42:05+00:00",
  "sdk_user_id": "u_1",
  "device": {
    "type": "ovix_glove",
    "sn": "GL1",
    "handedness": "left"
  },
  "versions": {
    "sdk": "2026.11.9",
    "korvel": "v0.9.0"
  },
  "privacy": {
    "redacted": false,
    "data_class": "raw_motion_data"
  },
  "full_recording": {
    "file": "full.mcap",
    "topics": [
      "/glove_left/emf_poses",
      "/tf",
      "/tf_static"
    ],
    "complete": true
  },
  "steps": [],
  "warnings": []
})");
}

TEST(CalibrationManifest, DeviceNamesLoseTheirSurroundingSlashes) {
  for (const char* name : {"/glove_left/", "glove_left", "//glove_left"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(new_hand_model_calibration_manifest(inputs(name)).full_recording.topics.front(),
              "/glove_left/emf_poses");
  }
  const std::vector<std::pair<ManifestDeviceType, const char*>> types = {
      {ManifestDeviceType::Unknown, "unknown"},
      {ManifestDeviceType::Glove, "ovix_glove"},
      {ManifestDeviceType::Hand2, "ovix_hand_2"},
      {ManifestDeviceType::Hand, "ovix_hand"}};
  for (const auto& [type, text] : types) EXPECT_EQ(manifest_device_type_text(type), text);
}

// The second write finds a manifest already there, which exercises replacement and not just
// creation.
TEST(CalibrationManifest, WritesReplaceTheFileWholeAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  CalibrationManifest m = new_hand_model_calibration_manifest(inputs("g"));
  ASSERT_TRUE(write_calibration_manifest(m, dir.path()));
  m.status = "success";
  m.ended_at = "2026-12-26T19:50:00+00:00";
  ASSERT_TRUE(write_calibration_manifest(m, dir.path()));
  const std::string text = test::read_file(dir / "manifest.json");
  EXPECT_EQ(text, calibration_manifest_json(m) + "\n");
  // The search spans the line break to prove the position of ended_at, not merely its presence.
  EXPECT_NE(text.find("\"ended_at\": \"2026-12-26T19:50:00+00:00\",\n  \"sdk_user_id\""),
            std::string::npos);
  EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"manifest.json"});

  // The directory does not exist, so the overload fails at opening it. Only the start of the
  // message is compared because the temporary name varies.
  const auto missing = write_calibration_manifest(m, dir / "no-such-run");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to write " + (dir / "no-such-run").string()))
      << missing.error();
}

}  // namespace
}  // namespace ovix::sdk
