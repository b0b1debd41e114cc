// ovix-sim's second-generation hand with --hand-plant, as the SDK sees it on loopback: frames
// that follow the motor actions and the joint commands, and each --hand-fault knob doing what
// the thumb-opposition test's fault rows count on.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/schema/types.hpp"
#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
using sdk::testing::ConnectedSim;

// The first test expects frame_id r_wrist from a hand with this serial and l_wrist from one with
// the other, so the two are not interchangeable.
constexpr const char* kRight = "ZH2K00000000P001";
constexpr const char* kLeft = "ZH2J00000000P002";

// The extra options go after the fixed ones, so a caller can add faults or a log but still gets
// the plant and the 200 Hz setting.
std::vector<std::string> plant_args(const std::string& sn, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--device-layer", "--hand-plant", "--sn", sn,
                                "--realtime-hz",  "200"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

/// Frames of one topic taken as they come.
template <class Frame>
struct Feed {
  // A failed subscription is recorded here without ending the test, as gtest's fatal assertions
  // cannot be used in a constructor. The feed then stays empty and next() returns nullopt at once,
  // which the caller has to check.
  explicit Feed(const sdk::OvixDevice& d, const char* topic) {
    auto s = d.subscribe<Frame>(topic);
    EXPECT_TRUE(s) << s.error().message();
    if (s) sub.emplace(std::move(*s));
  }
  /// Waits up to `timeout` for a frame.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 2000ms) {
    if (!sub) return std::nullopt;
    // Polls against a fixed deadline, sleeping 1 ms between tries. With a zero or negative timeout
    // the loop body never runs, so nothing is returned even if a frame is already waiting.
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;) {
      auto got = sub->try_recv();
      if (got) return std::move(*got);
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  /// The first frame within `timeout` that `ok` accepts.
  std::optional<Frame> until(const std::function<bool(const Frame&)>& ok,
                             std::chrono::milliseconds timeout = 3000ms) {
    // The timeout covers the whole search, not each frame: next() gets only the time that is left.
    // Frames that ok turns down are consumed, so a later call cannot find them again.
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (ok(*f)) return f;
    }
    return std::nullopt;
  }
  // Empty only when subscribing failed. Tests that drain the feed call try_recv on it directly,
  // after a next() that returned a frame has shown it is set.
  std::optional<sdk::Subscription<Frame>> sub;
};

// A joint counts as enabled when the low two bits of its status word are exactly 2: 0x06 passes,
// 0x03 does not. The size check keeps an empty or short frame from passing for want of a joint to
// refute it.
bool all_enabled(const core::JointDiagnosticsFrame& f) {
  if (f.joints.size() != 20) return false;
  for (const auto& j : f.joints) {
    if ((j.status_word & 3) != 2) return false;
  }
  return true;
}
// Not the opposite of all_enabled: a frame with some joints enabled, or without exactly 20
// entries, satisfies neither. Waiting on either one therefore passes over half-finished
// transitions.
bool none_enabled(const core::JointDiagnosticsFrame& f) {
  if (f.joints.size() != 20) return false;
  for (const auto& j : f.joints) {
    if ((j.status_word & 3) == 2) return false;
  }
  return true;
}

// Pairs commands with joints by position in the list, not by nid. The other two fields of each
// command are zero, and if fewer than 20 joints are given the remaining commands stay all zero.
std::array<core::JointCommand, 20> hold_at(const std::vector<core::JointStateEntry>& joints) {
  std::array<core::JointCommand, 20> c{};
  for (std::size_t j = 0; j < 20 && j < joints.size(); ++j) c[j] = {joints[j].position, 0, 0};
  return c;
}

TEST(HandPlantSim, FramesFollowTheMotorActionsAndTheJointCommands) {
  for (const char* sn : {kRight, kLeft}) {
    SCOPED_TRACE(sn);
    // Declared before the hand and so destroyed after it: the TempDir object outlives the
    // ConnectedSim whose command log lies in its path.
    TempDir dir;
    const std::string log_path = (dir.path() / "commands.jsonl").string();
    ConnectedSim hand("hand2", plant_args(sn, {"--command-log", log_path}));
    ASSERT_TRUE(hand.device) << hand.error;
    const sdk::OvixDevice& d = *hand.device;
    Feed<core::JointStateFrame> states(d, "joint_states");
    Feed<core::JointDiagnosticsFrame> diagnostics(d, "joint_diagnostics");
    const std::string wrist = sn == std::string(kRight) ? "r_wrist" : "l_wrist";

    // Disabled at rest: every joint, one sequence shared by the two topics, counting up by one.
    std::vector<std::uint32_t> state_seqs, diagnostic_seqs;
    // The two feeds are read in step but not matched, so s and g may carry different sequences.
    // That is why the sequences are collected and compared after the loop.
    for (int i = 0; i < 6; ++i) {
      auto s = states.next();
      auto g = diagnostics.next();
      ASSERT_TRUE(s && g);
      EXPECT_EQ(s->header.frame_id, wrist);
      EXPECT_EQ(g->header.frame_id, wrist);
      ASSERT_EQ(s->joints.size(), 20u);
      EXPECT_EQ(s->num_joints, 20);
      EXPECT_TRUE(none_enabled(*g));
      for (std::size_t j = 0; j < 20; ++j) {
        // Ids run in groups of five with the fifth left out: index 3 gives 4, index 4 gives 6,
        // index 17 gives 22 and the last, 19, gives 24.
        EXPECT_EQ(s->joints[j].nid, j / 4 * 5 + j % 4 + 1);
        EXPECT_EQ(g->joints[j].nid, s->joints[j].nid);
        EXPECT_EQ(g->joints[j].current, 0.0f);
      }
      state_seqs.push_back(s->header.seq);
      diagnostic_seqs.push_back(g->header.seq);
    }
    // Only the steps between frames are checked. The first number depends on when each
    // subscription began, so it is left open.
    for (std::size_t i = 1; i < state_seqs.size(); ++i) {
      EXPECT_EQ(state_seqs[i], state_seqs[i - 1] + 1);
      EXPECT_EQ(diagnostic_seqs[i], diagnostic_seqs[i - 1] + 1);
    }
    // Both topics are cut out of the same frames: a sequence seen on one names the same frame
    // on the other.
    EXPECT_LE(std::max(state_seqs.front(), diagnostic_seqs.front()),
              std::min(state_seqs.back(), diagnostic_seqs.back()));

    core::MitParams gains;
    gains.joints.assign(20, core::MitParam{3.0f, 0.05f});
    ASSERT_TRUE(d.set<core::MitParams>("mit_params", gains));
    sdk::Hand2 hand2(d);
    ASSERT_TRUE(hand2.motor_enable());
    // The action's success alone is not taken as proof: the frames must show all 20 joints
    // enabled. Frames queued from before the action are skipped on the way.
    ASSERT_TRUE(diagnostics.until(all_enabled)) << "the joints never reported Enabled";

    auto publisher = sdk::open_joint_command(d);
    ASSERT_TRUE(publisher) << publisher.error().message();
    auto at_rest = states.next();
    ASSERT_TRUE(at_rest);
    // The other joints are told to stay where they are, so joint 17 alone is given a new target.
    auto command = hold_at(at_rest->joints);
    command[17].position = 0.3f;  // the pinky, far from the thumb
    bool moved = false;
    // The command is sent again on each pass, about every 5 ms, until a state frame shows joint 17
    // within 0.01 rad of the target or 3 s have gone by.
    for (auto end = std::chrono::steady_clock::now() + 3s;
         !moved && std::chrono::steady_clock::now() < end;) {
      ASSERT_TRUE((*publisher)->send_joint_command(command));
      std::this_thread::sleep_for(5ms);
      // Takes everything that is waiting, not just one frame. Once moved is true it stays so,
      // whatever the later frames of the batch show.
      while (auto s = states.sub->try_recv())
        moved = moved || std::abs(s->joints[17].position - 0.3f) < 0.01f;
    }
    EXPECT_TRUE(moved) << "joint 17 did not follow its command to 0.3 rad";
    // Once it holds there, its torque and current (2 A per N m) are those of one frame.
    std::this_thread::sleep_for(300ms);
    auto s = states.next();
    ASSERT_TRUE(s);
    // The diagnostics feed was last read when the joints became enabled, so it has older frames to
    // pass over before it reaches the sequence of s.
    auto g = diagnostics.until(
        [&](const core::JointDiagnosticsFrame& f) { return f.header.seq == s->header.seq; });
    ASSERT_TRUE(g) << "no diagnostics frame of sequence " << s->header.seq;
    EXPECT_TRUE(all_enabled(*g));
    // An effort of 0.25 N m must show as 0.5 A. The near-exact comparison only makes sense because
    // both values belong to the same sequence.
    EXPECT_FLOAT_EQ(g->joints[17].current, 2.0f * s->joints[17].effort);
    EXPECT_NEAR(s->joints[17].position, 0.3f, 0.01f);

    ASSERT_TRUE(hand2.motor_disable());
    const auto disabled = diagnostics.until(none_enabled);
    ASSERT_TRUE(disabled) << "the joints never left Enabled";
    // The state frame with the same sequence as the first fully disabled diagnostics frame gives
    // the position at which the joints were let go. It is the reference for the comparison below.
    const auto held = states.until(
        [&](const core::JointStateFrame& f) { return f.header.seq == disabled->header.seq; });
    // The new target is about 0.3 rad from where the joint stands, far beyond the 1e-6 tolerance,
    // so a joint that followed it would be noticed.
    command[17].position = 0.0f;
    ASSERT_TRUE((*publisher)->send_joint_command(command));
    std::this_thread::sleep_for(200ms);
    auto later = states.until([](const core::JointStateFrame&) { return true; });
    ASSERT_TRUE(held && later);
    EXPECT_NEAR(later->joints[17].position, held->joints[17].position, 1e-6)
        << "a disabled joint moved";

    // The fingertips' zeroing is logged too.
    ASSERT_TRUE(hand2.calibrate_fingertip_tactile(sdk::Finger::Thumb));
    const std::string log = read_file(log_path);
    EXPECT_NE(log.find(R"("tactile_calibrate":"thumb")"), std::string::npos) << log;
    // These are plain substring searches, so the fields must stand next to each other in the log
    // in just this order and without spaces.
    for (const char* line :
         {R"("set":"mit_params","status":0,"stored":true)",
          R"("action":"motor_enable","status":0,"enabled":true)", R"("joint_command":1)",
          R"("action":"motor_disable","status":0,"enabled":false)"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
    }
  }
}

namespace knobs {

using Check = std::function<void(const sdk::OvixDevice&)>;

// Collects n consecutive sequences from a subscription of its own. If no frame comes for 2 s it
// records a failure and returns fewer, so a caller that indexes the result must check its size
// first.
std::vector<std::uint32_t> seqs(const sdk::OvixDevice& d, std::size_t n) {
  Feed<core::JointStateFrame> states(d, "joint_states");
  std::vector<std::uint32_t> out;
  while (out.size() < n) {
    auto f = states.next();
    if (!f) break;
    out.push_back(f->header.seq);
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

/// Sends one joint command holding the hand where it is.
void command_once(const sdk::OvixDevice& d) {
  Feed<core::JointStateFrame> states(d, "joint_states");
  auto at = states.next();
  // A fatal assertion returns from this helper only. The check that called it carries on, though
  // the test is already marked as failed.
  ASSERT_TRUE(at);
  auto publisher = sdk::open_joint_command(d);
  ASSERT_TRUE(publisher) << publisher.error().message();
  ASSERT_TRUE((*publisher)->send_joint_command(hold_at(at->joints)));
}

// Looks the joint up by nid, not by index. 0xFFFF means the frame has no such joint, and it
// differs from every code the checks expect.
std::uint16_t code_of(const core::JointDiagnosticsFrame& f, std::uint8_t nid) {
  for (const auto& j : f.joints) {
    if (j.nid == nid) return j.error_code_current;
  }
  return 0xFFFF;
}

// An entry without a value becomes -1 and a failed read gives an empty vector, so neither can
// equal the 20 positive limits the checks compare with.
std::vector<float> limits(const sdk::OvixDevice& d) {
  auto got = sdk::read_effort_limits(d);
  EXPECT_TRUE(got) << got.error().message();
  std::vector<float> out;
  if (got) {
    for (const auto& v : *got) out.push_back(v.value_or(-1));
  }
  return out;
}

// args are added to those of plant_args for the right hand, and check runs once against a
// simulator started for this row alone.
struct Row {
  const char* name;
  std::vector<std::string> args;
  Check check;
};

// One row per --hand-fault, with the check of what it does. (Over 100 lines for its table
// alone: each row's check is read beside its fault.)
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"frame-id",
       {"--hand-fault", "frame-id:l_wrist"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointStateFrame> states(d, "joint_states");
         auto f = states.next();
         ASSERT_TRUE(f);
         // The serial is the right hand's, whose frames otherwise say r_wrist, so this name can
         // only come from the fault.
         EXPECT_EQ(f->header.frame_id, "l_wrist");
       }},
      {"missing-joint",
       {"--hand-fault", "missing-joint:3"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointStateFrame> states(d, "joint_states");
         auto f = states.next();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->num_joints, 19);
         ASSERT_EQ(f->joints.size(), 19u);
         // The fault counts joints from zero: index 3 has nid 3 / 4 * 5 + 3 % 4 + 1 = 4, and that
         // is the one left out.
         for (const auto& j : f->joints) EXPECT_NE(j.nid, 4);
       }},
      {"duplicate-nid",
       {"--hand-fault", "duplicate-nid"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointStateFrame> states(d, "joint_states");
         auto f = states.next();
         ASSERT_TRUE(f);
         ASSERT_EQ(f->joints.size(), 20u);
         // The last entry would normally have nid 24. Here it repeats the first joint's, while the
         // count stays at 20.
         EXPECT_EQ(f->joints.back().nid, 1);
       }},
      {"nan-position",
       {"--hand-fault", "nan-position:2"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointStateFrame> states(d, "joint_states");
         auto f = states.next();
         ASSERT_TRUE(f);
         EXPECT_TRUE(std::isnan(f->joints[2].position));
         EXPECT_FALSE(std::isnan(f->joints[1].position));
       }},
      {"seq-start",
       {"--hand-fault", "seq-start:4294967294"},
       [](const sdk::OvixDevice& d) {
         // Frames already sent before the subscription are not seen: look for the wrap.
         const auto s = seqs(d, 3);
         ASSERT_EQ(s.size(), 3u);
         // Unsigned 32-bit subtraction carries the check over the wrap: from 4294967295 to 0 the
         // difference is still 1.
         EXPECT_EQ(std::uint32_t(s[1] - s[0]), 1u);
         EXPECT_EQ(std::uint32_t(s[2] - s[1]), 1u);
       }},
      {"duplicate-seq",
       {"--hand-fault", "duplicate-seq"},
       [](const sdk::OvixDevice& d) {
         const auto s = seqs(d, 10);
         std::size_t repeats = 0;
         for (std::size_t i = 1; i < s.size(); ++i) {
           EXPECT_TRUE(s[i] == s[i - 1] || s[i] == s[i - 1] + 1) << s[i - 1] << " then " << s[i];
           repeats += s[i] == s[i - 1];
         }
         // With each number sent twice, ten frames hold five repeats if they begin with a pair,
         // and four if they begin with the second half of one.
         EXPECT_GE(repeats, 4u);
       }},
      {"reorder-seq",
       {"--hand-fault", "reorder-seq"},
       [](const sdk::OvixDevice& d) {
         const auto s = seqs(d, 10);
         std::size_t backwards = 0;
         for (std::size_t i = 1; i < s.size(); ++i) backwards += s[i] + 1 == s[i - 1];
         // With neighbours swapped, as in 1 0 3 2 5 4, ten frames hold five backward steps, or
         // four if the first frame is the second of its pair.
         EXPECT_GE(backwards, 4u);
       }},
      {"enabled-at-start",
       {"--hand-fault", "enabled-at-start"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointDiagnosticsFrame> diagnostics(d, "joint_diagnostics");
         auto f = diagnostics.next();
         ASSERT_TRUE(f);
         EXPECT_TRUE(all_enabled(*f));
       }},
      {"disable-fails, estop-fails",
       {"--hand-fault", "disable-fails:2", "--hand-fault", "estop-fails:1"},
       [](const sdk::OvixDevice& d) {
         sdk::Hand2 hand(d);
         // The order matters: the fault uses up its two failures before the third call succeeds.
         // The emergency stop has its own count, so its first call still fails afterwards.
         EXPECT_FALSE(hand.motor_disable());
         EXPECT_FALSE(hand.motor_disable());
         EXPECT_TRUE(hand.motor_disable());
         EXPECT_FALSE(hand.emergency_stop());
         EXPECT_TRUE(hand.emergency_stop());
       }},
      {"reenable",
       {"--hand-fault", "enabled-at-start", "--hand-fault", "reenable:motor_disable:150"},
       [](const sdk::OvixDevice& d) {
         // Subscribed before the action so that the short disabled spell is not missed. The search
         // for enabled frames then goes on from the first disabled one, so the enabled frames at
         // the start cannot satisfy it.
         Feed<core::JointDiagnosticsFrame> diagnostics(d, "joint_diagnostics");
         ASSERT_TRUE(sdk::Hand2(d).motor_disable());
         EXPECT_TRUE(diagnostics.until(none_enabled, 1000ms));
         EXPECT_TRUE(diagnostics.until(all_enabled, 1000ms)) << "not Enabled again";
       }},
      {"mit-params-19",
       {"--hand-fault", "mit-params-19"},
       [](const sdk::OvixDevice& d) {
         auto read = sdk::read_mit_params(d);
         ASSERT_FALSE(read);
         EXPECT_NE(read.error().message().find("expected 20 entries, got 19"), std::string::npos)
             << read.error().message();
         read = sdk::read_mit_params(d);
         EXPECT_FALSE(read) << "a second read before any write has 19 too";
         core::MitParams gains;
         gains.joints.assign(20, core::MitParam{3.0f, 0.05f});
         // Writing a full set of 20 ends the fault: the next read succeeds.
         ASSERT_TRUE(d.set<core::MitParams>("mit_params", gains));
         read = sdk::read_mit_params(d);
         ASSERT_TRUE(read) << read.error().message();
         EXPECT_EQ(read->size(), 20u);
       }},
      {"write-fails",
       {"--hand-fault", "write-fails:effort_limit"},
       [](const sdk::OvixDevice& d) {
         core::EffortLimitVec one;
         one.joints.assign(20, 1.0f);
         EXPECT_FALSE(d.set<core::EffortLimitVec>("effort_limit", one));
         // The refused write must leave the earlier 1.5 in place. Only the second write, which
         // succeeds, brings the limits to 1.0.
         EXPECT_EQ(limits(d), std::vector<float>(20, 1.5f));
         EXPECT_TRUE(d.set<core::EffortLimitVec>("effort_limit", one));
         EXPECT_EQ(limits(d), std::vector<float>(20, 1.0f));
       }},
      {"readback-mismatch",
       {"--hand-fault", "readback-mismatch:effort_limit:1"},
       [](const sdk::OvixDevice& d) {
         core::EffortLimitVec one;
         one.joints.assign(20, 1.0f);
         EXPECT_TRUE(d.set<core::EffortLimitVec>("effort_limit", one));
         // Here the write reports success and yet the read gives the old 1.5, so only reading back
         // reveals the mismatch.
         EXPECT_EQ(limits(d), std::vector<float>(20, 1.5f));
       }},
      {"error codes",
       {"--joint-fault", "2:0x0FFF", "--hand-fault", "error-code:5:0x1000:100"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointDiagnosticsFrame> diagnostics(d, "joint_diagnostics");
         auto f = diagnostics.next();
         ASSERT_TRUE(f);
         // The two options count differently: --joint-fault takes a nid, here 2, while error-code
         // takes a zero-based index, here 5, which is nid 7.
         EXPECT_EQ(code_of(*f, 2), 0x0FFF);
         EXPECT_EQ(code_of(*f, 7), 0);  // joint 5, the index finger's second
         sdk::Hand2 hand(d);
         ASSERT_TRUE(hand.clear_fault());
         EXPECT_TRUE(diagnostics.until([](const auto& g) { return code_of(g, 2) == 0; }, 1000ms));
         // Nid 7 showed no error before this; its code is expected only once a joint command has
         // been sent.
         command_once(d);
         EXPECT_TRUE(
             diagnostics.until([](const auto& g) { return code_of(g, 7) == 0x1000; }, 1000ms));
         ASSERT_TRUE(hand.clear_fault());  // raised after the clearing: it stays
         std::this_thread::sleep_for(100ms);
         f = diagnostics.until([](const auto&) { return true; });
         ASSERT_TRUE(f);
         EXPECT_EQ(code_of(*f, 7), 0x1000);
       }},
      {"feedback-stop",
       {"--hand-fault", "feedback-stop:100"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointStateFrame> states(d, "joint_states");
         // Shows that frames do come before the command, so that the silence checked at the end
         // means they stopped.
         ASSERT_TRUE(states.next());
         command_once(d);
         std::this_thread::sleep_for(300ms);
         // Drops what was queued before the stop. Otherwise next() would return one of those old
         // frames and the check would fail.
         while (states.sub->try_recv()) {
         }
         EXPECT_FALSE(states.next(500ms)) << "frames still come";
       }},
      {"enable-delay",
       {"--hand-fault", "enable-delay:300"},
       [](const sdk::OvixDevice& d) {
         Feed<core::JointDiagnosticsFrame> diagnostics(d, "joint_diagnostics");
         const auto start = std::chrono::steady_clock::now();
         ASSERT_TRUE(sdk::Hand2(d).motor_enable());
         ASSERT_TRUE(diagnostics.until(all_enabled, 2000ms));
         // Timed from before the action until the frames show every joint enabled, with 10 ms of
         // slack below the 300 ms asked for.
         EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
       }},
      {"action-delay",
       {"--hand-fault", "action-delay:300"},
       [](const sdk::OvixDevice& d) {
         const auto start = std::chrono::steady_clock::now();
         EXPECT_TRUE(sdk::Hand2(d).clear_fault());
         // This delay holds up the call itself, so the time is taken as soon as it returns,
         // without waiting for a frame.
         EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
       }},
  };
  return table;
}

}  // namespace knobs

TEST(HandPlantSim, EachFaultKnobBendsWhatItNames) {
  for (const knobs::Row& row : knobs::rows()) {
    SCOPED_TRACE(row.name);
    // Each row gets a new simulator, because the checks use up counted faults and change gains,
    // limits and motor state.
    ConnectedSim hand("hand2", plant_args(kRight, row.args));
    ASSERT_TRUE(hand.device) << hand.error;
    // A fatal assertion inside a check leaves only that check and the next row still runs, whereas
    // a failed connection above ends the whole test.
    row.check(*hand.device);
  }
}

TEST(HandPlantSim, KnobsTheSimulatorRefuses) {
  // Each row spells out its full options, since plant_args would add the very ones some rows leave
  // out. Index 20 is refused because the joints run from 0 to 19.
  const std::vector<std::vector<std::string>> refused = {
      {"--kind", "hand2", "--device-layer", "--hand-fault",
       "enabled-at-start"},                 // without the plant
      {"--kind", "hand2", "--hand-plant"},  // without the device layer
      {"--kind", "glove", "--device-layer", "--hand-plant"},
      {"--kind", "hand2", "--device-layer", "--hand-plant", "--hand-fault", "no-reach:0"},
      {"--kind", "hand2", "--device-layer", "--hand-plant", "--hand-fault", "nan-position:20"},
      {"--kind", "hand2", "--device-layer", "--hand-plant", "--hand-fault",
       "write-fails:effort_limit:0"},
      {"--kind", "hand2", "--device-layer", "--hand-plant", "--hand-fault", "no-such-fault"},
  };
  for (const auto& args : refused) {
    std::vector<std::string> full = args;
    // Port 0 lets the system pick a free port, so a port already in use cannot be the reason for
    // the failure.
    full.insert(full.end(), {"--bind", "127.0.0.1:0"});
    const RunResult r =
        run_program(bin_dir() / "ovix-sim", full, {.timeout = std::chrono::seconds(10)});
    EXPECT_NE(r.exit_code, 0) << testing::PrintToString(args);
    // The message must mention a --hand- option, so an exit for some unrelated reason does not
    // pass as a refusal.
    EXPECT_NE(r.err.find("--hand-"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace ovix::test
