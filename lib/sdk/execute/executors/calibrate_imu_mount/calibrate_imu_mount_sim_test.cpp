// The IMU-mount calibration against the simulated glove on loopback, the glove playing a known
// mount: a finger step waited for at rest (palm down), recorded, solved and written with its
// metadata; the thumb pinch over the hand solver's joint angles; a finger motion the solver
// cannot use failing its attempts; a glove answering late while the run is cancelled.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <numbers>

#include "base/json/reader.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/imu_mount.hpp"
#include "sdk/execute/executors/calibrate_imu_mount/calibrate_imu_mount.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/glove_synth/imu_mount_protocols.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace synth = test::glove_synth;
using namespace std::chrono_literals;

// Angle of the rotation between the two, from 0 to 180 degrees and the same in either argument
// order. A NaN matrix gives NaN, which fails the comparisons made on it.
double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a * b.transpose()).angle() * 180 / std::numbers::pi;
}

// A missing key or a list that is not nine long gives a matrix of NaN, so callers need no separate
// check: `allFinite` and the angle limits then fail by themselves.
Eigen::Matrix3d stored_rotation(const SdkParamStore& store, std::string_view key) {
  Eigen::Matrix3d m = Eigen::Matrix3d::Constant(std::nan(""));
  auto list = store.get_f32_list(key);
  if (!list || list->size() != 9) return m;
  // Row by row: list entry 5 goes to row 1, column 2.
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = (*list)[static_cast<std::size_t>(i)];
  return m;
}

// world <- transmitter that turns the right hand's palm side down, as the palm-down check sees it.
Eigen::Quaterniond palm_down_world() {
  auto reference = glove::palm_down_reference(glove::builtin_hand_urdf(HandSide::Right), HandSide::Right,
                                              Eigen::Matrix3d::Identity());
  EXPECT_TRUE(reference);
  // The negated product is taken as the up direction in the transmitter's frame. `FromTwoVectors`
  // returns the smallest rotation that brings it onto world z, so only the tilt is set and the
  // heading is left as it falls.
  const Eigen::Vector3d up_in_tx = -(reference->b.transpose() * reference->a);
  return Eigen::Quaterniond::FromTwoVectors(up_in_tx, Eigen::Vector3d::UnitZ());
}

// The built-in right-hand rotation of `suffix` ("index.r_rx_imu"), turned by 8 degrees: the
// simulated glove's own mount, so that the calibration has something to find.
Eigen::Quaterniond glove_mount(std::string_view suffix) {
  // Nothing has been saved in this new store, so the lookup yields the built-in rotation.
  auto store = SdkParamStore::in_memory("SIM-IMU", 1);
  const auto builtin = glove::imu_mount_matrix(*store, HandSide::Right, suffix);
  EXPECT_TRUE(builtin);
  // The axis lies along none of the coordinate axes, so the turn changes all three directions.
  // Being a pure 8 degree turn, it puts the result exactly 8 degrees from the built-in value,
  // which the index test measures.
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(8 * std::numbers::pi / 180, Eigen::Vector3d(0.2, 1, -0.4).normalized())
                                   .toRotationMatrix();
  return Eigen::Quaterniond(Eigen::Matrix3d(builtin.value_or(Eigen::Matrix3d::Identity()) * turn));
}

// Appends `script`'s keyframes after `into`'s last one.
void append(synth::GloveScript& into, const synth::GloveScript& script) {
  const double offset = into.keyframes.empty() ? 0 : into.keyframes.back().t;
  // When `into` already has keyframes, the first one of `script` is skipped, as it would fall on
  // the same time as the last one there. With `into` ending at 9.0 s and `script` holding 0 and
  // 1.5 s, only 10.5 s is added.
  for (std::size_t i = into.keyframes.empty() ? 0 : 1; i < script.keyframes.size(); ++i) {
    synth::Keyframe k = script.keyframes[i];
    k.t += offset;
    into.keyframes.push_back(k);
  }
}

// The index finger's step, palm down: good (flexion sweeps, then sideways sweeps) or broken
// (the second block flexes again, so no sideways axis is left for the solver).
synth::GloveScript index_step(bool broken) {
  synth::FingerStepProtocol p;
  p.finger = 1;
  p.mount = glove_mount("index.r_rx_imu");
  p.palm = palm_down_world();
  p.lead_rest_s = 5.0;
  p.mid_rest_s = 1.6;  // below the 2 s of trailing rest that end a recording
  // Longer than the 2 s that end a recording. When another step follows, this rest runs into its 5
  // s lead, giving 8.5 s of stillness in which to solve and wait for the next attempt.
  p.tail_rest_s = 3.5;
  const std::array<std::size_t, 5> dof{5, 4, 4, 4, 4};
  synth::GloveScript s = synth::finger_step_script(p, dof);
  if (broken) {
    // The sideways block flexes instead: one side flexed, the other straight.
    bool sideways = false;
    for (auto& k : s.keyframes) {
      const double abd = k.fingers[1][synth::sideways_joint(1)];
      if (abd != 0) sideways = true;
      if (sideways) {
        // A sideways angle of 0.3 becomes a flexion of 0.7, while -0.3 or 0 becomes a straight
        // finger. `abd` was read beforehand because the next line clears the joint.
        for (std::size_t j : synth::flexion_joints(1)) k.fingers[1][j] = abd > 0 ? 0.7 : 0.0;
        k.fingers[1][synth::sideways_joint(1)] = 0;
      }
    }
  }
  return s;
}

class ImuMountSim : public ::testing::Test {
 protected:
  void start(const synth::GloveScript& script, std::vector<std::string> extra = {}) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the simulator is started with its path.
    std::ofstream(dir_ / "script.json") << synth::glove_script_json(script);
    std::vector<std::string> args{"--device-layer", "--sn", serial_, "--glove-script", (dir_ / "script.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = test::start_sim("glove", args);
    ASSERT_FALSE(sim_.address.empty());
    SdkConnectOptions o;
    o.auto_time_sync_interval_ms = std::nullopt;
    o.zenoh_sharing = false;
    auto device = SdkManager::global().connect("imu_mount_glove", ByAddress{sim_.address}, o);
    ASSERT_TRUE(device) << device.error().message();
    device_.emplace(std::move(*device));
  }
  void TearDown() override {
    if (device_) {
      EXPECT_TRUE(SdkManager::global().disconnect("imu_mount_glove"));
    }
  }

  struct Run {
    // Starts as an error because a result must hold something before the action has ended; `run`
    // overwrites it.
    Result<ActionOutcome, SdkError> result = fail(SdkError::no_data());
    std::vector<FeedbackEvent> events;
    // Folds neighbouring repeats: recording, recording, solving gives two entries. A state that
    // returns after another one is listed again, which is how a second attempt shows.
    std::vector<std::string> states() const {
      std::vector<std::string> out;
      for (const auto& e : events) {
        const std::string s = e.string("step_name").value_or("?") + ":" + e.string("state").value_or("?");
        if (out.empty() || out.back() != s) out.push_back(s);
      }
      return out;
    }
  };
  // The action through the device's request, as an SDK user starts it; `cancel_when_waiting`
  // cancels the run at its first "waiting_rest" event.
  Run run(const ActionParams& params, bool cancel_when_waiting = false) {
    // Installed before the request is built, so that the action can be found by its name.
    install_calibrate_imu_mount_executor();
    // The callback shares ownership of the events and the mutex, so an event delivered after this
    // function has returned still finds both alive.
    auto out = std::make_shared<Run>();
    auto mutex = std::make_shared<std::mutex>();
    ExecuteBuilder request(*device_, "calibrate_imu_mount");
    for (const auto& [name, value] : params) request.param(name, value);
    // Taken before `run()`, which consumes the request.
    const base::channel::CancellationToken cancel = request.cancellation();
    request.on_progress([out, mutex, cancel, cancel_when_waiting](const FeedbackEvent& e) {
      std::lock_guard lock(*mutex);
      EXPECT_EQ(e.name, "calibrate_imu_mount");
      out->events.push_back(e);
      // Runs with the mutex held, and the mutex is not recursive, so cancelling must not deliver
      // another event on this same thread.
      if (cancel_when_waiting && e.string("state") == "waiting_rest") cancel.cancel();
    });
    auto result = test::run_task(std::move(request).run());
    std::lock_guard lock(*mutex);
    out->result = std::move(result);
    return std::move(*out);
  }

  testing::TestHome home_;
  test::TempDir dir_;
  std::string serial_ = "SIM-IMU-" + std::to_string(::getpid() % 100000);
  test::SimDevice sim_;
  std::optional<OvixDevice> device_;
};

// One finger and no palm makes a run of a single step, hence the `step_index` 0 and `step_total` 1
// expected of its events.
ActionParams index_only() {
  return {{"fingers", ActionParamValue::from_string("index")},
          {"palm", ActionParamValue::from_bool(false)},
          {"step_timeout_s", ActionParamValue::from_u32(60)}};
}

TEST_F(ImuMountSim, ABrokenAttemptThenAGoodOneWriteTheIndexMountAndItsMetadata) {
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  // Set here because `append` carries over keyframes only. The index mount sits in slot 2,
  // although the index is finger 1 in the step protocol.
  script.mounts[2] = glove_mount("index.r_rx_imu");
  // The broken step has to play first, and its 5 s of leading rest leave time to connect and send
  // the request. A run that joined later could record the good step as attempt 1, and the expected
  // states would not match.
  append(script, index_step(true));
  append(script, index_step(false));
  start(script);
  // An ASSERT inside `start` returns from `start` alone, so the test has to stop itself before it
  // uses `device_`.
  ASSERT_FALSE(HasFatalFailure());
  auto store = device_->param_store();
  ASSERT_TRUE(store);
  // Metadata as if from an earlier run. The coming run has no palm step, so the palm entry
  // survives only if new quality values are merged into the old ones.
  const std::string old_meta = R"({"quality":{"palm":{"sig21":2.5}},"source":"calibrate_imu_mount"})";
  ASSERT_TRUE(store->set_value("imu_mount.meta", toml::value<std::string>(old_meta)));

  Run done = run(index_only());
  ASSERT_TRUE(done.result) << done.result.error().message();
  const std::vector<std::string> states = done.states();
  std::string shown;
  for (const auto& s : states) shown += s + " ";
  EXPECT_EQ(states, (std::vector<std::string>{"index:waiting_rest", "index:recording", "index:solving",
                                              "index:step_failed", "index:waiting_rest", "index:recording",
                                              "index:solving", "index:step_done"}))
      << shown;
  std::vector<std::uint32_t> attempts;
  for (const auto& e : done.events) {
    // Not every event carries an attempt number: over the whole run exactly two do, with 1 and
    // then 2.
    if (auto a = e.u32("attempt")) attempts.push_back(*a);
    EXPECT_EQ(e.u32("step_index"), 0u);
    EXPECT_EQ(e.u32("step_total"), 1u);
  }
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2}));

  // The coil mount comes back; the stored values are nine numbers row by row.
  const Eigen::Matrix3d r_rx = stored_rotation(*store, "imu_mount.index.r_rx_imu");
  const double off = angle_deg(r_rx, glove_mount("index.r_rx_imu").toRotationMatrix());
  std::printf("index r_rx_imu off the glove's mount by %.4f deg\n", off);
  EXPECT_LT(off, 3.0);
  auto fresh = SdkParamStore::in_memory("SIM-IMU", 1);
  // Measured against a new store, since the device's own store now holds the solved value. A
  // result that merely repeated the built-in rotation would give 0 here and about 8 above.
  EXPECT_NEAR(angle_deg(r_rx, glove::imu_mount_matrix(*fresh, HandSide::Right, "index.r_rx_imu").value()), 8.0, 0.5)
      << "not the built-in value";
  EXPECT_TRUE(stored_rotation(*store, "imu_mount.index.r_dh_imu").allFinite());

  auto meta = base::json::parse(store->get_string("imu_mount.meta").value_or(""));
  ASSERT_TRUE(meta && meta->is_object());
  const auto& m = meta->as_object();
  EXPECT_EQ(m.find("grav_rule")->as_string(), "right: -1");
  EXPECT_EQ(m.find("sn")->as_string(), serial_);
  const auto& quality = m.find("quality")->as_object();
  EXPECT_TRUE(quality.contains("index"));
  EXPECT_TRUE(quality.contains("palm")) << "the old palm quality is kept";

  const auto& text = std::get<TextActionOutcome>(*done.result);
  EXPECT_EQ(text.action, "calibrate_imu_mount");
  auto doc = base::json::parse(text.text);
  ASSERT_TRUE(doc) << text.text;
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("store_keys")), R"(["imu_mount.index.{r_dh_imu,r_rx_imu}"])");
  EXPECT_FALSE(doc->as_object().find("quality")->as_object().contains("palm")) << "this run's quality only";
}

TEST_F(ImuMountSim, TheThumbPinchRefinesTheThumbMountOverTheHandSolversAngles) {
  auto poses = synth::pinch_poses(glove::builtin_hand_urdf(HandSide::Right), true);
  ASSERT_TRUE(poses) << poses.error();
  const synth::GloveScript pinches = synth::pinch_script(*poses, true, glove_mount("thumb.r_rx_imu"), 3);
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  // Copied by hand for the same reason as in the index test: `append` leaves the mounts behind.
  script.mounts = pinches.mounts;
  synth::GloveScript rest;
  // The first pinch pose held still until 3.0 s, to satisfy the wait for rest. The pinches then
  // start from that same pose, so the hand does not jump where the two parts meet.
  rest.keyframes = {pinches.keyframes.front(), pinches.keyframes.front()};
  rest.keyframes[1].t = 3.0;
  append(script, rest);
  append(script, pinches);
  start(script);
  ASSERT_FALSE(HasFatalFailure());

  Run done = run({{"fingers", ActionParamValue::from_string("")},
                  {"palm", ActionParamValue::from_bool(false)},
                  {"thumb_pinch", ActionParamValue::from_bool(true)},
                  {"step_timeout_s", ActionParamValue::from_u32(20)}});
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.states(), (std::vector<std::string>{"thumb_pinch:waiting_rest", "thumb_pinch:recording",
                                                     "thumb_pinch:solving", "thumb_pinch:step_done"}));
  const FeedbackEvent* last_recording = nullptr;
  for (const auto& e : done.events) {
    // The last such event is kept because its counters cover the recording up to its end. The
    // pointer stays valid as long as `done.events` is not changed.
    if (e.string("state") == "recording") last_recording = &e;
  }
  ASSERT_TRUE(last_recording);
  for (const char* key : {"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky"}) {
    EXPECT_GE(last_recording->u32(key).value_or(0), 1u) << key;
  }
  EXPECT_GT(last_recording->u32("frames").value_or(0), 100u);
  const FeedbackEvent& step_done = done.events.back();
  EXPECT_GE(step_done.u32("n_windows").value_or(0), 4u);
  auto store = device_->param_store();
  EXPECT_TRUE(stored_rotation(*store, "imu_mount.thumb.r_dh_imu").allFinite());
  // Looks for the key itself; `imu_mount_matrix` would fall back to the built-in rotation and hide
  // that nothing was stored.
  EXPECT_FALSE(store->lookup("imu_mount.thumb.r_rx_imu")) << "no thumb finger step in this run";
  auto doc = base::json::parse(std::get<TextActionOutcome>(*done.result).text);
  ASSERT_TRUE(doc);
  // The raw string needs the extra x delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("store_keys")), R"x(["imu_mount.thumb.r_dh_imu (pinch)"])x");
}

// Adds nothing to the fixture; it gives the slow-glove test a suite name of its own, by which it
// can be selected.
class ImuMountLateSim : public ImuMountSim {};

TEST_F(ImuMountLateSim, ACancelWhileWaitingForRestEndsTheRunAndWritesNothing) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  start(script, {"--get-delay-ms", "300"});  // every read answered late
  ASSERT_FALSE(HasFatalFailure());
  // Started after the connection is up, so the slow reads made while connecting do not count. The
  // 10 s limit is well below the 60 s step timeout, so a cancel noticed only at that timeout would
  // fail.
  const auto started = std::chrono::steady_clock::now();
  Run done = run(index_only(), true);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().message(), "Execute error [calibrate_imu_mount] (0x4103): calibrate_imu_mount cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto store = device_->param_store();
  EXPECT_FALSE(store->lookup("imu_mount.index.r_rx_imu"));
  EXPECT_FALSE(store->lookup("imu_mount.meta"));
}

}  // namespace
}  // namespace ovix::sdk
