// The tactile calibration's parameter checks, quality warnings, step-bag test and prompt wait,
// and the pose collector over streams the test feeds: pairing and the 50-frame floor, legacy
// 768-value frames, cancellation, the frame cap and the written bag.

#include "sdk/calibration/tactile/calibrate_tactile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "base/json/write.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/ids.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "tactile_calibrator/bag.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using tactile_calibration::CollectEvent;
using tactile_calibration::CollectProgress;
using tactile_calibration::CollectRequest;
using tactile_calibration::CollectStats;

// Each row feeds one parameter map to the parser and names either the error it must give or the
// values it must return. Rows that leave out trailing members also check the defaults.
TEST(TactileCalibrationParams, DefaultsChecksAndTheirTexts) {
  const auto f64 = ActionParamValue::from_f64;
  struct Case {
    const char* name;
    ActionParams params;
    std::string error;  // empty: accepted
    // These initialisers are the expected defaults: a row with an absent or ignored parameter is
    // compared against 30 seconds, 60 epochs and install on. Rows fill them by position, so the
    // member order must not change without changing the rows.
    float seconds = 30;
    std::uint32_t epochs = 60;
    bool install = true;
    std::optional<double> sensitivity;
  };
  // A value of the wrong kind keeps the default instead of failing: the text "5" leaves 30
  // seconds, and the number 0 for install leaves it true. An integer 5 does count as a number of
  // seconds. The upper bounds are inclusive, so 3600 and 10000 pass while 3600.5 and 10001 are
  // refused. The last row breaks two rules at once and fixes which one is reported.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"i32 seconds",
       {{"seconds_per_pose",
         {core::schema_id_of<std::int32_t>, core::compact_to_bytes(std::int32_t{5})}}},
       "",
       5},
      {"text seconds ignored", {{"seconds_per_pose", ActionParamValue::from_string("5")}}, ""},
      {"seconds 0", {{"seconds_per_pose", f64(0)}}, "seconds_per_pose must be > 0"},
      {"seconds negative", {{"seconds_per_pose", f64(-1)}}, "seconds_per_pose must be > 0"},
      {"seconds NaN", {{"seconds_per_pose", f64(std::nan(""))}}, "seconds_per_pose must be finite"},
      {"seconds 3600", {{"seconds_per_pose", f64(3600)}}, "", 3600},
      {"seconds 3600.5", {{"seconds_per_pose", f64(3600.5)}}, "seconds_per_pose must be ≤ 3600"},
      {"epochs 2.5", {{"epochs", f64(2.5)}}, "epochs must be a whole number"},
      {"epochs 0", {{"epochs", ActionParamValue::from_u32(0)}}, "epochs must be ≥ 1"},
      {"epochs 10001", {{"epochs", f64(10001)}}, "epochs must be ≤ 10000"},
      {"epochs 10000", {{"epochs", f64(10000)}}, "", 30, 10000},
      {"install number", {{"install", ActionParamValue::from_u32(0)}}, ""},
      {"install false", {{"install", ActionParamValue::from_bool(false)}}, "", 30, 60, false},
      {"sensitivity 0", {{"sensitivity", f64(0)}}, "sensitivity must be positive and finite"},
      {"sensitivity negative",
       {{"sensitivity", f64(-2)}},
       "sensitivity must be positive and finite"},
      {"sensitivity inf",
       {{"sensitivity", f64(INFINITY)}},
       "sensitivity must be positive and finite"},
      {"sensitivity 1.5",
       {{"sensitivity", ActionParamValue::from_f32(1.5f)}},
       "",
       30,
       60,
       true,
       1.5},
      {"sensitivity without install",
       {{"sensitivity", f64(1.5)}, {"install", ActionParamValue::from_bool(false)}},
       "sensitivity only applies when install=true"},
      {"seconds checked before epochs",
       {{"seconds_per_pose", f64(0)}, {"epochs", f64(0)}},
       "seconds_per_pose must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_tactile_params(c.params);
    if (!c.error.empty()) {
      // An ASSERT returns from the whole test body, so a mismatch here also skips the remaining
      // rows. It has to come before the error is read.
      ASSERT_FALSE(parsed);
      // The rows hold the text without its prefix, and the comparison covers the error's kind as
      // well as its message.
      EXPECT_EQ(parsed.error(), SdkError::internal("calibrate_tactile: " + c.error));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Exact comparison is fine here because 5, 30 and 3600 have exact float values; the 1.5 given
    // as a float likewise widens to the same double.
    EXPECT_EQ(parsed->seconds_per_pose, c.seconds);
    EXPECT_EQ(parsed->epochs, c.epochs);
    EXPECT_EQ(parsed->install, c.install);
    EXPECT_EQ(parsed->sensitivity, c.sensitivity);
  }
}

// Fixes three things: the order of the warnings, that a dropped share of exactly one half stays
// silent, and how the percentage is rounded.
TEST(TactileCalibrationWarnings, InTheirOrderAndAtTheHalfBoundary) {
  const std::string no_signal =
      "no tactile signal (pressure dynamic range ~0) — is the glove worn and powered?";
  const std::string still = "joints did not move — was the motion actually performed?";
  struct Case {
    bool no_signal, moved;
    float dropped;
    std::vector<std::string> expected;
  };
  // Half the frames dropped gives no warning, so the threshold is strictly above 0.5. A share of
  // 0.999 is 99.9% and must print as 100%, which shows rounding rather than truncation.
  const std::vector<Case> cases = {
      {false, true, 0.0f, {}},
      {false, true, 0.5f, {}},
      {true,
       false,
       0.6f,
       {no_signal, still, "60% of frames dropped (no fresh pose pairing) — check the pose stream"}},
      {false,
       true,
       0.999f,
       {"100% of frames dropped (no fresh pose pairing) — check the pose stream"}},
  };
  for (const Case& c : cases) {
    CollectStats s;
    s.no_signal = c.no_signal;
    s.joints_moved = c.moved;
    s.drop_fraction = c.dropped;
    EXPECT_EQ(pose_quality_warnings(s), c.expected) << c.dropped;
  }
}

// A bag counts for step n only when the number is followed directly by an underscore and the name
// ends in lower-case ".bag".
TEST(TactileCalibrationRunDir, StepBagNames) {
  // Step 12 must not satisfy step 2, a ".bag.tmp" leftover does not count, and neither does the
  // upper-case extension. An empty pose name after the underscore does count. The name with the
  // byte 0xff, which is not valid UTF-8, is treated as absent.
  const std::vector<fs::path> paths = {"/d/step1_claw.bag",  "/d/step12_x.bag",
                                       "/d/step3_x.bag.tmp", "/d/step4_.bag",
                                       "/d/step5_x.BAG",     std::string("/d/step6_\xff.bag")};
  struct Case {
    std::uint32_t n;
    bool lacks;
  };
  for (const Case c : {Case{1, false}, Case{2, true}, Case{12, false}, Case{3, true},
                       Case{4, false}, Case{5, true}, Case{6, true}}) {
    EXPECT_EQ(run_dir_lacks_step_bag(paths, c.n), c.lacks) << c.n;
  }
}

// JSON has no NaN, so a non-finite loss has to come out as null. The number of poses is the number
// of entries in the per-pose map, here 2, and the keys come out sorted although claw_curl is given
// first. The members left unset give the false and the two nulls at the end.
TEST(TactileCalibrationResult, NullsWithoutInstallAndNonFiniteLoss) {
  TactileRunSummary s;
  s.frames_per_pose = {{"claw_curl", 70}, {"abduction", 60}};
  s.epochs = 3;
  s.best_val_loss = NAN;
  s.alive_taxels = 700;
  s.dead_pct = 5.5f;
  EXPECT_EQ(
      tactile_result_text(s),
      R"({"poses_collected":2,"frames_per_pose":{"abduction":60,"claw_curl":70},"epochs":3,)"
      R"("best_val_loss":null,"alive_taxels":700,"dead_pct":5.5,"installed":false,"model_dir":null,)"
      R"("verified_alive_taxels":null})");
}

// In the answers checked here 0 is Accept and 2 is Abort; a byte from the callback, such as 5, is
// passed through without being checked against known answers.
TEST(TactilePromptWait, AnswersCancellationAndAFailingCallback) {
  base::channel::CancellationToken never;
  // No callback: Accept at once.
  EXPECT_EQ(test::run_task(ask_prompt_callback("pose_ready", "{}", nullptr, never)), 0);
  // The callback's byte, whatever it is; the data as compact JSON.
  std::string seen;
  // The callback writes `seen` through a reference, so the string is compared only after the task
  // has finished.
  auto answer = std::make_shared<const PromptCallback>([&](TactilePrompt p) -> std::uint8_t {
    seen = p.name + " " + p.data;
    return 5;
  });
  EXPECT_EQ(test::run_task(ask_prompt_callback(
                "pose_review", pose_review_text(0, 4, "claw_curl", 70, {"low"}), answer, never)),
            5);
  EXPECT_EQ(
      seen,
      R"(pose_review {"step_index":0,"step_total":4,"step_name":"claw_curl","paired_frames":70,)"
      R"("warnings":["low"]})");
  EXPECT_EQ(pose_ready_text(1, 4, "claw_curl", 2.5f),
            R"({"step_index":1,"step_total":4,"step_name":"claw_curl","seconds_per_pose":2.5})");
  // A callback that throws: Abort, with the warning.
  test::LogCapture logs;
  // The capture above must exist before this callback runs, or its warning would be missed. The
  // exception is turned into the answer 2 and its text ends up in the log.
  auto throws = std::make_shared<const PromptCallback>(
      [](TactilePrompt) -> std::uint8_t { throw std::runtime_error("no terminal"); });
  EXPECT_EQ(test::run_task(ask_prompt_callback("pose_ready", "{}", throws, never)), 2);
  EXPECT_TRUE(logs.has("calibrate_tactile: prompt callback task failed: no terminal"));
  // Cancelled while the callback blocks: the callback is still awaited, its answer ignored.
  base::channel::CancellationToken cancel;
  // The callback holds a reference to this flag on the test's stack. If the wait gave up before
  // the callback ended, the callback would later write to a variable that no longer exists.
  std::atomic<bool> returned{false};
  auto slow = std::make_shared<const PromptCallback>([&](TactilePrompt) -> std::uint8_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    returned = true;
    return 0;
  });
  // The thread cancels through its own copy of the token, which works because copies share one
  // state. It fires after 50 ms, well inside the callback's 300 ms sleep.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  EXPECT_EQ(test::run_task(ask_prompt_callback("pose_ready", "{}", slow, cancel)), 2);
  // The answer 2 alone would also fit a wait that returned at 50 ms; the flag proves that it
  // lasted until the callback was done.
  EXPECT_TRUE(returned.load()) << "the callback ended before the answer";
  // Destroying a thread that is still joinable ends the program. The checks above are EXPECTs,
  // which do not return, so a failed one still reaches this join.
  canceller.join();
}

// Makes a frame whose statistics are known: with the default value it holds 0.5 everywhere, except
// -1 at index 1 and 0.75 at index 2. The count must be at least 3 because those two places are
// written directly.
core::TactileFrame tactile_at(std::uint64_t us, std::size_t n = 744, float value = 0.5f) {
  core::TactileFrame f;
  f.header.timestamp_us = us;
  f.data.assign(n, value);
  f.data[1] = -1.0f;
  f.data[2] = value + 0.25f;
  return f;
}

// Gives all five fingers the same angle, so the joints count as moving only if a test sends poses
// with different angles.
core::HandJointAngles pose_at(std::uint64_t us, double angle) {
  core::HandJointAngles a;
  a.header.timestamp_us = us;
  for (int f = 0; f < 5; ++f) a.fingers.push_back({{angle, angle, angle, angle, 0.0}, 1.0});
  return a;
}

// The collector over two fed streams, run on a thread of its own.
class Collector : public ::ovix::sdk::testing::HubTest {
 protected:
  template <class T>
  Subscription<T> feed(std::optional<HubSender>& tx) {
    // The channel's size is far above the 80 frames the longest test sends, so a reader that
    // starts late still finds them all.
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(4096);
    tx.emplace(std::move(sender));
    return Subscription<T>(hub, dev, "t", HubReceiver{std::move(receiver), 0, make_closed_flag()},
                           0);
  }
  template <class T>
  void send(std::optional<HubSender>& tx, const T& value) {
    // ASSERT is allowed here because the helper returns void. On failure it leaves only this
    // helper; the calling test goes on.
    ASSERT_TRUE(
        tx->send(std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(value))));
  }
  /// One posture at 1 s, then (once the collector holds it) `n` tactile frames 0.5 ms apart:
  /// up to 101 of them pair with it.
  void frames(std::size_t n, std::size_t values = 744) {
    send(pose_tx, pose_at(1'000'000, 0.25));
    // The two streams are read independently. Without this pause the first tactile frames could be
    // handled before the posture and be counted as having no pose.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (std::size_t i = 0; i < n; ++i) send(tactile_tx, tactile_at(1'000'000 + 500 * i, values));
  }
  // The default cap is far above what any test sends, so only a test that passes its own cap can
  // reach it.
  void start(float seconds, std::uint64_t cap = 1'000'000) {
    CollectRequest r;
    r.seconds = seconds;
    r.pose_name = "claw_curl";
    r.bag_path = dir.path() / "step2_claw_curl.bag";
    // The collector looks at cancellation, failure and the cap once per poll, so 20 ms keeps those
    // tests quick.
    r.poll = std::chrono::milliseconds(20);
    r.progress = [this](const CollectEvent& e) { events.push_back(e); };
    r.cancelled = [this] { return cancelled.load(); };
    started = std::chrono::steady_clock::now();
    // The request is moved out of the closure, which is why the lambda is mutable. The two
    // subscriptions are moved out of the fixture as well, so a test can start the collector only
    // once.
    running = std::async(std::launch::async, [this, r = std::move(r), cap]() mutable {
      return tactile_calibration::collect_from_streams("right", std::move(poses),
                                                       std::move(tactile), std::move(r), cap);
    });
  }
  Result<CollectStats, tactile_calibration::CollectError> result() {
    // Blocks until the collector has returned, and can be called once per start because `get`
    // empties the future. The elapsed time therefore covers the whole collection, including the
    // bag write.
    auto r = running.get();
    took = std::chrono::steady_clock::now() - started;
    return r;
  }

  test::TempDir dir;
  // Must stay declared before the two subscriptions: their initialisers call `feed`, which fills
  // these optionals. Declared later, the optionals would be constructed empty over the senders
  // just stored.
  std::optional<HubSender> tactile_tx, pose_tx;
  Subscription<core::TactileFrame> tactile{feed<core::TactileFrame>(tactile_tx)};
  Subscription<core::HandJointAngles> poses{feed<core::HandJointAngles>(pose_tx)};
  std::vector<CollectEvent> events;  // written by the collector's thread, read after `result`
  std::atomic<bool> cancelled{false};
  // Declared after the members the collector's thread uses, so it is destroyed before them. The
  // destructor of a future from `std::async` waits for its task, which keeps those members alive
  // even when a test leaves early.
  std::future<Result<CollectStats, tactile_calibration::CollectError>> running;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration took{};
};

TEST_F(Collector, FiftyPairedFramesMakeABag) {
  // The window must outlast the 150 ms pause in `frames` and leave time for the sending; 0.6 s
  // does both.
  start(0.6f);
  frames(50);
  auto stats = result();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->frames, 50u);
  EXPECT_EQ(stats->tactile_frames, 50u);
  EXPECT_EQ(stats->pose_frames, 1u);
  EXPECT_EQ(stats->drop_fraction, 0.0f);
  EXPECT_FALSE(stats->no_signal);
  // The range is 0.75 - 0.5. The -1 in each frame is left out; if it counted, the range would be
  // 1.75.
  EXPECT_EQ(stats->pressure_range, 0.25f);
  EXPECT_FALSE(stats->joints_moved) << "one posture";
  auto bag = tactile::read_bag(stats->bag_path);
  ASSERT_TRUE(bag) << bag.error().to_string();
  EXPECT_EQ(bag->pose_name, "claw_curl");
  EXPECT_EQ(bag->hand_side, "right");
  EXPECT_EQ(bag->frames, 50u);
  // Times in the bag are seconds since the first kept frame, although the frames are stamped from
  // 1 s on. The last of 50 frames is 49 steps of 500 us later, which is 0.0245 s.
  EXPECT_EQ(bag->t.front(), 0.0);
  EXPECT_DOUBLE_EQ(bag->t.back(), 0.0245);
  EXPECT_TRUE(std::isnan(bag->pressure[1])) << "a negative pressure is stored as NaN";
  EXPECT_EQ(bag->qpos[3], 0.25);
  ASSERT_FALSE(events.empty());
  // "saving" is the last event: nothing is reported once the bag is being written.
  EXPECT_EQ(std::get<tactile_calibration::CollectStatus>(events.back()).text, "saving");
}

TEST_F(Collector, APoseFiftyMillisecondsAwayPairsAndOneMicrosecondMoreDoesNot) {
  start(0.6f);
  send(pose_tx, pose_at(1'000'000, 0.25));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // These 49 frames are one short of the minimum, so the collection can succeed only if the frame
  // exactly 50,000 us away is paired too.
  for (std::size_t i = 0; i < 49; ++i) send(tactile_tx, tactile_at(1'000'000 + 500 * i));
  send(tactile_tx, tactile_at(1'050'000));  // 50,000 us after the pose: paired
  send(tactile_tx, tactile_at(1'050'001));  // 50,001 us: stale
  auto stats = result();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->frames, 50u);
  EXPECT_EQ(stats->tactile_frames, 51u);
  EXPECT_EQ(stats->drop_stale, 1u);
  EXPECT_EQ(stats->drop_no_pose, 0u);
  // The share is taken over all tactile frames received, the stale one included: 1 of 51.
  EXPECT_FLOAT_EQ(stats->drop_fraction, 1.0f / 51.0f);
}

TEST_F(Collector, FortyNineFramesAreTooFewAndNoBagIsWritten) {
  start(0.6f);
  frames(49);
  auto stats = result();
  ASSERT_FALSE(stats);
  // All three drop counters are zero, so the failure comes from the count alone, one below the
  // minimum of 50.
  EXPECT_EQ(stats.error().display(),
            "only 49 aligned frames captured — pose pipeline may be stale, or tactile is an "
            "incompatible size "
            "(drop_no_pose=0, drop_stale=0, drop_dim=0 — drop_dim>0 means non-744 tactile, e.g. "
            "legacy 768 firmware)");
  EXPECT_FALSE(fs::exists(dir.path() / "step2_claw_curl.bag"));
}

TEST_F(Collector, LegacyFramesAreAllRejected) {
  test::LogCapture logs;
  start(0.6f);
  frames(60, 768);
  auto stats = result();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(),
            "only 0 aligned frames captured — pose pipeline may be stale, or tactile is an "
            "incompatible size "
            "(drop_no_pose=0, drop_stale=0, drop_dim=60 — drop_dim>0 means non-744 tactile, e.g. "
            "legacy 768 firmware)");
  // All 60 frames are rejected and counted, but the log must name the wrong length only once for
  // the stream.
  EXPECT_EQ(
      logs.count(
          "collect: tactile frame len 768 != expected 744 (24x31) — incompatible device/recording "
          "(legacy 768?); rejecting all such frames"),
      1u);
}

TEST_F(Collector, CancellingInTheFirstSecondWritesNothingAndReportsNoProgress) {
  start(30.0f);
  frames(60);
  // With the pause in `frames` this cancels after roughly 350 ms, before the first progress report
  // is due at 1 s. The 60 frames would be enough for a bag, so the absence of one is due to the
  // cancellation.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancelled = true;
  auto stats = result();
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "collection cancelled before duration elapsed");
  for (const CollectEvent& e : events) EXPECT_FALSE(std::holds_alternative<CollectProgress>(e));
  EXPECT_FALSE(fs::exists(dir.path() / "step2_claw_curl.bag"));
}

TEST_F(Collector, ProgressOnceASecondWithThePairedFrames) {
  start(2.5f);
  frames(60);
  auto stats = result();
  ASSERT_TRUE(stats) << stats.error().display();
  std::vector<CollectProgress> progress;
  for (const CollectEvent& e : events) {
    if (const auto* p = std::get_if<CollectProgress>(&e)) progress.push_back(*p);
  }
  // Reports are due just after 1 s and 2 s; a third would need 3 s, beyond the 2.5 s window. All
  // the frames are sent near the start, so the first report already counts 60.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_GE(progress[0].elapsed_s, 1.0f);
  EXPECT_LT(progress[0].elapsed_s, 2.0f);
  EXPECT_EQ(progress[0].paired_frames, 60u);
  EXPECT_GE(progress[1].elapsed_s, 2.0f);
}

TEST_F(Collector, AStreamThatEndsStopsTheCollectionWithItsText) {
  start(30.0f);
  frames(60);
  // Dropping the only sender ends the pose stream. The error must come through within 2 s, not
  // after the 30 s asked for, and must name the stream rather than a cancellation.
  pose_tx.reset();
  auto stats = result();
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), "pose stream ended after 1 frame(s): Device disconnected");
}

TEST_F(Collector, TheFrameCapEndsThePoseAsIfItsTimeWereUp) {
  test::LogCapture logs;
  // The cap of 55 lies below the 80 frames sent but above the minimum of 50, so the collection
  // ends early and still writes a bag.
  start(30.0f, 55);
  frames(80);
  auto stats = result();
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->frames, 55u);
  auto bag = tactile::read_bag(stats->bag_path);
  ASSERT_TRUE(bag);
  EXPECT_EQ(bag->frames, 55u);
  // The message quotes the file limit in bytes even though the cap was passed in by the test.
  EXPECT_EQ(logs.count("collect: 55 frames reached the bag size limit of 268435456 bytes; ending "
                       "pose claw_curl as "
                       "if its time were up"),
            1u);
}

// Two frames are the least that can show motion: 40 joint values are two sets of 20, and the
// pressures are two sets of 744.
TEST(TactileCollectStatistics, SignalAndMotionBoundaries) {
  const std::vector<float> flat(744 * 2, 12.5f);
  const std::vector<float> negative(744 * 2, NAN);  // negative values are kept as NaN
  std::vector<float> ranged = flat;
  // With 12.5 elsewhere this gives a range of 0.5; counting the infinity after it would make the
  // range infinite.
  ranged[5] = 13.0f;
  ranged[6] = INFINITY;  // skipped by the range
  std::vector<double> still(40, 0.5);
  std::vector<double> barely = still;
  barely[20 + 7] = 0.5 + 1e-4;  // position 7 of the second frame: not more than 1e-4
  std::vector<double> moved = still;
  moved[20 + 7] = 0.5 + 2e-4;
  struct Case {
    const char* name;
    // The rows refer to the vectors above instead of copying them, so those vectors must outlive
    // the loop.
    const std::vector<double>& joints;
    const std::vector<float>& pressures;
    bool no_signal, moved;
    float range;
  };
  // A steady pressure of 12.5 counts as no signal because only the spread matters, not the level.
  // A single joint out of twenty is enough to count as motion.
  for (const Case& c : {Case{"flat", still, flat, true, false, 0.0f},
                        Case{"all NaN", barely, negative, true, false, 0.0f},
                        Case{"ranged", moved, ranged, false, true, 0.5f}}) {
    const CollectStats s = tactile_calibration::collect_statistics(c.joints, c.pressures);
    EXPECT_EQ(s.no_signal, c.no_signal) << c.name;
    EXPECT_EQ(s.joints_moved, c.moved) << c.name;
    EXPECT_EQ(s.pressure_range, c.range) << c.name;
  }
  EXPECT_EQ(tactile_calibration::bag_frame_fault({0.0, NAN}, {}, {}),
            "non-finite timestamp at frame 1");
  EXPECT_EQ(tactile_calibration::bag_frame_fault({0.0}, {0.0, INFINITY}, {}),
            "non-finite joint value at qpos index 1");
  // NaN marks a missing pressure and is accepted, so the fault is the infinity at index 1 and not
  // the NaN before it.
  EXPECT_EQ(tactile_calibration::bag_frame_fault({0.0}, {0.0}, {NAN, -INFINITY}),
            "infinite pressure at taxel index 1");
  EXPECT_EQ(tactile_calibration::bag_frame_fault({0.0}, {0.0}, {NAN}), std::nullopt);
}

TEST(TactileBagLimit, TheLargestBagStaysWithinTheReadersLimit) {
  // The encoded size grows by the same amount per frame: measured at two sizes, the bag of the
  // computed frame count fits and one more frame would not.
  const std::uint64_t frames =
      tactile_calibration::max_bag_frames("four_finger_L_thumb_in", "right");
  const auto size_of = [](std::uint32_t n) {
    core::TactileBag bag;
    bag.schema = "ovixhand_nc";
    bag.pose_name = "four_finger_L_thumb_in";
    bag.hand_side = "right";
    // Has the same 20 characters as the time text the collector writes, so the measured size
    // matches a real bag's.
    bag.created_at = "2026-01-01T00:00:00Z";
    bag.frames = n;
    bag.rows = 24;
    bag.cols = 31;
    bag.t.assign(n, 0.5);
    bag.qpos.assign(20u * n, 0.5);
    bag.pressure.assign(744u * n, 0.5f);
    return tactile::encode_bag(bag).size();
  };
  // The difference is exact only if the length prefixes take the same number of bytes at both
  // sizes and so cancel out.
  const std::uint64_t a = size_of(200), b = size_of(400);
  const std::uint64_t per_frame = (b - a) / 200;
  // One 8-byte time, twenty 8-byte joints and 744 4-byte pressures: 8 + 160 + 2976 = 3144 bytes
  // per frame.
  EXPECT_EQ(per_frame, 8u + 20u * 8u + 744u * 4u);
  const std::uint64_t at_limit = a + (frames - 200) * per_frame + 16;  // longer length prefixes
  EXPECT_LE(at_limit, tactile::kBagFileLimit);
  // The 64 bytes allow for the room the limit keeps free for longer prefixes; one more frame may
  // fall short of the file limit by that much but no more.
  EXPECT_GT(a + (frames + 1 - 200) * per_frame, tactile::kBagFileLimit - 64);
  EXPECT_LT(frames * per_frame, tactile::kBagFileLimit);
}

}  // namespace
}  // namespace ovix::sdk
