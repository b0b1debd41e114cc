// The IMU-mount calibration against the simulated glove on loopback, the glove playing a known
// mount: a finger step waited for at rest (palm down), recorded, solved and written with its
// metadata; the thumb pinch over the hand solver's joint angles; a finger motion the solver
// cannot use failing its attempts; a glove answering late while the run is cancelled.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <mutex>
#include <numbers>

#include "base/json/reader.hpp"
#include "sdk/action_executors.hpp"
#include "sdk/calibration/imu_mount/calibrate_imu_mount.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/imu_mount.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"
#include "support/glove_synth/imu_mount_protocols.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/sanitizers.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace synth = test::glove_synth;
using namespace std::chrono_literals;

double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a * b.transpose()).angle() * 180 / std::numbers::pi;
}

Eigen::Matrix3d stored_rotation(const SdkParamStore& store, std::string_view key) {
  Eigen::Matrix3d m = Eigen::Matrix3d::Constant(std::nan(""));
  auto list = store.get_f32_list(key);
  if (!list || list->size() != 9) return m;
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = (*list)[static_cast<std::size_t>(i)];
  return m;
}

// world <- transmitter that turns the right hand's palm side down, as the palm-down check sees it.
Eigen::Quaterniond palm_down_world() {
  auto reference = glove::palm_down_reference(glove::builtin_hand_urdf(HandSide::Right),
                                              HandSide::Right, Eigen::Matrix3d::Identity());
  EXPECT_TRUE(reference);
  const Eigen::Vector3d up_in_tx = -(reference->b.transpose() * reference->a);
  return Eigen::Quaterniond::FromTwoVectors(up_in_tx, Eigen::Vector3d::UnitZ());
}

// The built-in right-hand rotation of `suffix` ("index.r_rx_imu"), turned by 8 degrees: the
// simulated glove's own mount, so that the calibration has something to find.
Eigen::Quaterniond glove_mount(std::string_view suffix) {
  auto store = SdkParamStore::in_memory("SIM-IMU", 1);
  const auto builtin = glove::imu_mount_matrix(*store, HandSide::Right, suffix);
  EXPECT_TRUE(builtin);
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(8 * std::numbers::pi / 180, Eigen::Vector3d(0.2, 1, -0.4).normalized())
          .toRotationMatrix();
  return Eigen::Quaterniond(Eigen::Matrix3d(builtin.value_or(Eigen::Matrix3d::Identity()) * turn));
}

// Appends `script`'s keyframes (and its planted fingertips) after `into`'s last one.
void append(synth::GloveScript& into, const synth::GloveScript& script) {
  const double offset = into.keyframes.empty() ? 0 : into.keyframes.back().t;
  for (std::size_t i = into.keyframes.empty() ? 0 : 1; i < script.keyframes.size(); ++i) {
    synth::Keyframe k = script.keyframes[i];
    k.t += offset;
    into.keyframes.push_back(k);
  }
  for (synth::Planted p : script.planted) {
    p.from += offset;
    p.to += offset;
    into.planted.push_back(p);
  }
}

// The index finger's step, palm down: good (flexion sweeps, then sideways sweeps) or broken
// (the second block flexes again, so no sideways axis is left for the solver); `cycles` sweeps
// a block.
synth::GloveScript finger_step(std::size_t finger, bool broken, int cycles = 3) {
  synth::FingerStepProtocol p;
  p.flex_cycles = cycles;
  p.abd_cycles = cycles;
  p.finger = finger;
  p.mount = glove_mount(std::string(synth::kFingerNames[finger]) + ".r_rx_imu");
  p.palm = palm_down_world();
  p.lead_rest_s = 5.0;
  p.mid_rest_s = 1.6;  // below the 2 s of trailing rest that end a recording
  p.tail_rest_s = 3.5;
  const std::array<std::size_t, 5> dof{5, 4, 4, 4, 4};
  synth::GloveScript s = synth::finger_step_script(p, dof);
  if (broken) {
    // The sideways block flexes instead: one side flexed, the other straight.
    bool sideways = false;
    for (auto& k : s.keyframes) {
      const double abd = k.fingers[finger][synth::sideways_joint(finger)];
      if (abd != 0) sideways = true;
      if (sideways) {
        for (std::size_t j : synth::flexion_joints(finger))
          k.fingers[finger][j] = abd > 0 ? 0.7 : 0.0;
        k.fingers[finger][synth::sideways_joint(finger)] = 0;
      }
    }
  }
  return s;
}

synth::GloveScript index_step(bool broken) { return finger_step(1, broken); }

// transmitter <- palm IMU of the simulated glove: the built-in right-hand value turned by 8
// degrees, as the finger mounts are.
Eigen::Quaterniond glove_palm_mount() {
  auto store = SdkParamStore::in_memory("SIM-IMU", 1);
  const auto builtin = glove::imu_mount_matrix(*store, HandSide::Right, "palm.b_palm_planted");
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(8 * std::numbers::pi / 180, Eigen::Vector3d(-0.6, 0.3, 1).normalized())
          .toRotationMatrix();
  return Eigen::Quaterniond(Eigen::Matrix3d(builtin.value_or(Eigen::Matrix3d::Identity()) * turn));
}

// The palm step from palm down: fingertips planted, the back of the hand turned about its three
// axes and back (480 degrees), 5 s of rest before and 3.5 s after.
synth::GloveScript palm_step() {
  synth::PalmStepProtocol p;
  p.mount = glove_palm_mount();
  p.palm = palm_down_world();
  p.lead_rest_s = 5.0;
  p.tail_rest_s = 3.5;
  return synth::palm_step_script(p, {5, 4, 4, 4, 4});
}

// The thumb pinches of the right hand, after 3 s of rest, the thumb's IMU on `thumb_mount`.
// After another step's segment (`after_a_step`) the hand first takes 1 s to the pinches' open
// pose (palm and fingers), so that the 3 s of rest are in that pose.
synth::GloveScript pinch_step(const Eigen::Quaterniond& thumb_mount, bool after_a_step = false) {
  auto poses = synth::pinch_poses(glove::builtin_hand_urdf(HandSide::Right), true);
  EXPECT_TRUE(poses) << poses.error();
  const synth::GloveScript pinches =
      synth::pinch_script(poses.value_or(std::vector<synth::PinchPose>{}), true, thumb_mount, 3);
  synth::GloveScript out;
  out.right = true;
  out.mounts = pinches.mounts;
  synth::GloveScript rest;
  rest.keyframes = {pinches.keyframes.front(), pinches.keyframes.front()};
  rest.keyframes[1].t = after_a_step ? 1.0 : 3.0;
  if (after_a_step) {
    rest.keyframes.push_back(pinches.keyframes.front());
    rest.keyframes[2].t = 4.0;
  }
  append(out, rest);
  append(out, pinches);
  return out;
}

// The default plan's steps take the step as their parameter.
class ImuMountSim : public ::testing::TestWithParam<std::string> {
 protected:
  void start(const synth::GloveScript& script, std::vector<std::string> extra = {}) {
    std::ofstream(dir_ / "script.json") << synth::glove_script_json(script);
    std::vector<std::string> args{"--device-layer", "--sn", serial_, "--glove-script",
                                  (dir_ / "script.json").string()};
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
    Result<ActionOutcome, SdkError> result = fail(SdkError::no_data());
    std::vector<FeedbackEvent> events;
    std::vector<std::chrono::steady_clock::time_point> at;  ///< when each event came
    std::vector<std::string> states() const {
      std::vector<std::string> out;
      for (const auto& e : events) {
        const std::string s =
            e.string("step_name").value_or("?") + ":" + e.string("state").value_or("?");
        if (out.empty() || out.back() != s) out.push_back(s);
      }
      return out;
    }
    /// Each change of state with its time from the first event, the IMU frames a solve was
    /// given and why an attempt failed: what a failure message shows of the run.
    std::string timeline() const {
      std::string out;
      std::string last;
      for (std::size_t i = 0; i < events.size(); ++i) {
        const FeedbackEvent& e = events[i];
        const std::string s =
            e.string("step_name").value_or("?") + ":" + e.string("state").value_or("?");
        if (s == last) continue;
        last = s;
        out += fmt::format("{:.1f} s {}", std::chrono::duration<double>(at[i] - at.front()).count(),
                           s);
        if (auto frames = e.u32("imu_frames")) out += fmt::format(" ({} IMU frames)", *frames);
        if (auto why = e.string("message")) out += " (" + *why + ")";
        out += "\n";
      }
      return out;
    }
  };
  // The action through the device's request, as an SDK user starts it; `cancel_when_waiting`
  // cancels the run at its first "waiting_rest" event, `cancel_at` ("index:recording") at the
  // first event of that step and state.
  Run run(const ActionParams& params, bool cancel_when_waiting = false,
          std::function<void(const FeedbackEvent&)> watch = {}, std::string cancel_at = {}) {
    install_action_executors();
    auto out = std::make_shared<Run>();
    auto mutex = std::make_shared<std::mutex>();
    ExecuteBuilder request(*device_, "calibrate_imu_mount");
    for (const auto& [name, value] : params) request.param(name, value);
    const base::channel::CancellationToken cancel = request.cancellation();
    request.on_progress([out, mutex, cancel, cancel_when_waiting, watch,
                         cancel_at](const FeedbackEvent& e) {
      {
        std::lock_guard lock(*mutex);
        EXPECT_EQ(e.name, "calibrate_imu_mount");
        out->events.push_back(e);
        out->at.push_back(std::chrono::steady_clock::now());
      }
      if (cancel_when_waiting && e.string("state") == "waiting_rest") cancel.cancel();
      if (!cancel_at.empty() &&
          e.string("step_name").value_or("") + ":" + e.string("state").value_or("") == cancel_at) {
        cancel.cancel();
      }
      if (watch) watch(e);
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

// `seconds`, or in a sanitized build `seconds` plus one round of a looping script of `round_s`
// seconds: a step that ends after its segment then waits for that segment's next round.
std::uint32_t sanitized_step_timeout_s(std::uint32_t seconds, double round_s) {
  return test::kSanitized ? seconds + static_cast<std::uint32_t>(std::ceil(round_s)) : seconds;
}

// The index finger's step alone, each attempt limited to `step_timeout_s`.
ActionParams index_only(std::uint32_t step_timeout_s = 60) {
  return {{"fingers", ActionParamValue::from_string("index")},
          {"palm", ActionParamValue::from_bool(false)},
          {"step_timeout_s", ActionParamValue::from_u32(step_timeout_s)}};
}

TEST_F(ImuMountSim, ABrokenAttemptThenAGoodOneWriteTheIndexMountAndItsMetadata) {
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  script.mounts[2] = glove_mount("index.r_rx_imu");
  append(script, finger_step(1, true, 1));  // one sweep a block: the solver fails it all the same
  append(script, index_step(false));
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  auto store = device_->param_store();
  ASSERT_TRUE(store);
  const std::string old_meta =
      R"({"quality":{"palm":{"sig21":2.5}},"source":"calibrate_imu_mount"})";
  ASSERT_TRUE(store->set_value("imu_mount.meta", toml::value<std::string>(old_meta)));

  Run done = run(index_only());
  ASSERT_TRUE(done.result) << done.result.error().message();
  const std::vector<std::string> states = done.states();
  const std::string shown = done.timeline();
  EXPECT_EQ(states,
            (std::vector<std::string>{"index:waiting_rest", "index:recording", "index:solving",
                                      "index:step_failed", "index:waiting_rest", "index:recording",
                                      "index:solving", "index:step_done"}))
      << shown;
  std::vector<std::uint32_t> attempts;
  for (const auto& e : done.events) {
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
  EXPECT_NEAR(
      angle_deg(r_rx, glove::imu_mount_matrix(*fresh, HandSide::Right, "index.r_rx_imu").value()),
      8.0, 0.5)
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
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("store_keys")),
            R"(["imu_mount.index.{r_dh_imu,r_rx_imu}"])");
  EXPECT_FALSE(doc->as_object().find("quality")->as_object().contains("palm"))
      << "this run's quality only";
}

TEST_F(ImuMountSim, TheThumbPinchRefinesTheThumbMountOverTheHandSolversAngles) {
  synth::GloveScript script = pinch_step(glove_mount("thumb.r_rx_imu"));
  script.loop = true;
  start(script);
  ASSERT_FALSE(HasFatalFailure());

  Run done = run({{"fingers", ActionParamValue::from_string("")},
                  {"palm", ActionParamValue::from_bool(false)},
                  {"thumb_pinch", ActionParamValue::from_bool(true)},
                  {"step_timeout_s", ActionParamValue::from_u32(20)}});
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.states(),
            (std::vector<std::string>{"thumb_pinch:waiting_rest", "thumb_pinch:recording",
                                      "thumb_pinch:solving", "thumb_pinch:step_done"}));
  const FeedbackEvent* last_recording = nullptr;
  for (const auto& e : done.events) {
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
  EXPECT_FALSE(store->lookup("imu_mount.thumb.r_rx_imu")) << "no thumb finger step in this run";
  auto doc = base::json::parse(std::get<TextActionOutcome>(*done.result).text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("store_keys")),
            R"x(["imu_mount.thumb.r_dh_imu (pinch)"])x");
}

TEST_F(ImuMountSim, AMotionTheSolverCannotUseFailsTheStepAfterThreeAttempts) {
  // One sweep a block: what the solver cannot use does not depend on how often it is repeated,
  // and each attempt takes one round of the loop.
  synth::GloveScript script = finger_step(1, true, 1);
  script.loop = true;
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  // Each attempt, after a slow solve in a sanitized build, may wait for the next round's rest.
  Run done = run(index_only(sanitized_step_timeout_s(60, script.keyframes.back().t)));
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().code(), kImuMountSolveFailed);
  EXPECT_TRUE(done.result.error().message().starts_with(
      "Execute error [calibrate_imu_mount] (0x4304): step 'index' failed 3 times: "))
      << done.result.error().message();
  std::vector<std::uint32_t> failed;
  for (const auto& e : done.events) {
    if (e.string("state") == "step_failed") failed.push_back(e.u32("attempt").value_or(0));
  }
  EXPECT_EQ(failed, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(device_->param_store()->lookup("imu_mount.index.r_rx_imu")) << "nothing written";
}

TEST_F(ImuMountSim, AHandThatNeverRestsTimesOut) {
  // The index finger flexing without a pause.
  synth::GloveScript moving = index_step(false);
  moving.loop = true;
  moving.keyframes.clear();
  for (int i = 0; i < 4; ++i) {
    synth::Keyframe k;
    k.t = 0.4 * i;
    k.fingers = synth::relaxed_angles(0, true);
    for (std::size_t j : synth::flexion_joints(1)) k.fingers[1][j] = i % 2 == 1 ? 0.8 : 0.0;
    k.palm = palm_down_world();
    moving.keyframes.push_back(k);
  }
  start(moving);
  ASSERT_FALSE(HasFatalFailure());
  ActionParams quick = index_only();
  quick.insert_or_assign("step_timeout_s", ActionParamValue::from_f64(2.5));
  const auto started = std::chrono::steady_clock::now();
  Run late = run(quick);
  ASSERT_FALSE(late.result);
  EXPECT_EQ(late.result.error().message(),
            "Execute error [calibrate_imu_mount] (0x4301): step 'index' timed out after 2s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(late.states(), (std::vector<std::string>{"index:waiting_rest"}));
  EXPECT_FALSE(device_->param_store()->lookup("imu_mount.meta")) << "nothing written";
}

TEST_F(ImuMountSim, AUserChangeBeforeTheFinishFailsTheRunAndWritesNothing) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  auto store = device_->param_store();
  Run done = run(index_only(), false, [store](const FeedbackEvent& e) {
    if (e.string("state") == "solving") store->rebind_user("u_someone_else", toml::table{});
  });
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().code(), kImuMountUserChanged);
  EXPECT_NE(done.result.error().message().find("SDK user changed during operation: expected '"),
            std::string::npos)
      << done.result.error().message();
  EXPECT_FALSE(store->lookup("imu_mount.index.r_rx_imu"));
  EXPECT_FALSE(store->lookup("imu_mount.meta"));
}

TEST_F(ImuMountSim, AGloveThatGoesAwayEndsTheStepWithItsStreamClosed) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  test::SimDevice& sim = sim_;
  bool killed = false;
  Run done = run(index_only(), false, [&sim, &killed](const FeedbackEvent& e) {
    if (!killed && e.string("state") == "waiting_rest") {
      killed = true;
      sim.process->kill(SIGKILL);
    }
  });
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().message(),
            "Execute error [calibrate_imu_mount] (0x4302): stream closed during step 'index'");
  EXPECT_FALSE(device_->param_store()->lookup("imu_mount.meta")) << "nothing written";
  (void)SdkManager::global().disconnect("imu_mount_glove");
  device_.reset();
}

TEST_F(ImuMountSim, ACapitalisedHandSideIsRefusedBeforeAnyStep) {
  synth::GloveScript script = index_step(false);
  start(script, {"--glove-hand-side", "Right"});
  ASSERT_FALSE(HasFatalFailure());
  Run done = run(index_only());
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().message(),
            "Execute error [calibrate_imu_mount] (0x4309): unexpected hand_side value \"Right\" "
            "(expected \"left\" or "
            "\"right\")");
  EXPECT_TRUE(done.events.empty());
  EXPECT_FALSE(device_->param_store()->lookup("imu_mount.meta")) << "nothing written";
}

// The default plan's steps (the plan's order itself is the unit tests'): each step alone, its
// segment of the default plan's script looping, gives its mount back and writes it with the
// run's metadata; the old quality of the steps not run again is kept.
TEST_P(ImuMountSim, EachStepOfTheDefaultPlanGivesItsMountBack) {
  const std::string step = GetParam();
  const bool palm = step == "palm";
  const std::size_t finger =
      std::size_t(std::find(synth::kFingerNames.begin(), synth::kFingerNames.end(), step) -
                  synth::kFingerNames.begin());
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  if (palm) {
    script.mounts[0] = glove_palm_mount();
    append(script, palm_step());
  } else {
    ASSERT_LT(finger, synth::kFingerNames.size());
    script.mounts[finger + 1] = glove_mount(step + ".r_rx_imu");
    append(script, finger_step(finger, false));
  }
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  auto store = device_->param_store();
  const std::string old_meta = R"({"quality":{"thumb_pinch":{"n_windows":9}}})";
  ASSERT_TRUE(store->set_value("imu_mount.meta", toml::value<std::string>(old_meta)));

  // A sanitized build solves several times slower: a step may then end after its segment's
  // rest and wait for its segment's next round of the loop.
  const double round_s = script.keyframes.back().t;
  Run done =
      run({{"fingers", ActionParamValue::from_string(palm ? "" : step)},
           {"palm", ActionParamValue::from_bool(palm)},
           {"step_timeout_s", ActionParamValue::from_u32(sanitized_step_timeout_s(60, round_s))}});
  ASSERT_TRUE(done.result) << done.result.error().message();
  std::vector<std::string> expected;
  for (const char* state : {"waiting_rest", "recording", "solving", "step_done"})
    expected.push_back(step + ":" + state);
  EXPECT_EQ(done.states(), expected) << done.timeline();
  for (const auto& e : done.events) {
    EXPECT_EQ(e.u32("step_total"), 1u);
    EXPECT_EQ(e.u32("step_index"), 0u);
  }
  if (palm) {
    const double off = angle_deg(stored_rotation(*store, "imu_mount.palm.b_palm_planted"),
                                 glove_palm_mount().toRotationMatrix());
    std::printf("palm b_palm_planted off the glove's mount by %.4f deg\n", off);
    EXPECT_LT(off, 3.0);
    auto fresh = SdkParamStore::in_memory("SIM-IMU", 1);
    EXPECT_NEAR(
        angle_deg(stored_rotation(*store, "imu_mount.palm.b_palm_planted"),
                  glove::imu_mount_matrix(*fresh, HandSide::Right, "palm.b_palm_planted").value()),
        8.0, 1.0)
        << "not the built-in value";
  } else {
    const double off = angle_deg(stored_rotation(*store, "imu_mount." + step + ".r_rx_imu"),
                                 glove_mount(step + ".r_rx_imu").toRotationMatrix());
    std::printf("%s r_rx_imu off the glove's mount by %.4f deg\n", step.c_str(), off);
    EXPECT_LT(off, 3.0);
    EXPECT_TRUE(stored_rotation(*store, "imu_mount." + step + ".r_dh_imu").allFinite());
  }

  const auto doc = base::json::parse(std::get<TextActionOutcome>(*done.result).text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("steps_done")), "[\"" + step + "\"]");
  const auto meta = base::json::parse(store->get_string("imu_mount.meta").value_or(""));
  ASSERT_TRUE(meta);
  const auto& m = meta->as_object();
  EXPECT_EQ(base::json::to_compact(*m.find("fingers")), palm ? "[]" : "[\"" + step + "\"]");
  EXPECT_EQ(base::json::to_compact(*m.find("grav_up_sign")), "-1.0");
  EXPECT_EQ(base::json::to_compact(*m.find("grav_rule")), R"("right: -1")");
  const auto& quality = m.find("quality")->as_object();
  EXPECT_TRUE(quality.contains(step)) << step;
  EXPECT_TRUE(quality.contains("thumb_pinch")) << "the old pinch quality is kept";
}

INSTANTIATE_TEST_SUITE_P(, ImuMountSim,
                         ::testing::Values("thumb", "index", "middle", "ring", "pinky", "palm"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_F(ImuMountSim, TheDefaultPlanCalibratesEveryFingerThenThePalm) {
  // One segment per step, in the plan's order: the thumb step is done in its own segment's tail
  // rest, and the index step finds its segment starting with 5 s of rest. Nothing but the step
  // time-out is given: the default plan of a right glove, six steps from the thumb on. The run
  // is cancelled once the index step records: nothing is written, not even the thumb's result.
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  for (std::size_t f = 0; f < 5; ++f) {
    script.mounts[f + 1] = glove_mount(std::string(synth::kFingerNames[f]) + ".r_rx_imu");
    append(script, finger_step(f, false));
  }
  script.mounts[0] = glove_palm_mount();
  append(script, palm_step());
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  auto store = device_->param_store();
  const std::string old_meta = R"({"quality":{"thumb_pinch":{"n_windows":9}}})";
  ASSERT_TRUE(store->set_value("imu_mount.meta", toml::value<std::string>(old_meta)));

  const double round_s = script.keyframes.back().t;
  Run done =
      run({{"step_timeout_s", ActionParamValue::from_u32(sanitized_step_timeout_s(90, round_s))}},
          false, {}, "index:recording");
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().message(),
            "Execute error [calibrate_imu_mount] (0x4103): calibrate_imu_mount cancelled");
  std::vector<std::string> states = done.states();
  if (test::kSanitized) {
    // A sanitized build's slow solve may fail one attempt on a good motion (the step is then
    // tried again a round later): from its wait for rest to its failure.
    const auto failed = std::find_if(states.begin(), states.end(), [](const std::string& s) {
      return s.ends_with(":step_failed");
    });
    if (failed != states.end() && failed - states.begin() >= 3)
      states.erase(failed - 3, failed + 1);
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"thumb:waiting_rest", "thumb:recording", "thumb:solving",
                                      "thumb:step_done", "index:waiting_rest", "index:recording"}))
      << done.timeline();
  for (const auto& e : done.events) {
    EXPECT_EQ(e.u32("step_total"), 6u);
    EXPECT_EQ(e.u32("step_index"), e.string("step_name") == "thumb" ? 0u : 1u);
  }
  EXPECT_FALSE(store->lookup("imu_mount.thumb.r_rx_imu"))
      << "nothing written before every step succeeded";
  EXPECT_EQ(store->get_string("imu_mount.meta").value_or(""), old_meta);
}

// Two steps of different kinds in one run, each in its own segment of the looping script: the
// thumb then the palm, and the thumb then the thumb pinch (which refines this run's thumb
// mount); every result is written at the end, the pinch's last.
TEST_F(ImuMountSim, TheThumbThenThePalmInOneRun) {
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  script.mounts[1] = glove_mount("thumb.r_rx_imu");
  script.mounts[0] = glove_palm_mount();
  append(script, finger_step(0, false));
  append(script, palm_step());
  start(script);
  ASSERT_FALSE(HasFatalFailure());

  Run done =
      run({{"fingers", ActionParamValue::from_string("thumb")},
           {"palm", ActionParamValue::from_bool(true)},
           {"step_timeout_s",
            ActionParamValue::from_u32(sanitized_step_timeout_s(90, script.keyframes.back().t))}});
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.states(),
            (std::vector<std::string>{"thumb:waiting_rest", "thumb:recording", "thumb:solving",
                                      "thumb:step_done", "palm:waiting_rest", "palm:recording",
                                      "palm:solving", "palm:step_done"}))
      << done.timeline();
  for (const auto& e : done.events) {
    EXPECT_EQ(e.u32("step_total"), 2u);
    EXPECT_EQ(e.u32("step_index"), e.string("step_name") == "thumb" ? 0u : 1u);
  }
  auto store = device_->param_store();
  EXPECT_LT(angle_deg(stored_rotation(*store, "imu_mount.thumb.r_rx_imu"),
                      glove_mount("thumb.r_rx_imu").toRotationMatrix()),
            3.0);
  EXPECT_LT(angle_deg(stored_rotation(*store, "imu_mount.palm.b_palm_planted"),
                      glove_palm_mount().toRotationMatrix()),
            3.0);
  EXPECT_TRUE(stored_rotation(*store, "imu_mount.thumb.r_dh_imu").allFinite());
  const auto doc = base::json::parse(std::get<TextActionOutcome>(*done.result).text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("store_keys")),
            R"x(["imu_mount.palm.b_palm_planted","imu_mount.thumb.{r_dh_imu,r_rx_imu}"])x");
  const auto meta = base::json::parse(store->get_string("imu_mount.meta").value_or(""));
  ASSERT_TRUE(meta);
  const auto& quality = meta->as_object().find("quality")->as_object();
  for (const char* step : {"thumb", "palm"}) EXPECT_TRUE(quality.contains(step)) << step;
}

TEST_F(ImuMountSim, TheThumbThenTheThumbPinchInOneRun) {
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  script.mounts[1] = glove_mount("thumb.r_rx_imu");
  append(script, finger_step(0, false));
  append(script, pinch_step(glove_mount("thumb.r_rx_imu"), true));
  start(script);
  ASSERT_FALSE(HasFatalFailure());

  Run done =
      run({{"fingers", ActionParamValue::from_string("thumb")},
           {"palm", ActionParamValue::from_bool(false)},
           {"thumb_pinch", ActionParamValue::from_bool(true)},
           {"step_timeout_s",
            ActionParamValue::from_u32(sanitized_step_timeout_s(90, script.keyframes.back().t))}});
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.states(),
            (std::vector<std::string>{"thumb:waiting_rest", "thumb:recording", "thumb:solving",
                                      "thumb:step_done", "thumb_pinch:waiting_rest",
                                      "thumb_pinch:recording", "thumb_pinch:solving",
                                      "thumb_pinch:step_done"}))
      << done.timeline();
  for (const auto& e : done.events) {
    EXPECT_EQ(e.u32("step_total"), 2u);
    EXPECT_EQ(e.u32("step_index"), e.string("step_name") == "thumb" ? 0u : 1u);
  }
  auto store = device_->param_store();
  EXPECT_LT(angle_deg(stored_rotation(*store, "imu_mount.thumb.r_rx_imu"),
                      glove_mount("thumb.r_rx_imu").toRotationMatrix()),
            3.0);
  EXPECT_TRUE(stored_rotation(*store, "imu_mount.thumb.r_dh_imu").allFinite());
  const auto doc = base::json::parse(std::get<TextActionOutcome>(*done.result).text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::json::to_compact(*doc->as_object().find("store_keys")),
            R"x(["imu_mount.thumb.{r_dh_imu,r_rx_imu}","imu_mount.thumb.r_dh_imu (pinch)"])x");
  const auto meta = base::json::parse(store->get_string("imu_mount.meta").value_or(""));
  ASSERT_TRUE(meta);
  const auto& quality = meta->as_object().find("quality")->as_object();
  for (const char* step : {"thumb", "thumb_pinch"}) EXPECT_TRUE(quality.contains(step)) << step;
}

// What the glove does to a finger step that the step must live through: its clock jumping
// ahead mid-recording (the recording starts again from the next rest), the palm facing up at
// rest (refused until it turns down), its EMF frames arriving late (the mount still comes back).
TEST_F(ImuMountSim, AClockJumpMidRecordingStartsTheStepAgainFromTheNextRest) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  // Recording starts about 3 s in (after 3 s of the 5 s lead rest); 9 s is mid-flexion.
  start(script, {"--glove-clock-jump", "9:6"});
  ASSERT_FALSE(HasFatalFailure());
  test::LogCapture logs;
  Run done = run(index_only(sanitized_step_timeout_s(60, script.keyframes.back().t)));
  ASSERT_TRUE(done.result) << done.result.error().message();
  const std::string shown = done.timeline();
  EXPECT_EQ(done.states(),
            (std::vector<std::string>{"index:waiting_rest", "index:recording", "index:waiting_rest",
                                      "index:recording", "index:solving", "index:step_done"}))
      << shown;
  EXPECT_TRUE(
      logs.has("calibrate_imu_mount: IMU timestamp jumped 6.0s, step 'index' buffer reset"));
  EXPECT_LT(angle_deg(stored_rotation(*device_->param_store(), "imu_mount.index.r_rx_imu"),
                      glove_mount("index.r_rx_imu").toRotationMatrix()),
            3.0);
}

TEST_F(ImuMountSim, APalmFacingUpIsRefusedUntilTheHandTurnsItDown) {
  // 7 s at rest palm up, a turn to palm down, then the index step.
  synth::GloveScript script;
  script.right = true;
  script.loop = true;
  script.mounts[2] = glove_mount("index.r_rx_imu");
  synth::GloveScript up = index_step(false);
  up.keyframes.resize(1);
  const Eigen::Quaterniond down = up.keyframes[0].palm;
  up.keyframes[0].palm =
      Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitX())) * down;
  up.keyframes.push_back(up.keyframes[0]);
  up.keyframes[1].t = 7.0;
  up.keyframes.push_back(up.keyframes[1]);
  up.keyframes[2].t = 8.0;
  up.keyframes[2].palm = down;
  append(script, up);
  append(script, index_step(false));
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  test::LogCapture logs;
  Run done = run(index_only());
  ASSERT_TRUE(done.result) << done.result.error().message();
  const std::string shown = done.timeline();
  const std::vector<std::string> states = done.states();
  ASSERT_GE(states.size(), 6u) << shown;
  EXPECT_EQ(states[0], "index:waiting_rest");
  EXPECT_EQ(states[1], "index:palm_not_down") << shown;
  EXPECT_EQ(std::vector<std::string>(states.end() - 4, states.end()),
            (std::vector<std::string>{"index:waiting_rest", "index:recording", "index:solving",
                                      "index:step_done"}))
      << shown;
  for (const auto& e : done.events) {
    if (e.string("state") != "palm_not_down") continue;
    const auto f64 = [&e](std::string_view key) {
      const ActionParamValue* v = e.find(key);
      return v != nullptr ? v->as_f64() : std::nullopt;
    };
    EXPECT_EQ(f64("limit_deg"), 60.0);
    EXPECT_GT(f64("angle_deg").value_or(0), 150.0) << "a palm facing up is about 180 degrees off";
  }
  EXPECT_TRUE(logs.has_prefix("calibrate_imu_mount: step 'index' palm not facing down (Some("));
  EXPECT_LT(angle_deg(stored_rotation(*device_->param_store(), "imu_mount.index.r_rx_imu"),
                      glove_mount("index.r_rx_imu").toRotationMatrix()),
            3.0);
}

TEST_F(ImuMountSim, EmfFramesArrivingLateStillGiveTheMountBack) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  start(script, {"--glove-emf-delay-ms", "300"});
  ASSERT_FALSE(HasFatalFailure());
  Run done = run(index_only());
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.states(), (std::vector<std::string>{"index:waiting_rest", "index:recording",
                                                     "index:solving", "index:step_done"}));
  const double off = angle_deg(stored_rotation(*device_->param_store(), "imu_mount.index.r_rx_imu"),
                               glove_mount("index.r_rx_imu").toRotationMatrix());
  std::printf("index r_rx_imu with EMF frames 300 ms late: off the glove's mount by %.4f deg\n",
              off);
  EXPECT_LT(off, 3.0);
}

// The failures of the steps' streams and of the finish.
TEST_F(ImuMountSim, AGloveWithoutThePalmImuFailsThePalmStepsSubscription) {
  start(palm_step(), {"--glove-no-palm-imu"});
  ASSERT_FALSE(HasFatalFailure());
  Run done = run({{"fingers", ActionParamValue::from_string("")},
                  {"palm", ActionParamValue::from_bool(true)}});
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().code(), kImuMountSubscribeFailed);
  EXPECT_TRUE(done.result.error().message().starts_with(
      "Execute error [calibrate_imu_mount] (0x4306): subscribe 'imu_raw/palm': "))
      << done.result.error().message();
  EXPECT_FALSE(device_->param_store()->lookup("imu_mount.meta"));
}

TEST_F(ImuMountSim, AParameterFileThatCannotBeSavedFailsTheFinish) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  start(script);
  ASSERT_FALSE(HasFatalFailure());
  auto store = device_->param_store();
  auto user = store->current_sdk_user_id();
  ASSERT_TRUE(user);
  auto path = user_params_path(*user, serial_);
  ASSERT_TRUE(path);
  // A directory where the file goes: the new file cannot be renamed onto it, whoever runs this.
  std::filesystem::create_directories(*path / "occupied");
  Run done = run(index_only());
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().code(), kImuMountWriteFailed);
  EXPECT_TRUE(done.result.error().message().starts_with(
      "Execute error [calibrate_imu_mount] (0x4307): save params: "))
      << done.result.error().message();
  EXPECT_EQ(done.events.back().string("state"), "step_done") << "the step itself succeeded";
  // The store is as it was before the finish: the mount that was not saved is not kept in
  // memory, and a later save that succeeds (a value set once the file can be written) does
  // not write it either.
  EXPECT_FALSE(store->lookup("imu_mount.index.r_rx_imu"));
  EXPECT_FALSE(store->lookup("imu_mount.index.r_dh_imu"));
  EXPECT_FALSE(store->lookup("imu_mount.meta"));
  EXPECT_FALSE(store->dirty());
  std::filesystem::remove_all(*path);
  ASSERT_TRUE(store->set_value_persisted(kTactileSensitivityKey, toml::value<double>(0.5)));
  const toml::table file = toml::parse(test::read_file(*path));
  EXPECT_EQ(file["algorithms"]["tactile_binary"]["sensitivity"].value<double>(), 0.5);
  EXPECT_FALSE(file.contains("imu_mount")) << file;
}

class ImuMountLateSim : public ImuMountSim {};

TEST_F(ImuMountLateSim, ACancelWhileWaitingForRestEndsTheRunAndWritesNothing) {
  synth::GloveScript script = index_step(false);
  script.loop = true;
  start(script, {"--get-delay-ms", "300"});  // every read answered late
  ASSERT_FALSE(HasFatalFailure());
  const auto started = std::chrono::steady_clock::now();
  Run done = run(index_only(), true);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().message(),
            "Execute error [calibrate_imu_mount] (0x4103): calibrate_imu_mount cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto store = device_->param_store();
  EXPECT_FALSE(store->lookup("imu_mount.index.r_rx_imu"));
  EXPECT_FALSE(store->lookup("imu_mount.meta"));
}

}  // namespace
}  // namespace ovix::sdk
