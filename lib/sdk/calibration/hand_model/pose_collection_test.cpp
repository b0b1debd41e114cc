#include "sdk/calibration/hand_model/pose_collection.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "sdk/calibration/hand_model/pose_test_frames.hpp"
#include "sdk/typed/feedback_fields.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace ovix::sdk::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A hand script: each frame advances the fake clock by 10 ms and shows the hand given by the
// script's function of the frame number; after `frames_left` frames the stream ends with `end`.
class ScriptedFrames final : public PoseFrameSource {
 public:
  ScriptedFrames(std::function<core::EmfPoseArray(int)> hand, Clock::time_point& now,
                 int frames_left, SdkError end = SdkError::stream_closed())
      : hand_(std::move(hand)), now_(now), left_(frames_left), end_(std::move(end)) {}

  asio::awaitable<Result<core::EmfPoseArray, SdkError>> recv() override {
    if (left_-- <= 0) co_return fail(end_);
    now_ += 10ms;
    core::EmfPoseArray f = hand_(n_);
    f.header.seq = static_cast<std::uint32_t>(n_++);
    co_return f;
  }
  int frames() const { return n_; }

 private:
  std::function<core::EmfPoseArray(int)> hand_;
  Clock::time_point& now_;
  int left_;
  SdkError end_;
  int n_ = 0;
};

// A pinching hand (thumb 3 cm from every fingertip), flat (rpy 0), still.
core::EmfPoseArray pinching(float jitter = 0) {
  return test_frame({{{0, 0, 0}},
                     {{0.03f + jitter, 0, 0}},
                     {{0, 0.03f, 0}},
                     {{0, 0, 0.03f}},
                     {{0.02f, 0.02f, 0}}});
}
// The same hand 10 cm away from the fingers' pinch: distance checks fail.
core::EmfPoseArray open_hand() {
  return test_frame(
      {{{0, 0, 0}}, {{0.1f, 0, 0}}, {{0, 0.1f, 0}}, {{0, 0, 0.1f}}, {{0.1f, 0.1f, 0}}});
}

struct Harness {
  Clock::time_point now{};
  std::vector<FeedbackEvent> events;
  CollectionInputs inputs(PoseFrameSource& source, std::vector<std::string_view> poses) {
    CollectionInputs in;
    in.frames = &source;
    for (std::string_view p : poses) in.poses.push_back(find_calibration_pose(p));
    in.feedback = [this](const FeedbackEvent& e) { events.push_back(e); };
    in.now = [this] { return now; };
    return in;
  }
  std::vector<std::string> states(std::uint32_t step) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.u32("step_index") == step && (out.empty() || out.back() != *e.string("state"))) {
        out.push_back(*e.string("state"));
      }
    }
    return out;
  }
};

TEST(PoseCollection, EachPoseHoldsASecondThenCollectsASecond) {
  Harness run;
  // Still for pose 1 (done at frame 219); then a movement (frames 300-319 alternate), then still.
  ScriptedFrames source(
      [](int n) { return n >= 300 && n < 320 ? pinching(n % 2 ? 0.02f : 0) : pinching(); }, run.now,
      2000);
  auto result = test::run_task(collect_poses(run.inputs(source, {"pinch_index", "pinch_middle"})));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), 2u);
  // 20 frames fill the window, 1 s of holding (100 frames), then 1 s of collecting: the frame
  // that completes the hold is the first collected one, 101 frames in all.
  EXPECT_EQ(result->at("pinch_index").size(), 101u);
  EXPECT_EQ(result->at("pinch_middle").size(), 101u);
  EXPECT_EQ(run.states(0), (std::vector<std::string>{"waiting_stable", "collecting", "done"}));
  EXPECT_EQ(run.states(1),
            (std::vector<std::string>{"waiting_movement", "waiting_stable", "collecting", "done"}));
  const FeedbackEvent& done = run.events.back();
  EXPECT_EQ(done.u32("frames_collected"), 101u);
  EXPECT_EQ(done.u32("step_total"), 2u);
  EXPECT_EQ(done.string("step_name"), "pinch_middle");
  // At most one event per 0.3 s besides the immediate "collecting" and "done" ones.
  int progress = 0;
  for (const auto& e : run.events) progress += e.u32("step_index") == 0u ? 1 : 0;
  EXPECT_LE(progress, 2 + 9);
  const auto collecting =
      std::find_if(run.events.begin(), run.events.end(),
                   [](const FeedbackEvent& e) { return e.string("state") == "collecting"; });
  ASSERT_NE(collecting, run.events.end());
  EXPECT_EQ(collecting->f32("collect_elapsed"), 0.0f);
  EXPECT_EQ(collecting->f32("variance_target"), 0.0002f);
  EXPECT_TRUE(collecting->string("diag_metrics_json"));
}

TEST(PoseCollection, AFailedCheckDiscardsTheCollectionAndNeedsAFreshHold) {
  test::LogCapture capture;
  Harness run;
  // Collection starts at frame 119; frames 170-174 leave the pose.
  ScriptedFrames source([](int n) { return n >= 170 && n < 175 ? open_hand() : pinching(); },
                        run.now, 2000);
  auto result = test::run_task(collect_poses(run.inputs(source, {"pinch_index"})));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->at("pinch_index").size(), 101u);
  EXPECT_TRUE(
      capture.has("[calibrate] Pose 'pinch_index' moved during collection, discarding 51 frames "
                  "and restarting hold"))
      << capture.all();
  // The open frames leave the stillness window 20 frames later; then a fresh second of hold
  // and one of collection.
  EXPECT_EQ(source.frames(), 175 + 19 + 100 + 101);
}

TEST(PoseCollection, SkippedConstraintsLeaveOnlyStillness) {
  Harness run;
  ScriptedFrames source([](int) { return open_hand(); }, run.now, 2000);
  CollectionInputs in = run.inputs(source, {"pinch_index"});
  in.skip_constraints = true;
  auto result = test::run_task(collect_poses(std::move(in)));
  ASSERT_TRUE(result) << result.error().message();
  for (const auto& e : run.events) EXPECT_NE(e.boolean("constraints_ok"), false);
}

TEST(PoseCollection, FailuresEndTheLoopWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<core::EmfPoseArray(int)> hand;
    int frames;
    SdkError end;
    bool cancel;
    std::string message;
  };
  const Case cases[] = {
      {"never still: the pose times out", [](int n) { return pinching(n % 2 ? 0.03f : 0); }, 20000,
       SdkError::stream_closed(), false,
       "Execute error [calibrate] (0x4101): Pose 'pinch_index' timed out after 120s"},
      {"stream closed", [](int) { return open_hand(); }, 50, SdkError::stream_closed(), false,
       "Execute error [calibrate] (0x4102): EMF data stream closed during pose 'pinch_index'"},
      {"disconnected", [](int) { return open_hand(); }, 50, SdkError::disconnected(), false,
       "Execute error [calibrate] (0x4102): EMF data stream closed during pose 'pinch_index'"},
      {"another error passes unchanged", [](int) { return open_hand(); }, 50,
       SdkError::deserialize_error("bad"), false, "Deserialization error: bad"},
      {"cancelled", [](int) { return open_hand(); }, 50, SdkError::stream_closed(), true,
       "Execute error [calibrate] (0x4103): Calibration cancelled by user"},
  };
  for (const Case& c : cases) {
    Harness run;
    ScriptedFrames source(c.hand, run.now, c.frames, c.end);
    CollectionInputs in = run.inputs(source, {"pinch_index"});
    if (c.cancel) in.cancel.cancel();
    auto result = test::run_task(collect_poses(std::move(in)));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ovix::sdk::testing
