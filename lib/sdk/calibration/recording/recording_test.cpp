/*
 * These tests run whole calibration recordings in a temporary directory and then read back the
 * manifest and the MCAP files left on disk. A run is started as pending, taken with `open_run`,
 * fed frames and transforms, given steps by `queue_step` and closed by `finish`, after which the
 * files are checked. Arrival times decide which transforms belong to a step, so short sleeps
 * between calls are part of the set-up. Other tests cover runs that are abandoned or released
 * early, file modes, the run lock, and a frame queue that overflows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/json/reader.hpp"
#include "sdk/calibration/recording/capture.hpp"
#include "sdk/storage/run_lock.hpp"
#include "support/mcap/reader.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace mcap_read = test::mcap;

// Source and handedness show up in the run id as "-ovix_cli-left-". The slashes around the device
// name do not reach the topic, which is "glove_l/emf_poses".
CalibrationRecordingConfig config_in(const std::filesystem::path& root) {
  CalibrationRecordingConfig config;
  config.sdk_user_id = "user-1";
  config.serial = "SIM-GLOVE-L";
  config.device_name = "/glove_l/";
  config.handedness = "left";
  config.recordings_root = root;
  config.source = RecordingSource::Cli;
  config.device_type = ManifestDeviceType::Glove;
  return config;
}

// Preparation goes on in the background, so the handle is polled for: 2000 tries 5 ms apart, at
// least 10 seconds before giving up.
CalibrationRecordingHandle open_run(PendingCalibrationRecording& pending) {
  for (int i = 0; i < 2000; ++i) {
    if (auto taken = pending.try_take()) {
      if (!*taken) ADD_FAILURE() << taken->error().error;
      return std::move(**taken);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no handoff";
  // There is no handle to return at this point, so the process ends instead of going on without a
  // run.
  std::abort();
}

// Two calls with the same seq build equal frames, which lets a test submit one and hand another to
// `queue_step` for the same moment.
core::EmfPoseArray frame(std::uint32_t seq) {
  core::EmfPoseArray f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000 + seq;
  f.poses.resize(5);
  return f;
}

// A message with a single edge from parent to child, so counting messages also counts edges.
core::FrameTransforms edge(std::string parent, std::string child) {
  core::FrameTransforms t;
  core::FrameTransform one;
  one.parent_frame_id = std::move(parent);
  one.child_frame_id = std::move(child);
  one.rotation.w = 1;
  t.transforms.push_back(one);
  return t;
}

// Reads the file afresh, so the result shows what is on disk at the time of the call: "recording"
// before `finish`, the final status after it.
base::json::Value manifest_of(const std::filesystem::path& run) {
  auto parsed = base::json::parse(mcap_read::read_file_bytes((run / "manifest.json").string()));
  EXPECT_TRUE(parsed);
  return *parsed;
}

std::vector<std::string> texts(const base::json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// One run from start to end, with one step whose transforms are deliberately not enough. It shows
// that a step can be incomplete while the full recording is complete.
TEST(CalibrationRecording, ARunRecordsFullMcapStepsAndItsManifest) {
  test::TempDir home;
  auto pending = PendingCalibrationRecording::start(config_in(home.path()));
  CalibrationRecordingHandle run = open_run(pending);
  const std::filesystem::path dir = run.run_dir();
  EXPECT_EQ(dir.filename().string(), run.run_id());
  EXPECT_TRUE(run.run_id().find("-ovix_cli-left-") != std::string::npos) << run.run_id();
  // The manifest is already on disk before any data arrives, with a status that says the run is
  // open.
  EXPECT_EQ(manifest_of(dir).as_object().find("status")->as_string(), "recording");

  // Sent before the first frame, this edge falls ahead of the step's window and becomes its
  // baseline.
  ASSERT_TRUE(run.record_tf(TfKind::TfStatic, edge("world", "palm")));
  // The pause keeps the edge's arrival time apart from the first frame's; with equal times it
  // could count differently.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<core::EmfPoseArray> frames;
  for (std::uint32_t i = 0; i < 5; ++i) {
    frames.push_back(frame(i));
    run.submit_emf_frame(frames.back());
    // Sent after the third of five frames, the moving transform arrives inside the window.
    if (i == 2) {
      ASSERT_TRUE(run.record_tf(TfKind::Tf, edge("palm", "index_tip")));
    }
  }
  run.queue_step(3, "pinch index", frames, 2, 1);
  auto length = run.finish("success", CalibrationOutputManifest{"ab12"});
  ASSERT_TRUE(length) << length.error();

  const base::json::Value manifest = manifest_of(dir);
  const base::json::Object& m = manifest.as_object();
  // The moving edge ends at index_tip, but the static baseline only has an edge starting at palm.
  // That one warning turns the proposed "success" into "partial".
  EXPECT_EQ(texts(*m.find("warnings")),
            std::vector<std::string>{
                "calibration step pinch index is missing /tf_static edges rooted at: index_tip"});
  EXPECT_EQ(m.find("status")->as_string(), "partial");
  EXPECT_TRUE(m.find("ended_at")->is_string());
  EXPECT_EQ(m.find("calibration_output")->as_object().find("urdf_sha256")->as_string(), "ab12");
  const auto& steps = m.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 1u);
  const base::json::Object& step = steps[0].as_object();
  // The index is padded to three digits, and the space in the pose name becomes an underscore.
  EXPECT_EQ(step.find("file")->as_string(), "steps/003-pinch_index.mcap");
  EXPECT_EQ(step.find("effective_frames")->as_number().as_f64(), 5);
  EXPECT_EQ(step.find("attempts")->as_number().as_f64(), 2);
  EXPECT_FALSE(step.find("complete")->as_bool());
  EXPECT_TRUE(m.find("full_recording")->as_object().find("complete")->as_bool());

  const std::string full_bytes = mcap_read::read_file_bytes((dir / "full.mcap").string());
  // `finish` returns the size of full.mcap, so the file must not grow after it returns.
  EXPECT_EQ(full_bytes.size(), *length);
  auto full = mcap_read::read_indexed(full_bytes);
  ASSERT_TRUE(full) << full.error();
  std::vector<std::string> schema_names, topics;
  for (const auto& s : full->schemas) schema_names.push_back(s.name);
  for (const auto& c : full->channels) topics.push_back(c.topic);
  // The two transform topics have a schema entry each, though the name is the same, so schemas and
  // channels pair up one to one.
  EXPECT_EQ(schema_names, (std::vector<std::string>{"ovix.EmfPoseArray", "ovix.FrameTransforms",
                                                    "ovix.FrameTransforms"}));
  EXPECT_EQ(topics, (std::vector<std::string>{"glove_l/emf_poses", "tf", "tf_static"}));
  // Five frames, one static transform and one moving transform.
  EXPECT_EQ(full->messages.size(), 7u);
  auto stream = mcap_read::read_stream(full_bytes);
  ASSERT_TRUE(stream);
  // One metadata record describes the run and a second one closes it, so a file holding both was
  // finished.
  ASSERT_EQ(stream->metadata.size(), 2u);
  EXPECT_EQ(stream->metadata[0].name, "calibration_recording");
  EXPECT_EQ(stream->metadata[0].map.at("privacy"), "raw_motion_data");
  EXPECT_EQ(stream->metadata[1].name, "calibration_recording_final");

  auto step_file = mcap_read::read_indexed(
      mcap_read::read_file_bytes((dir / "steps/003-pinch_index.mcap").string()));
  ASSERT_TRUE(step_file) << step_file.error();
  ASSERT_EQ(step_file->messages.size(), 7u);             // baseline, five frames, one tf
  EXPECT_EQ(step_file->messages.front().channel_id, 3);  // the tf_static baseline first
  // After the baseline at index 0 come frames 0, 1 and 2, so index 3 is the last frame before the
  // moving transform. Channel 1 carries frames, 2 tf and 3 tf_static.
  EXPECT_EQ(step_file->messages[3].channel_id, 1);
  // Nothing temporary is left.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

// The run is raw motion data: its directories are the owner's alone (0700), and so are its
// files (0600), whatever the process's umask lets through.
TEST(CalibrationRecording, EveryFileAndDirectoryOfARunIsTheOwnersAlone) {
  test::TempDir home;
  // With a mask of 0 nothing is filtered out, so the modes seen below are the ones the recording
  // code asked for. The mask belongs to the whole process, hence the restore after `finish`.
  const mode_t old_mask = ::umask(0);
  auto pending = PendingCalibrationRecording::start(config_in(home.path()));
  CalibrationRecordingHandle run = open_run(pending);
  const std::filesystem::path dir = run.run_dir();
  run.submit_emf_frame(frame(1));
  run.queue_step(0, "flat_open", {frame(1)}, 1, 0);
  ASSERT_TRUE(run.finish("success", std::nullopt));
  ::umask(old_mask);
  std::vector<std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // `lstat` reports on the entry itself, so a link would show its own mode and not its target's.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const bool is_dir = S_ISDIR(st.st_mode);
    EXPECT_EQ(st.st_mode & 0777, is_dir ? 0700u : 0600u) << entry.path();
    seen.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  std::sort(seen.begin(), seen.end());
  // The exact list also proves that no temporary file and no lock file stays behind.
  EXPECT_EQ(seen, (std::vector<std::string>{"full.mcap", "manifest.json", "steps",
                                            "steps/000-flat_open.mcap"}));
}

// A steps/ directory swapped for a link to elsewhere after the run began: the step is written
// into the run's own directory, nothing reaches the link's target.
TEST(CalibrationRecording, AStepNeverFollowsALinkPutInPlaceOfItsDirectory) {
  test::TempDir home, elsewhere;
  auto pending = PendingCalibrationRecording::start(config_in(home.path()));
  CalibrationRecordingHandle run = open_run(pending);
  const std::filesystem::path dir = run.run_dir();
  // The real directory is kept under another name, so the test can tell where the step ended up.
  std::filesystem::rename(dir / "steps", dir / "steps-moved");
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "steps");
  run.submit_emf_frame(frame(1));
  run.queue_step(0, "flat_open", {frame(1)}, 1, 0);
  ASSERT_TRUE(run.finish("success", std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // The step turns up under the new name: the run keeps writing to the directory it began with,
  // not to whatever is now called steps.
  EXPECT_TRUE(std::filesystem::exists(dir / "steps-moved" / "000-flat_open.mcap"));
}

// Three steps are queued: one without transforms, the same one again, and one whose frame was
// never submitted. None of them stops the run; they turn into warnings.
TEST(CalibrationRecording, AStepWithoutTransformsOrWrittenTwiceIsIncomplete) {
  test::TempDir home;
  auto pending = PendingCalibrationRecording::start(config_in(home.path()));
  CalibrationRecordingHandle run = open_run(pending);
  const std::filesystem::path dir = run.run_dir();
  run.submit_emf_frame(frame(1));
  run.queue_step(0, "flat_open", {frame(1)}, 1, 0);
  // The same index and pose lead to the same path. The second write is refused and the first file
  // stays.
  run.queue_step(0, "flat_open", {frame(1)}, 1, 0);
  run.queue_step(1, "never_submitted", {frame(9)}, 1, 0);
  ASSERT_TRUE(run.finish("success", std::nullopt));
  const base::json::Value manifest = manifest_of(dir);
  const auto warnings = texts(*manifest.as_object().find("warnings"));
  // The order is that of the queue. The repeated step adds only its write failure and not the four
  // transform warnings again, because those belong to a step that was written.
  const std::vector<std::string> expected = {
      "calibration step flat_open has no /tf messages in its effective frame window",
      "calibration step flat_open has no transform edges in its /tf messages",
      "calibration step flat_open has no /tf_static baseline",
      "calibration step flat_open has no transform edges in its /tf_static baseline",
      "failed to write calibration step flat_open: calibration step file already exists: " +
          (dir / "steps/000-flat_open.mcap").string(),
      "calibration step never_submitted has no /tf messages in its effective frame window",
      "calibration step never_submitted has no transform edges in its /tf messages",
      "calibration step never_submitted has no /tf_static baseline",
      "calibration step never_submitted has no transform edges in its /tf_static baseline",
  };
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(manifest.as_object().find("status")->as_string(), "partial");
  // Two entries for three queued steps: the refused repeat gets none, while the step with the
  // unsubmitted frame does.
  EXPECT_EQ(manifest.as_object().find("steps")->as_array().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "steps/000-flat_open.mcap"));
}

// Two steps in a row check where a window begins and ends, and that static edges carry over from
// one step to the next.
TEST(CalibrationRecording, TfStaticAtTheWindowStartIsBaselineAndAtItsEndInTheWindow) {
  test::TempDir home;
  auto pending = PendingCalibrationRecording::start(config_in(home.path()));
  CalibrationRecordingHandle run = open_run(pending);
  // The frames' arrivals are their submission times; transforms come between them.
  run.record_tf(TfKind::TfStatic, edge("palm", "thumb"));
  // Each pause of this kind gives the neighbouring calls different arrival times, on which the
  // expected order of messages rests.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.submit_emf_frame(frame(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This static edge arrives between the two frames, so the first step holds it as a message of
  // its own and not as part of the baseline.
  run.record_tf(TfKind::TfStatic, edge("palm", "index"));
  run.record_tf(TfKind::Tf, edge("world", "palm"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.submit_emf_frame(frame(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.record_tf(TfKind::Tf, edge("world", "palm"));  // after the window
  run.queue_step(0, "first", {frame(1), frame(2)}, 1, 0);
  run.submit_emf_frame(frame(3));
  run.queue_step(1, "second", {frame(3)}, 1, 0);
  ASSERT_TRUE(run.finish("success", std::nullopt));
  const auto read = [&](const char* file) {
    auto view =
        mcap_read::read_indexed(mcap_read::read_file_bytes((run.run_dir() / file).string()));
    EXPECT_TRUE(view) << file;
    return *view;
  };
  const auto first = read("steps/000-first.mcap");
  // baseline (palm->thumb), frame 1, in-window tf_static (palm->index), tf, frame 2
  std::vector<std::uint16_t> channels;
  for (const auto& m : first.messages) channels.push_back(m.channel_id);
  // There is a single 2 because the second moving transform came after frame 2, outside the
  // window.
  EXPECT_EQ(channels, (std::vector<std::uint16_t>{3, 1, 3, 2, 1}));
  const auto second = read("steps/001-second.mcap");
  ASSERT_FALSE(second.messages.empty());
  EXPECT_EQ(second.messages.front().channel_id, 3);
  // Both edges are folded into the second step's baseline.
  EXPECT_NE(second.messages.front().data.find("\"index\""), std::string::npos);
  EXPECT_NE(second.messages.front().data.find("\"thumb\""), std::string::npos);
  const auto warnings = run.warnings_snapshot();
  // The moving edge ends at palm and the baseline has an edge starting at palm, so the first step
  // draws no warning. In the full run above, index_tip had no such edge.
  for (const auto& w : warnings)
    EXPECT_EQ(w.find("calibration step first"), std::string::npos) << w;
}

// Covers two ways of not taking a run: giving it up right after the start, when preparation may
// still be going on, and letting it go once it has had time to get ready. Both must leave the root
// empty by the time the pending object is gone.
TEST(CalibrationRecording, AnAbandonedCallerLeavesNoDirectory) {
  test::TempDir home;
  {
    auto pending = PendingCalibrationRecording::start(config_in(home.path()));
    pending.abandon();
  }
  {
    auto pending = PendingCalibrationRecording::start(config_in(home.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // prepared, never taken
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Dropping the handle closes full.mcap well enough to be read through its index, but the manifest
// keeps "recording", so an unfinished run can be told from a finished one.
TEST(CalibrationRecording, ReleasingWithoutFinishLeavesTheRunRecording) {
  test::TempDir home;
  std::filesystem::path dir;
  {
    auto pending = PendingCalibrationRecording::start(config_in(home.path()));
    CalibrationRecordingHandle run = open_run(pending);
    dir = run.run_dir();
    run.submit_emf_frame(frame(1));
  }
  EXPECT_EQ(manifest_of(dir).as_object().find("status")->as_string(), "recording");
  EXPECT_TRUE(mcap_read::read_indexed(mcap_read::read_file_bytes((dir / "full.mcap").string())));
}

// From before its first manifest to its end the run's lock is held, so that a listing can tell
// a run being written from one whose process ended without finishing it; a run that is over,
// finished or not, holds it no more and leaves no lock file.
TEST(CalibrationRecording, TheRunIsLockedOnlyWhileItIsWritten) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "released without finish");
    test::TempDir home;
    std::filesystem::path dir;
    {
      auto pending = PendingCalibrationRecording::start(config_in(home.path()));
      CalibrationRecordingHandle run = open_run(pending);
      dir = run.run_dir();
      // The lock is looked up by the run's directory alone, as a listing would do it, without the
      // handle.
      auto held = run_lock_held(dir);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_TRUE(*held);
      run.submit_emf_frame(frame(1));
      if (finished) {
        ASSERT_TRUE(run.finish("success", std::nullopt));
      }
    }
    auto held = run_lock_held(dir);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(*held);
    EXPECT_FALSE(std::filesystem::exists(dir / kRunLockFileName));
    EXPECT_EQ(manifest_of(dir).as_object().find("status")->as_string(),
              finished ? "success" : "recording");
  }
}

// Frames beyond the queue's capacity are dropped instead of blocking the caller, and the loss is
// recorded in the manifest.
TEST(CalibrationRecording, AFullFrameQueueLosesFramesWithOneWarning) {
  test::TempDir home;
  auto pending = PendingCalibrationRecording::start(config_in(home.path()));
  CalibrationRecordingHandle run = open_run(pending);
  // A large step keeps the writer busy while 5000 frames arrive.
  std::vector<core::EmfPoseArray> big;
  // Sequence numbers from 100000 up keep these frames distinct from the 0 to 4999 submitted below.
  for (std::uint32_t i = 0; i < 40000; ++i) big.push_back(frame(100000 + i));
  run.queue_step(0, "big", big, 1, 0);
  // Gives the writer time to start on the step, so that the frames pile up in the queue instead of
  // being written as they come.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::uint32_t i = 0; i < 5000; ++i) run.submit_emf_frame(frame(i));
  // The writer has the 40,000 frames of the step to get through first, so `finish` is given up to
  // 120 seconds.
  ASSERT_TRUE(run.finish("success", std::nullopt, std::chrono::seconds(120)));
  const base::json::Value manifest = manifest_of(run.run_dir());
  const auto warnings = texts(*manifest.as_object().find("warnings"));
  // One warning stands for the whole loss, however many frames were dropped.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "calibration recording frame queue is full; full.mcap is incomplete"),
            1);
  EXPECT_FALSE(
      manifest.as_object().find("full_recording")->as_object().find("complete")->as_bool());
  auto full =
      mcap_read::read_indexed(mcap_read::read_file_bytes((run.run_dir() / "full.mcap").string()));
  ASSERT_TRUE(full);
  // Exactly one full queue was written. The step's own frames do not count, since they were queued
  // as a step and never submitted.
  EXPECT_EQ(full->messages.size(), kRecordingFrameQueueCapacity);
}

}  // namespace
}  // namespace ovix::sdk
