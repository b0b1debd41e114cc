// The recorders of the IMU-mount calibration's steps, fed one message at a time with the
// sample time as the wall clock: rest gating, the palm-down check, the completion rules, time
// jumps and the EMF buffer of finger and palm steps; pairing, the 256-entry queues, windows
// and the end rules of the thumb pinch.

#include "sdk/calibration/imu_mount/step_collect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sdk/device/glove/handlers/hand_model.hpp"
#include "support/glove_synth/imu_mount_protocols.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk {
namespace {

using Kind = glove::ImuMountStep::Kind;
// The synthetic streams run at 100 Hz, so one sample stands for 10 ms and counts of buffered
// frames convert directly: 3 s is 300 frames.
constexpr double kHz = 100;
constexpr double kDt = 1.0 / kHz;

// The events a recorder sent, by state.
struct Events {
  std::vector<FeedbackEvent> all;
  // The pointers point into `all`, so they hold only until the next event is appended. The tests
  // therefore call this after feeding a recorder and ask again once they have fed it more.
  std::vector<const FeedbackEvent*> of(std::string_view state) const {
    std::vector<const FeedbackEvent*> out;
    for (const auto& e : all) {
      if (e.string("state") == state) out.push_back(&e);
    }
    return out;
  }
};

// The callback keeps a reference to `log`, so the Events object has to outlive the recorder built
// from these events. The tests declare it first for that reason.
StepEvents step_events(Kind kind, std::size_t finger, Events& log) {
  return StepEvents{{kind, finger}, 1, 6, [&log](const FeedbackEvent& e) { log.all.push_back(e); }};
}

// A missing or non-numeric field gives NaN. NaN fails equality, ordering and EXPECT_NEAR checks
// alike, so an absent field can't pass for a zero.
double f64(const FeedbackEvent& e, std::string_view key) {
  const auto* v = e.find(key);
  return v && v->as_f64() ? *v->as_f64() : std::nan("");
}

// The defaults describe a hand at rest: no turning, and gravity along -z, which is the 0 degree
// case of the palm-down check further down.
algorithms::ImuSample sample(double t, Eigen::Vector3d gyro = Eigen::Vector3d::Zero(),
                             Eigen::Vector3d accel = {0, 0, -9.81}) {
  return {t, gyro, accel};
}

core::EmfPoseArray emf_frame(double t, float confidence = 0.95f) {
  core::EmfPoseArray f;
  // Rounding, not truncating, keeps an accumulated time such as 1.0099999 s at 1'010'000 us. A
  // time of 0 gives the stamp 0, which the recorders treat as no time at all.
  f.header.timestamp_us = static_cast<std::uint64_t>(std::llround(t * 1e6));
  f.poses.resize(5);
  for (auto& p : f.poses) {
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = confidence;
  }
  return f;
}

// Feeds a recorder at 100 Hz: `rate` (rad/s) about x for `seconds`; returns true once the
// recorder says the recording is complete. An EMF frame goes with every sample.
struct Feeder {
  RestGatedRecorder& recorder;
  // The clock carries over from one run to the next, so successive calls form one unbroken stream.
  // A test makes a time jump by adding to it.
  double t = 1.0;
  bool done = false;
  bool run(double seconds, double rate = 0, bool emf = true) {
    // The 1e-9 absorbs the rounding that repeated additions of kDt build up, which could otherwise
    // add a sample. The time also advances after the completing sample, so `t` ends one period
    // past the last one fed. Once `done` is set, further runs feed nothing.
    for (double end = t + seconds; t < end - 1e-9 && !done; t += kDt) {
      // The EMF frame goes in before the IMU sample of the same time, so it is already buffered if
      // that sample is the one that starts the recording.
      if (emf) recorder.on_emf(emf_frame(t));
      done = recorder.on_imu(sample(t, {rate, 0, 0}), t);
    }
    return done;
  }
  // A sweep of `degrees` at 1.5 rad/s (negative degrees turn back).
  bool sweep(double degrees) {
    const double rate = degrees > 0 ? 1.5 : -1.5;
    // The duration is the angle over the rate: 90 degrees is 1.571 rad, which takes 1.047 s at 1.5
    // rad/s. That is 105 whole samples, or about 90.2 degrees, so sweeps overshoot slightly.
    return run(std::abs(degrees) * std::numbers::pi / 180 / 1.5, rate);
  }
};

TEST(RestGatedRecorder, RecordingStartsAtTheRestStartWithItsSamplesAndFrames) {
  Events log;
  RestGatedRecorder r(step_events(Kind::Finger, 1, log), std::nullopt, 1.0);
  r.start();
  Feeder f{r};
  // 1.0 rad/s is well above the 0.2 rad/s rest limit, so no stretch of these 20 s can count as
  // rest.
  EXPECT_FALSE(f.run(20, 1.0)) << "a wearer who keeps moving never starts";
  EXPECT_FALSE(r.recording());
  EXPECT_TRUE(log.of("recording").empty());
  ASSERT_FALSE(log.of("waiting_rest").empty());
  EXPECT_EQ(f64(*log.of("waiting_rest").front(), "rest_elapsed"), 0);
  EXPECT_EQ(f64(*log.of("waiting_rest").front(), "rest_target"), 3.0);
  // Waiting events at most every 0.3 s: 20 s of waiting send about 67, never one per sample.
  EXPECT_LE(log.of("waiting_rest").size(), 70u);

  const double rest_from = f.t;
  EXPECT_FALSE(f.run(2.9));
  EXPECT_FALSE(r.recording());
  // The window still holds moving samples at first, and its mean drops below 0.2 rad/s only after
  // about 0.2 s. A 3 s rest is then complete at about 3.2 s: after the 2.9 s fed above, but within
  // the 3.3 s reached here.
  f.run(0.4);
  ASSERT_TRUE(r.recording());
  const auto& c = r.collection();
  ASSERT_FALSE(c.samples.empty());
  // The rest begins once the 0.25 s window's mean falls below 0.2 rad/s.
  EXPECT_NEAR(c.samples.front().t, rest_from, 0.25);
  ASSERT_TRUE(c.emf);
  ASSERT_FALSE((*c.emf)[1].empty());
  EXPECT_GE((*c.emf)[1].front().t, c.samples.front().t - 1e-9) << "no frame from before the rest";
  EXPECT_LE((*c.emf)[1].front().t, c.samples.front().t + kDt + 1e-9);
  // The frames held while waiting have left the buffer; those of the rest are now found in the
  // collection.
  EXPECT_EQ(r.buffered_emf_frames(), 0u);
  // The start's event, then (the progress timer being over 0.5 s old) the first analysis.
  const auto rec = log.of("recording");
  ASSERT_GE(rec.size(), 1u);
  EXPECT_EQ(f64(*rec[0], "elapsed"), 0);
  EXPECT_EQ(rec[0]->u32("phases"), 0u);
  EXPECT_GE(f64(*rec[0], "trailing_rest_s"), 3.0);
}

TEST(RestGatedRecorder, FingerAndPalmCompletionRules) {
  struct Case {
    const char* name;
    Kind kind;
    std::vector<double> sweeps;  // degrees, with 1.5 s of rest between them
    double tail_s;
    bool complete;
  };
  // Each incomplete case differs from a passing one in a single respect: the number of sweeps, the
  // size of the second, the rest afterwards or the total angle. The 380 degree palm case even
  // rests longer than the 420 degree one, so only the angle can hold it back.
  const Case cases[] = {
      {"one finger sweep, long rest", Kind::Finger, {90}, 4.0, false},
      {"two sweeps, the second 60 degrees", Kind::Finger, {90, -60}, 3.0, true},
      {"two sweeps, the second 35 degrees", Kind::Finger, {90, -35}, 3.0, false},
      {"two sweeps, 1.5 s of rest after", Kind::Finger, {90, -60}, 1.5, false},
      {"palm 380 degrees", Kind::Palm, {190, 190}, 4.0, false},
      {"palm 420 degrees", Kind::Palm, {210, 210}, 3.0, true},
  };
  for (const Case& c : cases) {
    Events log;
    RestGatedRecorder r(step_events(c.kind, 1, log), std::nullopt, 1.0);
    Feeder f{r};
    // The palm step starts after a shorter rest than the 3 s of a finger step, so 2.5 s is enough
    // for it.
    f.run(c.kind == Kind::Palm ? 2.5 : 3.5);
    ASSERT_TRUE(r.recording()) << c.name;
    for (std::size_t i = 0; i < c.sweeps.size(); ++i) {
      f.sweep(c.sweeps[i]);
      // The pause separates the sweeps into phases. None follows the last sweep here, because
      // `tail_s` supplies that rest.
      if (i + 1 < c.sweeps.size()) f.run(1.5);
    }
    f.run(c.tail_s);
    EXPECT_EQ(f.done, c.complete) << c.name;
    const auto rec = log.of("recording");
    ASSERT_GE(rec.size(), 2u) << c.name;
    const FeedbackEvent& last = *rec.back();
    // Phases are counted even where the step stays incomplete: the 35 degree sweep still makes a
    // second phase. The fallback of 99 matches no case, so a missing field fails.
    EXPECT_EQ(last.u32("phases").value_or(99), c.sweeps.size()) << c.name;
    double total = 0;
    for (double d : c.sweeps) total += std::abs(d);
    // The swept angle adds up magnitudes, so 90 degrees and then 60 back gives 150, not the net
    // 30. The 15 degree tolerance leaves room for detecting where each sweep begins and ends.
    EXPECT_NEAR(f64(last, "swept_deg"), total, 15) << c.name;
  }
}

TEST(RestGatedRecorder, TimeJumpsResetAndTheEmfBufferKeepsTheNewest600Frames) {
  // The two gaps lie on either side of the 5 s limit. `f.t` already stands one period past the
  // last sample, so the recorder sees steps of 4.91 s and 6.01 s.
  for (const double gap : {4.9, 6.0}) {
    Events log;
    test::LogCapture logs;
    RestGatedRecorder r(step_events(Kind::Palm, 0, log), std::nullopt, 1.0);
    Feeder f{r};
    f.run(2.5);
    ASSERT_TRUE(r.recording());
    f.t += gap;
    // Five samples are enough to show the jump but far too few for a new rest, so a recorder that
    // was reset is still waiting when it is checked.
    f.run(0.05);
    EXPECT_EQ(r.recording(), gap < 5) << gap;
    const bool logged = logs.has_prefix("calibrate_imu_mount: IMU timestamp jumped ");
    EXPECT_EQ(logged, gap > 5) << gap;
  }
  Events log;
  RestGatedRecorder r(step_events(Kind::Finger, 2, log), std::nullopt, 1.0);
  // Counting starts at 1 because a frame at time 0 would be ignored, as the end of this test
  // shows. The 601st frame pushes the buffer past its limit, and the count stays at 600.
  for (int i = 1; i <= 601; ++i) r.on_emf(emf_frame(i * 0.01));
  EXPECT_EQ(r.buffered_emf_frames(), 600u);
  core::EmfPoseArray unstamped = emf_frame(0);
  r.on_emf(unstamped);
  EXPECT_EQ(r.buffered_emf_frames(), 600u) << "a frame without a time is ignored";
}

TEST(RestGatedRecorder, PalmDownCheckAtTheEndOfTheRest) {
  // The check's reference: palm side +z, B and r_rx the identity; an identity orientation.
  glove::PalmDownReference reference;
  // Gravity is tilted in the x-z plane with its length kept at 9.81: 0 degrees gives (0, 0,
  // -9.81), 90 gives (9.81, 0, 0) and 180 gives (0, 0, 9.81). The angle the recorder reports
  // should therefore equal the input.
  const auto accel_at = [](double degrees) -> Eigen::Vector3d {
    const double a = degrees * std::numbers::pi / 180;
    return Eigen::Vector3d(std::sin(a), 0, -std::cos(a)) * 9.81;
  };
  struct Case {
    const char* name;
    Kind kind;
    double degrees;
    bool frames;
    bool records;
  };
  const Case cases[] = {
      {"palm down", Kind::Finger, 0, true, true},
      {"59.9 degrees", Kind::Finger, 59.9, true, true},
      {"60.1 degrees", Kind::Finger, 60.1, true, false},
      {"palm up", Kind::Finger, 180, true, false},
      {"no clean frame", Kind::Finger, 0, false, false},
      {"the palm step never checks", Kind::Palm, 180, false, true},
  };
  for (const Case& c : cases) {
    Events log;
    test::LogCapture logs;
    RestGatedRecorder r(step_events(c.kind, 1, log), reference, 1.0);
    double t = 1.0;
    // Four seconds cover one full 3 s rest and its check, but not a second rest after a refusal.
    // The loop stops as soon as a recording starts.
    for (; t < 5.0 && !r.recording(); t += kDt) {
      r.on_emf(emf_frame(t, c.frames ? 0.95f : 0.5f));
      (void)r.on_imu(sample(t, Eigen::Vector3d::Zero(), accel_at(c.degrees)), t);
    }
    EXPECT_EQ(r.recording(), c.records) << c.name;
    const auto refused = log.of("palm_not_down");
    if (c.records) {
      EXPECT_TRUE(refused.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(refused.empty()) << c.name;
    EXPECT_EQ(f64(*refused[0], "limit_deg"), 60.0);
    // A refusal carries either the measured angle or a reason, never both: without a clean frame
    // there is no orientation to measure an angle from.
    if (c.frames) {
      EXPECT_NEAR(f64(*refused[0], "angle_deg"), c.degrees, 1e-6) << c.name;
      EXPECT_FALSE(refused[0]->string("reason")) << c.name;
      EXPECT_TRUE(logs.has_prefix("calibrate_imu_mount: step 'index' palm not facing down (Some("))
          << c.name;
    } else {
      EXPECT_EQ(refused[0]->string("reason"), "no clean EMF frame during rest");
      EXPECT_FALSE(refused[0]->find("angle_deg"));
      EXPECT_TRUE(logs.has(
          "calibrate_imu_mount: step 'index' palm not facing down (None°), waiting again"));
    }
    // A refusal empties the attempt and waits for a new rest of 3 s.
    EXPECT_EQ(r.buffered_emf_frames() < 310, true) << c.name;
  }
}

// --- thumb pinch ---

core::EmfPoseArray thumb_frame(std::uint64_t us, float confidence = 1.0f) {
  core::EmfPoseArray f;
  // The stamp is passed in whole microseconds, so a test can give an EMF frame and a joint frame
  // the very same integer to pair on.
  f.header.timestamp_us = us;
  f.poses.resize(5);
  for (auto& p : f.poses) {
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = confidence;
  }
  return f;
}

core::HandJointAngles joints(std::uint64_t us, const test::glove_synth::FingerAngles& angles) {
  core::HandJointAngles j;
  j.header.timestamp_us = us;
  j.fingers.resize(5);
  for (std::size_t f = 0; f < 5; ++f) {
    // The copy stops at the shorter of the given angles and five; joints that were not given keep
    // their default value.
    for (std::size_t k = 0; k < angles[f].size() && k < 5; ++k)
      j.fingers[f].angles[k] = angles[f][k];
    j.fingers[f].confidence = 1;
  }
  return j;
}

// Each test gets its own recorder, fed through one running clock. `log_` is declared before
// `recorder_`, so it is destroyed after the recorder whose callback refers to it.
class PinchRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = PinchRecorder::create(step_events(Kind::ThumbPinch, 0, log_), model_, 1.0);
    ASSERT_TRUE(r) << r.error().message();
    recorder_.emplace(std::move(*r));
    auto poses = test::glove_synth::pinch_poses(model_, true);
    ASSERT_TRUE(poses) << poses.error();
    poses_ = std::move(*poses);
  }
  // 100 Hz of thumb samples (and palm samples, paired frames of `angles`) for `seconds`.
  bool run(double seconds, const test::glove_synth::FingerAngles* angles = nullptr,
           double rate = 0) {
    bool done = false;
    for (double end = t_ + seconds; t_ < end - 1e-9 && !done; t_ += kDt) {
      const auto us = static_cast<std::uint64_t>(std::llround(t_ * 1e6));
      recorder_->on_palm(sample(t_));
      // Without angles only the two IMUs are fed, which is how the tests bring the thumb to rest
      // before any frame pairs. With angles, both messages carry the same stamp and pair at once.
      if (angles) {
        recorder_->on_emf(thumb_frame(us));
        recorder_->on_joints(joints(us, *angles));
      }
      // Completion comes from the thumb sample alone, fed last so that the palm sample and frames
      // of the same instant are already in. An error fails the test but doesn't count as done.
      auto d = recorder_->on_thumb(sample(t_, {rate, 0, 0}), t_);
      EXPECT_TRUE(d);
      done = d && *d;
    }
    return done;
  }
  Events log_;
  std::string model_ = glove::builtin_hand_urdf(HandSide::Right);
  std::optional<PinchRecorder> recorder_;
  std::vector<test::glove_synth::PinchPose> poses_;
  test::glove_synth::FingerAngles open_ = test::glove_synth::relaxed_angles(0, true);
  double t_ = 1.0;
};

TEST_F(PinchRecorderTest, FramesPairByTimeStampInEitherOrderAndUnpairedOnesAgeOut) {
  recorder_->on_emf(thumb_frame(1000));
  recorder_->on_joints(joints(1000, open_));
  recorder_->on_joints(joints(2000, open_));
  // A low confidence doesn't prevent pairing. It only keeps the pair out of the clean count, hence
  // two frames but one clean.
  recorder_->on_emf(thumb_frame(2000, 0.5f));
  EXPECT_EQ(recorder_->frames(), 2u);
  EXPECT_EQ(recorder_->clean_frames(), 1u);
  EXPECT_EQ(recorder_->emf_waiting() + recorder_->joints_waiting(), 0u);
  // The stamps run from 10'000 to 10'256, one more than the queue holds, so 10'000 is dropped and
  // 10'001 becomes the oldest. The joint frame for 10'000 then finds no partner and stays waiting
  // to the end of the test.
  for (std::uint64_t i = 0; i < 257; ++i) recorder_->on_emf(thumb_frame(10'000 + i));
  EXPECT_EQ(recorder_->emf_waiting(), 256u);
  recorder_->on_joints(joints(10'000, open_));
  EXPECT_EQ(recorder_->frames(), 2u) << "the oldest unpaired frame was dropped";
  recorder_->on_joints(joints(10'001, open_));
  EXPECT_EQ(recorder_->frames(), 3u);
  // Unusable messages are ignored: no time stamp, no pose, fewer than five fingers, NaN.
  core::EmfPoseArray empty = thumb_frame(20'000);
  empty.poses.clear();
  recorder_->on_emf(empty);
  recorder_->on_emf(thumb_frame(0));
  core::HandJointAngles four = joints(20'000, open_);
  four.fingers.resize(4);
  recorder_->on_joints(four);
  core::HandJointAngles bad = joints(20'000, open_);
  bad.fingers[3].angles[1] = std::nan("");
  recorder_->on_joints(bad);
  EXPECT_EQ(recorder_->joints_waiting(), 1u) << "only the unpaired joint frame of 10 ms waits";
}

TEST_F(PinchRecorderTest, RestOnTheThumbStartsTheRecordingWhichEndsAfter40Seconds) {
  for (int i = 0; i < 300; ++i) recorder_->on_palm(sample(1.0 + i * kDt));
  EXPECT_FALSE(recorder_->recording()) << "palm samples never start it";
  EXPECT_FALSE(run(1.9));
  EXPECT_FALSE(recorder_->recording());
  EXPECT_FALSE(run(0.3));
  ASSERT_TRUE(recorder_->recording());
  const auto rec = log_.of("recording");
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(f64(*rec[0], "clean_frac"), 0) << "no paired frame yet";
  EXPECT_EQ(rec[0]->u32("pinch_target"), 2u);
  // The recording started at the rest's start (1.01 s): it ends 40 s later.
  EXPECT_FALSE(run(37.5, &open_));
  EXPECT_TRUE(run(2.0, &open_));
  // The last sample falls at about 41.01 s, and the loop steps once more after it.
  EXPECT_NEAR(t_, 41.02, 0.015);
  const auto records = recorder_->take();
  ASSERT_FALSE(records.empty());
  EXPECT_GE(records.front().time, 1.0);
  // The comparison is strict, so records that share a time pass in either order.
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                             [](const auto& a, const auto& b) { return a.time < b.time; }));
}

TEST_F(PinchRecorderTest, WindowsCountHeldPinchesAndTheEighthEndsTheRecordingASecondLater) {
  ASSERT_FALSE(run(2.5));
  ASSERT_TRUE(recorder_->recording());
  // Held 0.2 s and released: not counted; a turn of the thumb during the hold cancels it.
  run(0.2, &poses_[0].angles);
  run(0.5, &open_);
  // The pose is held for 0.4 s in all, longer than the 0.3 s that counts. Only the turn at 0.5
  // rad/s in the second half keeps it from counting.
  run(0.2, &poses_[0].angles);
  run(0.2, &poses_[0].angles, 0.5);
  run(0.5, &open_);
  EXPECT_EQ(recorder_->windows()[0], 0u);
  double eighth = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& pose : poses_) {
      EXPECT_FALSE(run(0.5, &pose.angles));
      // After the last pose this marks the end of the hold, 0.2 s after the pinch was counted. The
      // 0.5 s of open hand that follows brings the time since the count to 0.7 s, so the recording
      // is still running when the loop ends and stops about 0.3 s into the next run.
      eighth = t_;
      EXPECT_FALSE(run(0.5, &open_));
    }
  }
  for (std::uint32_t n : recorder_->windows()) EXPECT_EQ(n, 2u);
  EXPECT_TRUE(run(2.0, &open_));
  // Counted 0.3 s into the last hold, the end one second after it.
  EXPECT_NEAR(t_, eighth - 0.2 + 1.0, 0.05);
}

TEST_F(PinchRecorderTest, AThumbTimeJumpStartsAgainWithAFreshDetector) {
  ASSERT_FALSE(run(2.5));
  ASSERT_TRUE(recorder_->recording());
  run(0.5, &poses_[0].angles);
  EXPECT_EQ(recorder_->windows()[0], 1u);
  test::LogCapture logs;
  t_ += 6.0;
  // No angles are passed, so no new pair can form and the zero frame count below reflects the
  // reset itself. The true step is 6.01 s, which the log shows with one decimal as 6.0.
  run(0.05);
  EXPECT_FALSE(recorder_->recording());
  EXPECT_EQ(recorder_->windows()[0], 0u);
  EXPECT_EQ(recorder_->frames(), 0u);
  EXPECT_TRUE(
      logs.has("calibrate_imu_mount: IMU timestamp jumped 6.0s, step 'thumb_pinch' buffer reset"));
}

}  // namespace
}  // namespace ovix::sdk
