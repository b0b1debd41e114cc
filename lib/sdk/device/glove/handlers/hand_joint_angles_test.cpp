// `hand_joint_angles`, the finger fusion and the synthesized topics on a fake hub.

#include "sdk/device/glove/handlers/hand_joint_angles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/compact/compact.hpp"
#include "core/schema/types/device_info.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/algorithms/fk_snapshot_share.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/kf_shared.hpp"
#include "sdk/device/glove/handlers/synthesized.hpp"
#include "sdk/device/glove/handlers/tactile_model.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Frames of the synthetic left hand, 130 Hz.
class Frames {
 public:
  // The synthetic coils sit on the model `builtin_hand_urdf` gives, re-rooted to the transmitter
  // base, the frame named in each header. A solver loaded with the same model can therefore
  // reproduce the poses.
  Frames() : hand_(false, korvel::reroot_to_tx_base(builtin_hand_urdf(HandSide::Left)).value()) {}
  // Timestamps advance 7692 us per `seq`, one 130 Hz period: `seq` 9 is stamped 1'069'228. The
  // `ull` keeps the product in 64 bits; in 32 bits it would wrap beyond `seq` 558'368.
  core::EmfPoseArray at(std::uint32_t seq, float confidence = 1.0f) {
    core::EmfPoseArray frame;
    frame.header = {seq, 1'000'000 + seq * 7692ull, "l_hand_emf_tx"};
    for (const auto& c : hand_.coil_poses(test::glove_synth::relaxed_angles(seq, false))) {
      core::EmfPose p;
      p.pose.position = {float(c.position.x()), float(c.position.y()), float(c.position.z())};
      p.pose.orientation = {float(c.orientation.x()), float(c.orientation.y()),
                            float(c.orientation.z()), float(c.orientation.w())};
      p.confidence = confidence;
      frame.poses.push_back(p);
    }
    return frame;
  }

 private:
  test::glove_synth::SynthHand hand_;
};

// A hand-driven time source for `WarnLimiter`: time stands still until the test adds to `ms`.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  WarnLimiter::Clock fn() const {
    // The lambda owns a share of the counter, so a handler holding the function sees later
    // additions and the counter outlives this object.
    return [ms = ms] { return Clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
};

TEST(HandJointAnglesHandler, TenQueuedFramesGiveOneSolveOfTheNewestAndNineDropped) {
  sdk::testing::TestHome home;
  testing::FakeGloveHub hub("HJA-QUEUE");
  auto topic = hub.start(hand_joint_angles_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(topic) << topic.error().message();
  Frames frames;
  // All ten frames are queued before the handler looks at its input. Without the pause it could
  // take frame 0 on its own, and both the output count and the lag count would depend on timing.
  auto release = hub.pause();
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(topic->send(frames.at(i)));
  release();
  auto out = topic->next<core::HandJointAngles>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header.seq, 9u);
  EXPECT_EQ(out->fingers.size(), 5u);
  // The silence shows that frames 0 to 8 were not solved late: ten sent less one solved leaves the
  // nine counted as lagged below.
  EXPECT_FALSE(topic->next<core::HandJointAngles>(300ms));
  EXPECT_EQ(hub.lagged("hand_joint_angles"), 9u);
  // The snapshot and the pose state of the solve are left for the other handlers.
  auto snap = algorithms::fk_snapshot_share().get(hub.serial());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->seq, 9u);
  EXPECT_EQ(snap->links.size(), 21u);
  ASSERT_TRUE(pose_state_registry().get(hub.serial()));
  // No synthesized consumer: no fusion result.
  EXPECT_FALSE(SynthesizedRegistry::global().joint_angles.get(hub.serial()));
  // Dropping the input closes the source, which ends the handler on the hub's side at some later
  // moment. The loop therefore polls for the removal, up to 500 waits of 2 ms, instead of checking
  // at once.
  topic->input.reset();
  for (int i = 0; i < 500 && pose_state_registry().get(hub.serial()); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(pose_state_registry().get(hub.serial())) << "the stop removes the pose state";
}

// Encodes a frame the way `on_message` expects it, so a test can drive a handler directly on its
// own thread.
HubMessage message_of(const core::EmfPoseArray& frame) {
  return std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(frame));
}

// The serial is the key in the process-wide registries, so tests use serials of their own to keep
// out of each other's entries.
HandlerContext context_of(std::string serial, std::shared_ptr<SdkParamStore> store) {
  return HandlerContext{std::move(serial), "hand_joint_angles", std::move(store),
                        testing::hand_side_params("left")};
}

TEST(HandJointAnglesHandler, SolveErrorsAreWarnedOncePerTenSeconds) {
  sdk::testing::TestHome home;
  FakeClock clock;
  auto handler = make_hand_joint_angles_handler(
      context_of("HJA-WARN", SdkParamStore::in_memory("HJA-WARN", core::kDeviceClassGlove)),
      clock.fn());
  ASSERT_TRUE(handler) << handler.error().message();
  test::LogCapture logs;
  Frames frames;
  // The limiter is checked through the full text: one pose is popped from the five, hence "got 4".
  const std::string text = "hand_joint_angles: hand_solver(Left): expected 5 EMF poses, got 4";
  auto short_frame = [&](std::uint32_t seq) {
    auto f = frames.at(seq);
    f.poses.pop_back();
    return message_of(f);
  };
  // The messages fall at 0, 499, ... 9481 ms and the clock is left at 9980 ms, still inside the
  // ten seconds opened by the first warning, so 19 of the 20 failures are silent.
  for (std::uint32_t i = 0; i < 20; ++i) {
    EXPECT_FALSE(handler->on_message(short_frame(i)));
    clock.ms->fetch_add(499);  // 9.98 s in all
  }
  EXPECT_EQ(logs.count(text), 1u) << logs.all();
  // This brings the clock to exactly 10'000 ms after the first warning, so the window's end
  // already lets the next one through.
  clock.ms->fetch_add(20);
  EXPECT_FALSE(handler->on_message(short_frame(20)));
  EXPECT_EQ(logs.count(text), 2u);
  // A full frame straight after the failures still gives an output: failed solves leave the
  // handler usable.
  EXPECT_TRUE(handler->on_message(message_of(frames.at(21))));
}

TEST(HandJointAnglesHandler, AFailedReloadIsRetriedOnlyAtANewGeneration) {
  sdk::testing::TestHome home;
  // The store needs a named user. With an empty user name `resolve_user_hand_model` returns before
  // it reads `calibration.hand_model_path`, and the bad file below would never be opened.
  auto store =
      std::make_shared<SdkParamStore>("HJA-RELOAD", core::kDeviceClassGlove,
                                      std::optional<std::string>("alice"), toml::table{}, false);
  auto handler =
      make_hand_joint_angles_handler(context_of("HJA-RELOAD", store), [] { return Clock::now(); });
  ASSERT_TRUE(handler) << handler.error().message();
  Frames frames;
  // Proves that a working solver is in place before the reload fails; it is the one that must go
  // on solving.
  ASSERT_TRUE(handler->on_message(message_of(frames.at(0))));
  // A user model with one joint fewer: it reads, but the hand solver refuses it.
  std::string bad = builtin_hand_urdf(HandSide::Left);
  // The pattern has to match the model's text character for character, attribute order included.
  // If it matched nothing, the file would stay a good model, the reload would succeed and
  // `failures()` would stay 0.
  bad = std::regex_replace(bad, std::regex("name=\"index_finger_dip\" type=\"revolute\""),
                           "name=\"index_finger_dip\" type=\"fixed\"");
  // The file name contains neither "left" nor "right". A path with only "right" in it would be
  // ignored for this left hand, and the built-in model would load without a failure.
  const auto path = home.path() / "bad_hand.urdf";
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // the handler reads it.
  std::ofstream(path) << bad;
  ASSERT_TRUE(
      store->set_value("calibration.hand_model_path", toml::value<std::string>(path.string())));
  // Without this `hand_model_for_side` would go on returning the cached text. It also starts the
  // new generation that makes the handler try a reload.
  store->invalidate_hand_model_cache();
  test::LogCapture logs;
  auto failures = [&] {
    std::size_t n = 0;
    for (const auto& m : logs.messages())
      n += m.starts_with("hand_joint_angles: failed to reload hand model for sn=HJA-RELOAD");
    return n;
  };
  // Five messages at one generation: the first tries the reload and fails, the other four see that
  // this generation has failed already and do not read the file again.
  for (std::uint32_t i = 1; i <= 5; ++i) {
    EXPECT_TRUE(handler->on_message(message_of(frames.at(i))))
        << "the previous solver keeps solving";
  }
  EXPECT_EQ(failures(), 1u) << logs.all();
  // The file is as bad as before; only the generation is new, and that alone earns one more
  // attempt and one more warning.
  store->invalidate_hand_model_cache();
  EXPECT_TRUE(handler->on_message(message_of(frames.at(6))));
  EXPECT_EQ(failures(), 2u);
  handler->on_end();
}

// Two tasks of one glove overlap (a new subscription starts before the old task's last send):
// the stopping one takes back only what it put in the shared registries.
TEST(HandJointAnglesHandler, AStoppingTaskLeavesTheEntriesOfANewerTaskOfTheSameGlove) {
  sdk::testing::TestHome home;
  const std::string serial = "HJA-OVERLAP";
  auto store = SdkParamStore::in_memory(serial, core::kDeviceClassGlove);
  auto older =
      make_hand_joint_angles_handler(context_of(serial, store), [] { return Clock::now(); });
  auto newer =
      make_hand_joint_angles_handler(context_of(serial, store), [] { return Clock::now(); });
  ASSERT_TRUE(older && newer);
  Frames frames;
  // The order matters: both handlers write the entry of the same serial, and the newer one writes
  // last, so the entry belongs to it when the older one stops.
  ASSERT_TRUE(older->on_message(message_of(frames.at(0))));
  ASSERT_TRUE(newer->on_message(message_of(frames.at(1))));
  const auto newest = pose_state_registry().get(serial);
  ASSERT_TRUE(newest);
  // A filter an IMU task of the glove holds and feeds.
  const MountReader none = [](std::string_view) { return std::optional<std::array<double, 9>>(); };
  // Holding `fed` through the rest of the test is what marks the filter as in use. The reader
  // returns no mount for any finger.
  const SharedKf fed = KfRegistry::global().get_or_create(serial, false, "index", none);

  older->on_end();
  EXPECT_EQ(pose_state_registry().get(serial), newest) << "the newer task's pose state stays";
  // `get_or_create` would make a new filter if the entry had been dropped, so getting the same
  // pointer proves that the entry survived.
  EXPECT_EQ(KfRegistry::global().get_or_create(serial, false, "index", none), fed)
      << "a filter still held by a running task stays shared";

  newer->on_end();
  EXPECT_FALSE(pose_state_registry().get(serial)) << "the last task's stop removes its own entry";
  EXPECT_EQ(KfRegistry::global().get_or_create(serial, false, "index", none), fed);
  // The filter was held at both stops and so is still registered; it is removed by hand to leave
  // the global registry as it was found.
  KfRegistry::global().remove_device(serial);
}

// The registry drops a glove's filters once no task holds them, and only then.
TEST(KfRegistry, ReleaseUnheldDropsOnlyTheFiltersNoTaskHolds) {
  const MountReader none = [](std::string_view) { return std::optional<std::array<double, 9>>(); };
  SharedKf held = KfRegistry::global().get_or_create("KF-HELD", false, "thumb", none);
  // The returned pointer is a temporary that dies with this statement, which leaves the registry
  // as the only owner. The weak pointer can watch the filter without keeping it alive.
  const std::weak_ptr<LockedKf> let_go =
      KfRegistry::global().get_or_create("KF-HELD", false, "index", none);
  const SharedKf other = KfRegistry::global().get_or_create("KF-HELD-2", false, "index", none);
  KfRegistry::global().release_unheld("KF-HELD");
  EXPECT_EQ(KfRegistry::global().get_or_create("KF-HELD", false, "thumb", none), held);
  EXPECT_TRUE(let_go.expired()) << "the registry let go of the filter nobody held";
  EXPECT_EQ(KfRegistry::global().get_or_create("KF-HELD-2", false, "index", none), other)
      << "another glove whose serial starts the same is not touched";
  KfRegistry::global().remove_device("KF-HELD");
  KfRegistry::global().remove_device("KF-HELD-2");
}

TEST(HandJointAnglesHandler, UndecodableFramesAreWarnedAboutOncePerWindow) {
  sdk::testing::TestHome home;
  auto handler = make_hand_joint_angles_handler(
      context_of("HJA-GARBAGE", SdkParamStore::in_memory("HJA-GARBAGE", core::kDeviceClassGlove)),
      [] { return Clock::now(); });
  ASSERT_TRUE(handler);
  test::LogCapture logs;
  // One byte is no encoded frame, so each message fails at decoding and does not reach the solver.
  const HubMessage garbage =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF});
  // The real clock is used here: fifty failed decodes take far less than the warning window, so
  // one warning is expected.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(handler->on_message(garbage));
  std::size_t warned = 0;
  for (const auto& m : logs.messages())
    warned += m.starts_with("hand_joint_angles: failed to deserialize EmfPoseArray: ");
  EXPECT_EQ(warned, 1u) << logs.all();
  handler->on_end();
}

// A solution short of a skeleton point (20) or of a finger skips the fusion for its frame and
// keeps its state: the next frame is fused at once with the trust already earned, which a torn
// down fusion would have to earn again over 0.4 s.
TEST(HandJointAnglesHandler, AShortSolutionSkipsTheFusionWithoutTearingItDown) {
  sdk::testing::TestHome home;
  const std::string serial = "HJA-SHORT";
  auto store = SdkParamStore::in_memory(serial, core::kDeviceClassGlove);
  auto handler =
      make_hand_joint_angles_handler(context_of(serial, store), [] { return Clock::now(); });
  ASSERT_TRUE(handler) << handler.error().message();
  // A second solver on the same model: its solutions can be cut short and handed to `fuse`, which
  // the handler's own solver gives no way to do.
  auto solver =
      algorithms::HandSolver::from_urdf(builtin_hand_urdf(HandSide::Left), HandSide::Left);
  ASSERT_TRUE(solver);
  // Has to exist before the first `after_message` and live to the end of the test, since `fuse`
  // tears the fusion down when the glove has no consumer.
  SynthesizedConsumer consumer(serial);
  Frames frames;
  auto fused = [&] { return SynthesizedRegistry::global().joint_angles.get(serial); };
  auto all_trusted = [&] {
    auto f = fused();
    // The count is checked first because `all_of` is true for an empty list; state 0 is a trusted
    // finger.
    if (!f || f->fingers.size() != 5) return false;
    return std::all_of(f->fingers.begin(), f->fingers.end(),
                       [](const auto& finger) { return finger.state == 0; });
  };
  std::uint32_t seq = 0;
  // 60 frames of 7692 us span about 0.46 s, just over the 0.4 s that trust takes. `after_message`
  // has to follow each `on_message`, as the fusion of the solved frame happens there.
  for (; seq < 60; ++seq) {
    ASSERT_TRUE(handler->on_message(message_of(frames.at(seq))));
    handler->after_message();
  }
  ASSERT_TRUE(all_trusted()) << "60 frames at 130 Hz earn the trust";
  struct Case {
    const char* what;
    std::function<void(algorithms::HandSolution&)> shorten;
  };
  const Case cases[] = {
      {"20 skeleton points", [](algorithms::HandSolution& s) { s.skeleton.pop_back(); }},
      {"4 fingers", [](algorithms::HandSolution& s) { s.angles.fingers.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sequence number of the last result tells a skipped frame from a fused one: 59 before the
    // first case, 61 before the second.
    const std::uint32_t before = fused()->header.seq;
    // The short frame uses up a number and the full frame after it gets the next: 60 and 61 in the
    // first case, 62 and 63 in the second. A result can therefore be traced to its frame.
    auto frame = frames.at(seq++);
    auto solution = solver->solve(frame).value();
    c.shorten(solution);
    // Called directly, without `on_message`, so that the shortened solution is what the fusion
    // step sees.
    handler->fuse(frame, solution);
    ASSERT_TRUE(fused()) << "not torn down: the slots stay";
    EXPECT_EQ(fused()->header.seq, before) << "the short frame was not fused";
    ASSERT_TRUE(handler->on_message(message_of(frames.at(seq))));
    handler->after_message();
    // The increment comes after the comparison and moves on to the number of the next case's short
    // frame.
    EXPECT_EQ(fused()->header.seq, seq++);
    EXPECT_TRUE(all_trusted()) << "the gates kept their trust";
  }
  handler->on_end();
}

TEST(TrustGate, TrustedAfterPointFourSecondsAndLostBelowTheEnterConfidence) {
  TrustGate gate;
  const double dt = 1.0 / 130;
  // Counts the steps that were not yet trusted, so the step that earned trust is number `frames +
  // 1`. At 130 Hz, 52 steps make 0.4 s; the tolerance of one step absorbs rounding.
  int frames = 0;
  while (!gate.step(0.9, dt)) ++frames;
  EXPECT_NEAR((frames + 1) * dt, 0.4, dt);
  EXPECT_TRUE(gate.step(0.86, dt));
  EXPECT_FALSE(gate.step(0.84, dt)) << "below 0.85: lost in the same frame";
  // Confidence rising fast: the rate EMA holds the trust back.
  TrustGate rising;
  bool trusted = false;
  // The confidence climbs from 0.85 to 1.0 by step 15 and then stays there. It is never below the
  // threshold in these 52 steps, which would be enough for a steady 0.9, yet the smoothed rate of
  // the climb still delays trust.
  for (int i = 0; i < 52; ++i) trusted = rising.step(std::min(1.0, 0.85 + 0.01 * i), dt);
  EXPECT_FALSE(trusted);
}

TEST(FingerBlend, HoldsUnderFivePercentThenDecaysWithOneMinusC) {
  FingerBlend b;
  // `j` is the solved pose and `coast` the filter's. The flags passed to `step` are whether the
  // finger is trusted and whether the filter has an output; the last argument is c, the progress
  // of the blend.
  const std::array<double, 5> j{0.5, 0.2, 0, 0, 0}, coast{0.3, 0.1, 0, 0, 0};
  EXPECT_EQ(b.step(j, coast, true, true, 1.0), j);
  // Trust lost: the output holds the last value while c < 0.05 (whatever the source does).
  EXPECT_NEAR(b.step(j, coast, false, true, 0.0)[0], 0.5, 1e-12);
  const std::array<double, 5> moved{0.25, 0.1, 0, 0, 0};
  // The source has moved from 0.3 to 0.25 while the output stays at 0.5, so the hold is on the
  // output and not on a fixed offset from the source.
  EXPECT_NEAR(b.step(j, moved, false, true, 0.04)[0], 0.5, 1e-12);
  // From c = 0.05 on, the offset last held (0.25 / 0.96) decays with 1 - c.
  const double offset = (0.5 - moved[0]) / 0.96;
  // The offset is about 0.2604, chosen so that 0.25 + 0.2604 * 0.96 is the held 0.5. The output
  // then goes to about 0.4974 at c = 0.05 and 0.3802 at c = 0.5, so it leaves the hold without a
  // jump.
  EXPECT_NEAR(b.step(j, moved, false, true, 0.05)[0], moved[0] + offset * 0.95, 1e-12);
  EXPECT_NEAR(b.step(j, moved, false, true, 0.5)[0], moved[0] + offset * 0.5, 1e-12);
  EXPECT_NEAR(b.step(j, moved, false, true, 1.0)[0], moved[0], 1e-12)
      << "the blend done: the coast source";
  // Without a filter output the solved angles at once.
  EXPECT_EQ(b.step(j, moved, false, false, 0.3), j);
}

TEST(SynthesizedRegistry, ConsumersCountUpAndReleaseDownToRemoval) {
  auto& reg = SynthesizedRegistry::global();
  reg.release_consumer("SYN-UNKNOWN");  // ignored
  EXPECT_EQ(reg.consumers("SYN-UNKNOWN"), 0u);
  {
    SynthesizedConsumer a("SYN-COUNT");
    EXPECT_EQ(reg.consumers("SYN-COUNT"), 1u);
    SynthesizedConsumer b("SYN-COUNT");
    // The move hands over the one count `b` holds: a third must not be added, nor the second given
    // back, so the total stays at 2 with three objects in scope.
    SynthesizedConsumer moved(std::move(b));
    EXPECT_EQ(reg.consumers("SYN-COUNT"), 2u);
  }
  EXPECT_EQ(reg.consumers("SYN-COUNT"), 0u);
}

// With a synthesized consumer the fusion writes its three results; two triggers without a new
// result publish once.
TEST(SynthesizedTopics, FusedResultsFlowAndATriggerWithoutNewsPublishesNothing) {
  sdk::testing::TestHome home;
  testing::FakeGloveHub hub("SYN-FLOW");
  auto joints = hub.start(hand_joint_angles_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(joints);
  auto synth = hub.start(synthesized_joint_angles_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(synth);
  auto skeleton = hub.start(synthesized_skeleton_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(skeleton);
  // Each of the two synthesized topics counts as one consumer, registered some time after `start`
  // returns. Frames sent before that would be solved but not fused, so the test waits for both.
  for (int i = 0; i < 500 && SynthesizedRegistry::global().consumers(hub.serial()) < 2; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(SynthesizedRegistry::global().consumers(hub.serial()), 2u);
  Frames frames;
  // The finger filters get IMU samples so that they can anchor.
  for (std::uint32_t seq = 0; seq < 80; ++seq) {
    for (std::string_view f : algorithms::kFingerNames) {
      // The lookup by serial, hand and finger gives the same filter objects that the fusion uses,
      // so samples fed here reach it.
      auto kf = KfRegistry::global().get_or_create(hub.serial(), false, f,
                                                   store_mount_reader(hub.store(), HandSide::Left));
      // The handler's task may be fusing the previous frame on this filter at the same time; its
      // mutex has to be held for both steps.
      std::lock_guard lock(kf->mutex);
      // A hand at rest: standard gravity along z and no rotation, the same for palm and finger.
      kf->kf.step_palm_imu({0, 0, 9.80665}, {0, 0, 0});
      kf->kf.step_finger_imu({0, 0, 9.80665}, {0, 0, 0});
    }
    auto frame = frames.at(seq);
    // Trust has to be earned before it can be lost: 70 good frames are about 0.54 s, over the 0.4
    // s needed. 0.5 is below the gate's 0.85, so the index finger loses trust at frame 70 and
    // coasts for the last ten.
    if (seq >= 70) frame.poses[1].confidence = 0.5f;  // the index coil occluded
    ASSERT_TRUE(joints->send(frame));
    // Waiting for each output keeps frames from piling up; the handler takes only the newest of a
    // queue and would drop the others.
    ASSERT_TRUE(joints->next<core::HandJointAngles>());
  }
  // Once the last frame's fusion is done, one more trigger picks its result up.
  auto fused_seq = [&] {
    auto v = SynthesizedRegistry::global().joint_angles.get(hub.serial());
    return v ? v->header.seq : 0u;
  };
  // The joint angles are sent before `after_message` fuses the frame, so having received the last
  // output does not mean that result 79 is there yet.
  for (int i = 0; i < 2000 && fused_seq() != 79u; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fused_seq(), 79u);
  // The bytes do not matter here, the message is just a trigger. The loop below then reads until
  // 500 ms pass in silence and keeps the newest result, since earlier ones may still be queued.
  ASSERT_TRUE(synth->send_bytes({0}));
  std::optional<core::FusedHandJointAngles> last;
  while (auto f = synth->next<core::FusedHandJointAngles>(500ms)) last = f;
  ASSERT_TRUE(last);
  ASSERT_EQ(last->fingers.size(), 5u);
  EXPECT_EQ(last->fingers[0].state, 0) << "trusted";
  EXPECT_EQ(last->fingers[1].state, 1) << "not trusted, coasting on its filter";
  ASSERT_TRUE(skeleton->send_bytes({0}));
  std::optional<core::HandSkeleton> bones;
  while (auto s = skeleton->next<core::HandSkeleton>(300ms)) bones = s;
  ASSERT_TRUE(bones);
  EXPECT_EQ(bones->header.frame_id, "l_wrist");
  ASSERT_EQ(bones->joints.size(), 21u);
  // With the wrist at 0 and four points per finger, the index finger starts at 1 + 4 = 5. Its
  // point carries the 0.5 given to the index coil.
  EXPECT_FLOAT_EQ(bones->joints[5].confidence, 0.5f);

  // A trigger without a new result publishes nothing.
  ASSERT_TRUE(synth->send_bytes({0}));
  // The trigger before took result 79 and no frame has been fused since, so there is nothing new
  // to send.
  EXPECT_FALSE(synth->next<core::FusedHandJointAngles>(300ms));
  KfRegistry::global().remove_device(hub.serial());
}

// Raw bytes that follow no message schema are enough: the answer depends on their number, three
// here.
TEST(ExampleHandler, AnswersEveryMessageWithItsLength) {
  testing::FakeGloveHub hub("EXAMPLE-1", core::kDeviceClassExample);
  auto topic = hub.start(example_handler());
  ASSERT_TRUE(topic);
  ASSERT_TRUE(topic->send_bytes({1, 2, 3}));
  auto out = topic->next<core::ExampleOutput>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message, "EXAMPLE: received 3 bytes");
}

}  // namespace
}  // namespace ovix::sdk::glove

namespace ovix::sdk::glove {
namespace {

// The fusion on solutions made by hand: a finger's geometry comes from its four skeleton
// points and is kept when a later skeleton has a zero segment; with no geometry at all no slot
// is written.
TEST(FingerFusion, GeometryIsKeptOverZeroSegmentsAndWithoutItNoSlotIsWritten) {
  sdk::testing::TestHome home;
  const std::string serial = "FUSION-GEOMETRY";
  auto store = SdkParamStore::in_memory(serial, core::kDeviceClassGlove);
  auto solver =
      algorithms::HandSolver::from_urdf(builtin_hand_urdf(HandSide::Left), HandSide::Left);
  ASSERT_TRUE(solver);
  WarnLimiter limiter([] { return Clock::now(); });
  Frames frames;
  // `flat` puts each skeleton point at the origin, so every segment has length zero, while the
  // solved angles stay as they are.
  auto solution_of = [&](std::uint32_t seq, bool flat) {
    auto s = solver->solve(frames.at(seq)).value();
    if (flat) {
      for (auto& [name, pose] : s.skeleton) pose.position = {0, 0, 0};
    }
    return s;
  };
  {
    FingerFusion fusion(serial, HandSide::Left, store);
    fusion.run(frames.at(0), solution_of(0, true), *solver, limiter);
    EXPECT_FALSE(SynthesizedRegistry::global().skeleton.get(serial)) << "no geometry yet: no slot";
    fusion.run(frames.at(1), solution_of(1, false), *solver, limiter);
    auto first = SynthesizedRegistry::global().skeleton.get(serial);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.seq, 1u);
    // Frame 2 has no usable segments itself. That a slot with `seq` 2 still appears shows the
    // lengths learned from frame 1 being used again.
    fusion.run(frames.at(2), solution_of(2, true), *solver, limiter);
    auto kept = SynthesizedRegistry::global().skeleton.get(serial);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->header.seq, 2u) << "the earlier geometry still gives the overrides";
    // The overridden points keep the earlier segment lengths although the solved ones are zero.
    const auto& j = kept->joints;
    // Points 5 and 6 bound the first segment of the index finger. Taken from the flat skeleton of
    // frame 2 this distance would be 0.
    const double l0 = std::hypot(j[6].pose.position[0] - j[5].pose.position[0],
                                 j[6].pose.position[1] - j[5].pose.position[1],
                                 j[6].pose.position[2] - j[5].pose.position[2]);
    EXPECT_GT(l0, 1e-3);
    // Tearing down has to clear the published slot as well as the fusion's own state, or a reader
    // would go on seeing the pose of frame 2.
    fusion.tear_down();
    EXPECT_FALSE(SynthesizedRegistry::global().skeleton.get(serial));
    EXPECT_FALSE(fusion.active());
    fusion.release();
  }
}

}  // namespace
}  // namespace ovix::sdk::glove

namespace ovix::sdk::glove {
namespace {

// Frames 0.2 s apart are timed at 1/120 s each, so trust still takes 0.4 s worth of such steps.
TEST(FingerFusion, FramesFarApartAreTimedAtOneHundredTwentiethOfASecond) {
  sdk::testing::TestHome home;
  const std::string serial = "FUSION-DT";
  auto store = SdkParamStore::in_memory(serial, core::kDeviceClassGlove);
  auto solver =
      algorithms::HandSolver::from_urdf(builtin_hand_urdf(HandSide::Left), HandSide::Left);
  ASSERT_TRUE(solver);
  WarnLimiter limiter([] { return Clock::now(); });
  Frames frames;
  FingerFusion fusion(serial, HandSide::Left, store);
  auto thumb_state = [&] {
    // Reads the slot without a check, so it may be called only after a `run` has written one; the
    // first frame here already does.
    return SynthesizedRegistry::global().joint_angles.get(serial)->fingers[0].state;
  };
  int trusted_after = -1;
  // Stops at the first trusted frame. The limit of 60 leaves room above the expected 48, and -1
  // would remain if trust never came.
  for (std::uint32_t i = 0; i < 60 && trusted_after < 0; ++i) {
    auto frame = frames.at(i);
    // Replaces the 7692 us spacing by 200'000 us while the poses stay those of the normal
    // sequence, so only the timing differs.
    frame.header.timestamp_us = 1'000'000 + 200'000ull * i;
    fusion.run(frame, solver->solve(frame).value(), *solver, limiter);
    if (thumb_state() == 0) trusted_after = int(i);
  }
  // Trusted on the 48th frame: 48 steps of 1/120 s make 0.4 s (at 0.2 s a step it would be the
  // second).
  EXPECT_EQ(trusted_after, 47);
  fusion.release();
}

}  // namespace
}  // namespace ovix::sdk::glove
