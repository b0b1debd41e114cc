// The tactile calibration against the simulated glove on loopback, whose pressures follow two
// of the hand's joints: a whole run (bags, training, installation, sensitivity, the finished
// run directory), the one-run-per-device lock, cancellation at each phase (the partial run
// directory and the earlier model stay), and the ready and review answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json/reader.hpp"
#include "sdk/calibration/tactile/calibrate_tactile.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/run_task.hpp"
#include "support/sanitizers.hpp"
#include "support/sim/launch.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The cancellations take the phase they cancel as their parameter.
class TactileCalibrationSim : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    sim_ = test::start_sim("glove", {"--device-layer", "--sn", serial_});
    ASSERT_FALSE(sim_.address.empty());
    SdkConnectOptions o;
    o.auto_time_sync_interval_ms = std::nullopt;
    o.zenoh_sharing = false;
    auto device = SdkManager::global().connect("tactile_glove", ByAddress{sim_.address}, o);
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }
  void TearDown() override {
    if (device_) {
      EXPECT_TRUE(SdkManager::global().disconnect("tactile_glove"));
    }
  }

  struct Run {
    Result<ActionOutcome, SdkError> result = fail(SdkError::no_data());
    std::vector<std::string> states;
  };
  Run run(ActionParams params, base::channel::CancellationToken cancel = {},
          std::function<void(const FeedbackEvent&)> watch = {}, PromptCallback prompt = {}) {
    auto out = std::make_shared<Run>();
    auto mutex = std::make_shared<std::mutex>();
    ProgressCallback progress = [out, mutex, watch](const FeedbackEvent& e) {
      {
        std::lock_guard lock(*mutex);
        EXPECT_EQ(e.name, "calibrate_tactile");
        out->states.push_back(e.string("state").value_or("?"));
      }
      if (watch) watch(e);
    };
    ExecutorRun r{*device_,
                  std::move(params),
                  std::move(cancel),
                  std::move(progress),
                  {},
                  prompt ? std::make_shared<const PromptCallback>(std::move(prompt)) : nullptr};
    out->result = test::run_task(calibrate_tactile_run(std::move(r)));
    std::lock_guard lock(*mutex);
    return std::move(*out);
  }
  fs::path data_dir() const { return tactile_calibration_data_dir("", serial_).value(); }

  testing::TestHome home_;
  std::string serial_ = "SIM-TAC-" + std::to_string(::getpid() % 100000);
  test::SimDevice sim_;
  std::optional<OvixDevice> device_;
};

/// `seconds` a pose, three epochs. A sanitized build solves the hand's poses several times
/// slower, so that most of them lag the tactile frames by more than the pairing window (29 of
/// 100 frames paired in 2 s, 32 of 131 in 2.5 s, under the thread sanitizer): it gets twice as
/// long for the 50 paired frames a pose needs (three times ran the installing test past the
/// suite's 600 s limit).
ActionParams quick(float seconds) {
  const float pose = test::kSanitized ? 2 * seconds : seconds;
  return {{"seconds_per_pose", ActionParamValue::from_f32(pose)},
          {"epochs", ActionParamValue::from_u32(3)}};
}

TEST_F(TactileCalibrationSim, ARunInstallsTheModelAndFinishesItsRunDirectory) {
  ActionParams params = quick(2.0f);
  params.insert_or_assign("sensitivity", ActionParamValue::from_f64(1.5));
  Run done = run(params);
  ASSERT_TRUE(done.result) << done.result.error().message();
  const auto& text = std::get<TextActionOutcome>(*done.result);
  EXPECT_EQ(text.action, "calibrate_tactile");
  auto doc = base::json::parse(text.text);
  ASSERT_TRUE(doc) << text.text;
  const auto& o = doc->as_object();
  EXPECT_EQ(o.find("poses_collected")->as_number().as_u64(), 4u);
  const auto& frames = o.find("frames_per_pose")->as_object();
  for (std::string_view pose : TACTILE_POSES) {
    ASSERT_NE(frames.find(pose), nullptr) << pose;
    EXPECT_GE(frames.find(pose)->as_number().as_u64().value_or(0), 50u) << pose;
  }
  EXPECT_EQ(o.find("epochs")->as_number().as_u64(), 3u);
  EXPECT_TRUE(o.find("installed")->as_bool());
  const TactileModelPaths installed = tactile_model_paths("", serial_).value();
  EXPECT_EQ(o.find("model_dir")->as_string(), installed.dir.string());
  EXPECT_TRUE(fs::is_regular_file(installed.safetensors));
  EXPECT_TRUE(o.find("verified_alive_taxels")->as_number().is_integer());

  // The finished run directory: the four step bags (the trained model moved to its installed
  // place), no ".partial".
  const std::vector<std::string> runs = entry_names(data_dir());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].starts_with("run_") && !runs[0].ends_with(".partial")) << runs[0];
  EXPECT_EQ(
      entry_names(data_dir() / runs[0]),
      (std::vector<std::string>{"step1_666f75725f66696e6765725f4c5f7468756d625f696e.bag",
                                "step2_636c61775f6375726c.bag", "step3_616264756374696f6e.bag",
                                "step4_66696e6765725f746f5f70616c6d.bag"}));
  auto sensitivity = device_->param_store()->lookup("algorithms.tactile_binary.sensitivity");
  ASSERT_TRUE(sensitivity);
  EXPECT_EQ(sensitivity->value<double>(), 1.5);

  // The phases in order.
  std::vector<std::string> phases;
  for (const std::string& s : done.states) {
    if (phases.empty() || phases.back() != s) phases.push_back(s);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"collect", "pose_ok", "collect", "pose_ok", "collect",
                                              "pose_ok", "collect", "pose_ok", "check", "train",
                                              "verify", "install", "done"}));
}

// A cancellation at each phase, after a run that installed a model: the cancelled run's partial
// directory stays, the installed model too.
TEST_P(TactileCalibrationSim, ACancelledRunLeavesItsPartialDirectoryAndTheModel) {
  const std::string phase = GetParam();
  Run first = run(quick(2.0f));
  ASSERT_TRUE(first.result) << first.result.error().message();
  const TactileModelPaths installed = tactile_model_paths("", serial_).value();
  ASSERT_TRUE(fs::is_regular_file(installed.safetensors));
  const std::string model_before = file_bytes(installed.safetensors);
  base::channel::CancellationToken cancel;
  const std::vector<std::string> before = entry_names(data_dir());
  bool train_reported = false;
  // 3 s a pose: on a loaded machine the hand solver's poses can lag the tactile frames by
  // more than the 50 ms pairing window for over half of them; the run needs 50 paired frames.
  Run cancelled = run(quick(3.0f), cancel, [&, phase](const FeedbackEvent& e) {
    const std::string state = e.string("state").value_or("");
    // Training is cancelled from its first epoch report, after its start event.
    if (state == "train" && e.u32("epoch").value_or(0) > 0) train_reported = true;
    if (state == phase && phase != "collect" && (phase != "train" || train_reported))
      cancel.cancel();
    // Collection: during the second pose, once the first pose's bag is on disk.
    if (phase == "collect" && state == "collect" && e.u32("step_index") == 1u &&
        e.f32("collect_elapsed")) {
      cancel.cancel();
    }
  });
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error().message(),
            "Execute error [calibrate_tactile] (0x4103): calibrate_tactile cancelled");
  EXPECT_NE(std::find(cancelled.states.begin(), cancelled.states.end(), phase),
            cancelled.states.end())
      << "never reached " << phase;
  std::vector<std::string> added;
  for (const std::string& n : entry_names(data_dir())) {
    if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].ends_with(".partial")) << added[0];
  EXPECT_EQ(file_bytes(installed.safetensors), model_before);
}

INSTANTIATE_TEST_SUITE_P(, TactileCalibrationSim,
                         ::testing::Values("collect", "check", "train", "verify"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_F(TactileCalibrationSim, ASecondRunOnTheDeviceIsRefusedAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, release = false;
  std::thread first([&] {
    Run r = run({}, {}, {}, [&](const TactilePrompt&) -> std::uint8_t {
      std::unique_lock lock(mutex);
      asked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return 2;
    });
    EXPECT_EQ(r.result.error().message(),
              "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user");
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return asked; }));
  }
  const auto started = std::chrono::steady_clock::now();
  Run second = run({});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().kind(), SdkError::Kind::TactileCalibrationAlreadyInProgress);
  EXPECT_EQ(second.result.error().message(),
            "Tactile calibration already in progress for device 'tactile_glove'. Please wait for "
            "the current "
            "calibration to complete.");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  // The permit came back with the first run's end.
  Run third = run({{"sensitivity", ActionParamValue::from_f64(2.0)},
                   {"install", ActionParamValue::from_bool(false)}});
  EXPECT_EQ(third.result.error().message(),
            "Internal error: calibrate_tactile: sensitivity only applies when install=true");
}

TEST_F(TactileCalibrationSim, RetriedPosesAreRecordedAgainAndAnUnknownReviewAnswerAborts) {
  // Ready: 5 starts the pose. Review of the first pose: three retries, then keep; of the
  // second: 5, which aborts.
  std::vector<std::string> asked;
  std::vector<std::uint8_t> reviews{1, 1, 1, 0, 5};
  std::size_t review = 0;
  Run r = run(quick(2.5f), {}, {}, [&](const TactilePrompt& p) -> std::uint8_t {
    asked.push_back(p.name);
    if (p.name == "pose_ready") return 5;
    return reviews.at(review++);
  });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user");
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "pose_ready", "pose_review", "pose_ready", "pose_review", "pose_ready",
                       "pose_review", "pose_ready", "pose_review", "pose_ready", "pose_review"}));
  const std::vector<std::string> runs = entry_names(data_dir());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].ends_with(".partial"));
  EXPECT_EQ(entry_names(data_dir() / runs[0]),
            (std::vector<std::string>{"step1_666f75725f66696e6765725f4c5f7468756d625f696e.bag",
                                      "step2_636c61775f6375726c.bag"}));
}

}  // namespace
}  // namespace ovix::sdk
