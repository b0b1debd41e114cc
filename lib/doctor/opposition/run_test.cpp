/*
 * Runs the whole opposition check against a simulated hand and clock and compares the message, the
 * reason, the order of hand actions and the state the hand is left in. Two tables cover the ways
 * to end early, one for failures before control and one for faults while commands are flowing; the
 * other tests cover a missing side, an unreadable parameter, a complete run and stalled fingers.
 * Each run starts from a new Stage, whose hand is steered through failure counts, a hook on its
 * actions and a hook that can alter or drop feedback frames.
 */
#include "doctor/opposition/run.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "doctor/opposition/testing/fake_hand.hpp"
#include "support/log_capture.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;
using testing::FakeHand;
using testing::ManualClock;
using Texts = std::vector<std::string>;

// The clock is declared before the hand because the hand is built from it, and the run is given
// the same clock, so both sides agree on the time.
struct Stage {
  ManualClock clock;
  FakeHand hand{clock};
  std::atomic<bool> cancel{false};
  Texts warnings;

  Result<OppositionOutcome, std::string> run() {
    RunOptions options;
    // Collects the hardware state's last warnings, so a test can check their text or that there
    // were none.
    options.warn = [this](const std::string& w) { warnings.push_back(w); };
    return run_thumb_opposition(hand, cancel, clock, options);
  }

  // Where the hand is left: its motors and its three parameters as they were before the run.
  void expect_left_as_found() const {
    // The expected values differ from what the run writes (mode 1, limit 1.0, gains 3.0 and 0.05),
    // so a parameter that was not put back shows up here.
    EXPECT_FALSE(hand.enabled);
    EXPECT_EQ(hand.modes, std::vector<std::uint8_t>(20, 2));
    EXPECT_EQ(hand.limits, std::vector<std::optional<float>>(20, 0.8f));
    EXPECT_EQ(hand.gains, std::vector<std::optional<MitPair>>(20, MitPair{2.0f, 0.1f}));
  }
};

// Turns reasons into text so that a failed comparison prints words, with "none" for an outcome
// that has no reason.
const char* reason_name(std::optional<RunReason> r) {
  if (!r) return "none";
  switch (*r) {
    case RunReason::TimedOut:
      return "timed out";
    case RunReason::StageOneTimeout:
      return "stage one timeout";
    case RunReason::CouldNotComplete:
      return "could not complete";
    case RunReason::CouldNotCompleteLate:
      return "could not complete (control)";
    case RunReason::SafeStateUnconfirmed:
      return "safe state unconfirmed";
  }
  return "?";
}

TEST(OppositionRun, AHandWithoutASideIsAnError) {
  Stage s;
  // Passes every operation on to the simulated hand and replaces only the serial number, the side
  // and the connection state.
  struct Unsided final : public HandPort {
    explicit Unsided(FakeHand& h) : inner(h) {}
    FakeHand& inner;
    std::string serial_number() const override { return "SIM-HAND-0001"; }
    std::optional<bool> right_hand() const override { return std::nullopt; }
    bool connected() const override { return true; }
    Result<std::unique_ptr<JointStatesSource>, std::string> subscribe_joint_states() override {
      return inner.subscribe_joint_states();
    }
    Result<std::unique_ptr<JointDiagnosticsSource>, std::string> subscribe_joint_diagnostics()
        override {
      return inner.subscribe_joint_diagnostics();
    }
    Result<void, std::string> motor_enable() override { return inner.motor_enable(); }
    Result<void, std::string> motor_disable() override { return inner.motor_disable(); }
    Result<void, std::string> emergency_stop() override { return inner.emergency_stop(); }
    Result<void, std::string> clear_fault() override { return inner.clear_fault(); }
    Result<std::vector<std::uint8_t>, std::string> read_control_modes() override {
      return inner.read_control_modes();
    }
    Result<std::vector<std::optional<float>>, std::string> read_effort_limits() override {
      return inner.read_effort_limits();
    }
    Result<std::vector<std::optional<MitPair>>, std::string> read_mit_params() override {
      return inner.read_mit_params();
    }
    Result<void, std::string> write_control_modes(std::span<const std::uint8_t> v) override {
      return inner.write_control_modes(v);
    }
    Result<void, std::string> write_effort_limits(std::span<const float> v) override {
      return inner.write_effort_limits(v);
    }
    Result<void, std::string> write_mit_params(std::span<const MitPair> v) override {
      return inner.write_mit_params(v);
    }
    Result<std::unique_ptr<CommandStream>, std::string> open_joint_command() override {
      return inner.open_joint_command();
    }
  };
  Unsided unsided(s.hand);
  auto r = run_thumb_opposition(unsided, s.cancel, s.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot determine handedness from Zede 2 serial number SIM-HAND-0001");
  // An empty log shows that the run gave up before it acted on the hand.
  EXPECT_TRUE(s.hand.log.empty());
}

// Runs that end before control: the message, the reason, whether the hand was proven safe, and
// the hand's actions and writes in order. Each leaves the hand disabled and as it was found.
// (Over 100 lines for its table alone: one row per way to end early, read side by side.)
TEST(OppositionRun, FailuresBeforeControl) {
  // The order in which the shutdown writes the parameters back, with the control mode last.
  const Texts restored = {"write:effort_limit", "write:mit_params", "write:control_mode"};
  // Joins two action lists. The first is taken by value, so the shared lists stay unchanged and
  // calls can be nested.
  auto with = [](Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The four steps of a configuration that went through, in order.
  const Texts configured = {"write:control_mode", "write:effort_limit", "write:mit_params",
                            "clear_fault"};
  // The actions are compared as a complete list, so a row also proves what did not happen: a run
  // that failed before the enable without a take-over shows no motor_disable.
  struct Case {
    const char* name;
    std::function<void(Stage&)> arrange;
    std::string message;
    RunReason reason;
    bool safe;
    Texts actions;
  };
  // A failure count of n makes the next n calls of that name fail, and the simulated hand numbers
  // them in its error text. The first two rows are not proven safe because a stream is missing,
  // although nothing was done to the hand.
  const std::vector<Case> cases = {
      {"joint_states cannot be subscribed",
       [](Stage& s) { s.hand.failures["subscribe:joint_states"] = 1; },
       "failed to subscribe joint_states: subscribe:joint_states failed #1",
       RunReason::CouldNotComplete,
       false,
       {}},
      {"joint_diagnostics cannot be subscribed",
       [](Stage& s) { s.hand.failures["subscribe:joint_diagnostics"] = 1; },
       "failed to subscribe joint_diagnostics: subscribe:joint_diagnostics failed #1",
       RunReason::CouldNotComplete,
       false,
       {}},
      {"no feedback",
       [](Stage& s) { s.hand.streaming = false; },
       "timed out waiting for fresh joint_states and joint_diagnostics frames",
       RunReason::CouldNotComplete,
       true,
       {}},
      {"a joint missing from joint_states",
       [](Stage& s) {
         // The count is lowered along with the list, so the frame agrees with itself and simply
         // lacks a joint. The run keeps waiting for the twentieth until its 3 s are over.
         s.hand.shape = [](auto& st, auto&) {
           st.joints.pop_back();
           st.num_joints = 19;
           return true;
         };
       },
       "timed out waiting for fresh joint_states and joint_diagnostics frames",
       RunReason::CouldNotComplete,
       true,
       {}},
      {"Ctrl+C before motion",
       [](Stage& s) { s.cancel = true; },
       "operation cancelled before motion started",
       RunReason::CouldNotComplete,
       true,
       {}},
      {"a frame of the other hand",
       [](Stage& s) {
         // The simulated hand is a right one, so a left frame is an error at once and is not
         // waited out like missing feedback.
         s.hand.shape = [](auto& st, auto&) {
           st.header.frame_id = "l_wrist";
           return true;
         };
       },
       "joint_states frame_id l_wrist does not match expected r_wrist",
       RunReason::CouldNotComplete,
       true,
       {}},
      {"Enabled at start, the disable never takes",
       [](Stage& s) {
         // Two failures use up both take-over attempts. The third motor_disable in the list is the
         // shutdown's own; it works, which is why the hand still counts as safe.
         s.hand.enabled = true;
         s.hand.failures["motor_disable"] = 2;
       },
       "the hand reports Enabled and did not return to Disabled after the takeover disable "
       "(disable reported: "
       "motor_disable failed #1; motor_disable failed #2)",
       RunReason::CouldNotComplete,
       true,
       {"motor_disable (failed)", "motor_disable (failed)", "motor_disable"}},
      {"Enabled at start, disabled on the second try, then re-enabled by another program",
       [](Stage& s) {
         // Two stages: the first disable fails and the second succeeds, and from that success on
         // the frames are counted until the tenth turns the hand back on.
         s.hand.enabled = true;
         s.hand.failures["motor_disable"] = 1;
         s.hand.on_action = [&s](const std::string& a) {
           if (a != "motor_disable") return;
           s.hand.on_action = nullptr;
           int frames = 0;
           // The counter is copied into the lambda, and mutable lets it grow from frame to frame
           // there. Returning true delivers the frame.
           s.hand.shape = [&s, frames](auto&, auto&) mutable {
             if (++frames == 10) s.hand.enabled = true;
             return true;
           };
         };
       },
       // Enabled again while the run configures it: the hand is no longer the run's, the
       // shutdown disables it all the same.
       "refusing to proceed before enable: the hand is already Enabled",
       RunReason::CouldNotComplete, true,
       with(with({"motor_disable (failed)", "motor_disable"}, configured),
            with({"motor_disable"}, restored))},
      {"Ctrl+C during the take-over",
       [](Stage& s) {
         // The first action of the run is the take-over's disable, so the cancel arrives while the
         // run waits for feedback to confirm it. No parameter was written by then, so none is
         // written back.
         s.hand.enabled = true;
         s.hand.obeys_disable = false;
         s.hand.on_action = [&s](const std::string&) { s.cancel = true; };
       },
       // The hand never left Enabled: the shutdown's disable is not obeyed either, the
       // emergency stop is.
       "cancelled while taking over an enabled hand; unsafe shutdown: did not observe 3 complete "
       "non-Enabled "
       "diagnostics frames; emergency stop fallback used: disable acknowledgement was not "
       "confirmed by "
       "diagnostics; emergency stop was required to obtain a non-Enabled feedback state",
       RunReason::SafeStateUnconfirmed,
       false,
       {"motor_disable", "motor_disable", "emergency_stop"}},
      {"the mode write fails", [](Stage& s) { s.hand.failures["write:control_mode"] = 1; },
       "failed to set MIT control mode: write:control_mode failed #1", RunReason::CouldNotComplete,
       true, with({"write:control_mode (failed)"}, restored)},
      {"the effort-limit write fails", [](Stage& s) { s.hand.failures["write:effort_limit"] = 1; },
       "failed to set effort limit: write:effort_limit failed #1", RunReason::CouldNotComplete,
       true, with({"write:control_mode", "write:effort_limit (failed)"}, restored)},
      {"the gain write fails", [](Stage& s) { s.hand.failures["write:mit_params"] = 1; },
       "failed to set MIT gains: write:mit_params failed #1", RunReason::CouldNotComplete, true,
       with({"write:control_mode", "write:effort_limit", "write:mit_params (failed)"}, restored)},
      {"clear_fault fails", [](Stage& s) { s.hand.failures["clear_fault"] = 1; },
       "failed to clear joint faults: clear_fault failed #1", RunReason::CouldNotComplete, true,
       with(
           {"write:control_mode", "write:effort_limit", "write:mit_params", "clear_fault (failed)"},
           restored)},
      {"Ctrl+C while settling",
       [](Stage& s) {
         // clear_fault is the last step of the configuration, so the cancel is found in the
         // settling loop. The motors were not turned on, hence no motor_disable among the expected
         // actions.
         s.hand.on_action = [&s](const std::string& a) {
           if (a == "clear_fault") s.cancel = true;
         };
       },
       "cancelled before enable", RunReason::CouldNotComplete, true, with(configured, restored)},
      {"motor_enable fails", [](Stage& s) { s.hand.failures["motor_enable"] = 1; },
       "failed to enable hand: motor_enable failed #1", RunReason::CouldNotComplete, true,
       with(with(configured, {"motor_enable (failed)", "motor_disable"}), restored)},
      {"Ctrl+C while waiting for Enabled",
       [](Stage& s) {
         // Cancelled after the enable was sent but before the feedback shows it, so the shutdown
         // has to disable the motors before it restores the parameters.
         s.hand.on_action = [&s](const std::string& a) {
           if (a == "motor_enable") s.cancel = true;
         };
       },
       "cancelled while waiting for Enabled", RunReason::CouldNotComplete, true,
       with(with(configured, {"motor_enable", "motor_disable"}), restored)},
      {"the hand never reports Enabled", [](Stage& s) { s.hand.obeys_enable = false; },
       "timed out waiting for Enabled joints", RunReason::CouldNotComplete, true,
       with(with(configured, {"motor_enable", "motor_disable"}), restored)},
      {"no joint_command stream", [](Stage& s) { s.hand.failures["open:joint_command"] = 1; },
       "failed to create joint_command publisher: open:joint_command failed #1",
       RunReason::CouldNotComplete, true,
       with(with(configured, {"motor_enable", "motor_disable"}), restored)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hand and clock for each row, so failure counts and hooks do not carry over.
    Stage s;
    c.arrange(s);
    auto r = s.run();
    // A run that ends early is still a result; the error side is kept for a hand whose side is
    // unknown.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, c.message);
    EXPECT_STREQ(reason_name(r->reason), reason_name(c.reason));
    EXPECT_EQ(r->safe_state, c.safe);
    EXPECT_EQ(s.hand.log, c.actions);
    EXPECT_FALSE(r->unrestored);
    for (const auto& row : r->rows) {
      EXPECT_EQ(row.word, "NOT_RUN");
      for (const auto& cell : row.stages) EXPECT_EQ(cell.word, "NOT_RUN");
    }
    s.hand.on_action = nullptr;
    // Holds for the rows that are not proven safe as well: they either did nothing or ended in an
    // emergency stop that worked.
    s.expect_left_as_found();
    // The report repeats the full message, including any text about the shutdown.
    EXPECT_EQ(r->qc.outcome_text, c.message);
  }
}

// A list of the wrong length is not saved, yet the run still writes its own gains, so at the end
// it must say that it cannot put the old ones back.
TEST(OppositionRun, AnUnreadableGainListIsNotRestored) {
  Stage s;
  s.hand.gains.pop_back();  // 19 entries
  // Ends the run right after the configuration, when all three parameters have been changed.
  s.hand.failures["motor_enable"] = 1;
  auto r = s.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "failed to enable hand: motor_enable failed #1");
  ASSERT_TRUE(r->unrestored);
  ASSERT_EQ(r->unrestored->size(), 1u);
  EXPECT_EQ((*r->unrestored)[0].param, "mit_params");
  EXPECT_EQ((*r->unrestored)[0].reason, UnrestoredReason::NoSnapshot);
  // All 20 joints are listed although 19 gains could be read: the snapshot is dropped as a whole
  // and not used in part.
  EXPECT_EQ((*r->unrestored)[0].targets.size(), 20u);
  // One missing snapshot does not keep the other parameters from being restored.
  EXPECT_EQ(s.hand.modes, std::vector<std::uint8_t>(20, 2));
  EXPECT_EQ(
      s.warnings,
      Texts{
          "device left with unrestored parameters after teardown: mit_params (joints [0, 1, 2, 3, "
          "4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19])"});
}

// Faults while the hand is driven: each ends control with its text, then the safe shutdown.
// (Over 100 lines for its table alone: one row per fault, read side by side.)
TEST(OppositionRun, FailuresDuringControl) {
  // These rows hold no action list; what matters here is the message, the reason and whether the
  // parameters came back.
  struct Case {
    const char* name;
    std::function<void(Stage&)> arrange;
    std::string message;
    RunReason reason;
    bool safe;
    // Left empty, it demands that no such line was logged, since only stale feedback writes one.
    std::string logged = {};  ///< the log line of a run stopped on stale feedback, when one is due
  };
  // Arms `fault` once 100 commands were sent.
  auto after_commands =
      [](Stage& s,
         std::function<void(Stage&, core::JointStateFrame&, core::JointDiagnosticsFrame&)> fault) {
        // The fault is applied to every frame from then on, not once. At one command per 5 ms
        // tick, 100 commands put it about half a second into control. It is copied into the hook,
        // which outlives this call.
        s.hand.shape = [&s, fault](auto& st, auto& d) {
          if (s.hand.sent.size() >= 100) fault(s, st, d);
          return true;
        };
      };
  const std::vector<Case> cases = {
      {"Ctrl+C",
       [&](Stage& s) { after_commands(s, [](Stage& t, auto&, auto&) { t.cancel = true; }); },
       "operation cancelled by Ctrl+C", RunReason::CouldNotCompleteLate, true},
      {"a joint leaves Enabled",
       [&](Stage& s) {
         // Joints are laid out four to a finger, so index 6 is finger 1, third joint: F1S3.
         after_commands(s, [](Stage&, auto&, auto& d) { d.joints[6].status_word = 0x0401; });
       },
       "F1S3 left Enabled state", RunReason::CouldNotCompleteLate, true},
      {"error code 0x1000",
       [&](Stage& s) {
         // The lowest code that stops the run; the test of a complete run uses 0x0FFF, one below
         // it.
         after_commands(s, [](Stage&, auto&, auto& d) { d.joints[2].error_code_current = 0x1000; });
       },
       "blocking firmware error on F0S3: 0x1000", RunReason::CouldNotCompleteLate, true},
      {"a NaN position",
       [&](Stage& s) {
         // The frame's own check catches the value first and names the joint, so the general
         // non-finite text of the control loop does not appear.
         after_commands(s, [](Stage&, auto& st, auto&) { st.joints[1].position = NAN; });
       },
       "joint_states contains duplicate or non-finite F0S2", RunReason::CouldNotCompleteLate, true},
      {"a repeated node",
       [&](Stage& s) {
         // The last joint now claims the first one's node, so the duplicate is reported for F0S1.
         after_commands(s, [](Stage&, auto& st, auto&) { st.joints[19].nid = st.joints[0].nid; });
       },
       "joint_states contains duplicate or non-finite F0S1", RunReason::CouldNotCompleteLate, true},
      {"a joint missing",
       [&](Stage& s) {
         // Index 5 is F1S2. Its age grows by 5 ms per pass while the other joints stay current; 50
         // ms still counts as fresh, so the run stops at 55 ms.
         after_commands(s, [](Stage&, auto& st, auto&) {
           st.joints.erase(st.joints.begin() + 5);
           st.num_joints = 19;
         });
       },
       "not all joints are online", RunReason::CouldNotCompleteLate, true,
       // The missing joint alone is old; the loop ran on time.
       "not all joints are online: joint_states: latest frame 0.0 ms ago, oldest joint F1S2 55.0 "
       "ms ago (fresh "
       "within 50 ms); joint_diagnostics: latest frame 0.0 ms ago, oldest joint F0S1 0.0 ms ago "
       "(fresh within 250 "
       "ms); previous pass 5.0 ms before"},
      {"feedback stops",
       [&](Stage& s) { s.hand.shape = [&s](auto&, auto&) { return s.hand.sent.size() < 100; }; },
       // Each joint's value goes stale (50 ms) before the stream does (250 ms).
       "not all joints are online; unsafe shutdown: did not observe 3 complete non-Enabled "
       "diagnostics "
       "frames; emergency stop fallback used: disable acknowledgement was not confirmed by "
       "diagnostics; did not "
       "observe 3 complete non-Enabled diagnostics frames",
       RunReason::SafeStateUnconfirmed, false,
       "not all joints are online: joint_states: latest frame 55.0 ms ago, oldest joint F0S1 55.0 "
       "ms ago (fresh "
       "within 50 ms); joint_diagnostics: latest frame 55.0 ms ago, oldest joint F0S1 55.0 ms ago "
       "(fresh within 250 "
       "ms); previous pass 5.0 ms before"},
      {"the command stream breaks",
       [](Stage& s) {
         // Armed at the enable with a count too large to use up, so every send fails. The first
         // failure ends control behind the fixed driver text; the shutdown's own send is the
         // second, hence "#2".
         s.hand.on_action = [&s](const std::string& a) {
           if (a == "motor_enable") s.hand.failures["send"] = 1000000;
         };
       },
       "send opposition command failed; unsafe shutdown: unload send failed: send failed #2",
       RunReason::SafeStateUnconfirmed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    c.arrange(s);
    // Created before the run so that it catches the line logged when control stops.
    test::LogCapture logs;
    auto r = s.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, c.message);
    const std::string stops = "thumb_opposition control stops: ";
    if (c.logged.empty()) {
      EXPECT_FALSE(logs.has_prefix(stops)) << logs.all();
    } else {
      // The whole line is compared, ages included, which is possible because the test's clock sets
      // the times.
      EXPECT_TRUE(logs.has(stops + c.logged)) << logs.all();
    }
    EXPECT_STREQ(reason_name(r->reason), reason_name(c.reason));
    EXPECT_EQ(r->safe_state, c.safe);
    // Expected in the unconfirmed rows too: the simulated motors are off, but the run could not
    // prove it or could not unload the fingers.
    EXPECT_FALSE(s.hand.enabled);
    ASSERT_FALSE(s.hand.log.empty());
    if (c.safe) {
      EXPECT_FALSE(r->unrestored);
      s.hand.shape = nullptr;
      s.expect_left_as_found();
    } else {
      // Not proven safe: nothing is written back, every parameter is reported.
      ASSERT_TRUE(r->unrestored);
      ASSERT_EQ(r->unrestored->size(), 3u);
      for (const auto& u : *r->unrestored)
        EXPECT_EQ(u.reason, UnrestoredReason::SafeStateUnconfirmed);
      // Mode 1 is what the run wrote; it stays because parameters are not written back to a hand
      // whose state is unconfirmed.
      EXPECT_EQ(s.hand.modes, std::vector<std::uint8_t>(20, 1));
      ASSERT_EQ(s.warnings.size(), 1u);
      // Matched in two pieces, which leaves open what stands between "after" and "teardown".
      EXPECT_NE(s.warnings[0].find("device left with unrestored parameters after "),
                std::string::npos);
      EXPECT_NE(s.warnings[0].find("teardown: control_mode (joints [0, 1, 2, "), std::string::npos)
          << s.warnings[0];
    }
  }
}

// A hand that goes wherever it is sent: the controller runs through every finger, the ramp
// presses each at 2, 4 and 6 N, and the hand ends disabled with its parameters back.
TEST(OppositionRun, AFollowingHandRunsThroughEveryFinger) {
  Stage s;
  s.hand.shape = [](auto&, auto& d) {
    // Present in every frame from the start, so the whole run has to tolerate it.
    d.joints[5].error_code_current = 0x0FFF;  // not blocking
    return true;
  };
  std::optional<RunClockPoint> first_command;
  // Notes the time of the enable, a little before the first command is sent.
  s.hand.on_action = [&](const std::string& a) {
    if (a == "motor_enable") first_command = s.clock.now();
  };
  auto r = s.run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "");
  EXPECT_FALSE(r->reason);
  EXPECT_TRUE(r->safe_state);
  EXPECT_FALSE(r->unrestored);
  EXPECT_TRUE(s.warnings.empty());
  s.hand.on_action = nullptr;
  s.expect_left_as_found();
  EXPECT_EQ(s.hand.log.back(), "write:control_mode");
  // The last four actions are the disable and the three parameter writes, so this shows that the
  // motors went off before anything was restored.
  EXPECT_EQ(s.hand.log[s.hand.log.size() - 4], "motor_disable");
  // The 5 ms ticks keep their pace: the commands sent match the control time.
  ASSERT_TRUE(first_command);
  // Runs from the enable to the end of the shutdown, so it is slightly longer than control itself;
  // the 2 % tolerance below leaves room for that.
  const double control_s = std::chrono::duration<double>(s.clock.now() - *first_command).count();
  EXPECT_LT(control_s, 120.0);
  EXPECT_GT(control_s, 12.0);  // four fingers, three stages a second apart each
  // A span of 20 s, for instance, would call for 4000 commands, give or take 80.
  EXPECT_NEAR(static_cast<double>(s.hand.sent.size()), control_s / 0.005, control_s / 0.005 * 0.02);
  // Every pressing stage was commanded and seen. This hand's currents never change, so each
  // finger fails the three current criteria and those alone.
  const std::vector<std::string> current_criteria = {
      "current_step_response", "inactive_finger_isolation", "release_response"};
  // A stage can be COMPLETE while its finger fails: the stage word says that the pressing was
  // seen, the verdict judges how the currents answered.
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_EQ(r->rows[f].word, "FAIL");
    for (std::size_t st = 0; st < 3; ++st) {
      EXPECT_EQ(r->rows[f].stages[st].word, "COMPLETE");
      EXPECT_EQ(r->rows[f].stages[st].force_n, kStageForces[st]);
    }
    EXPECT_EQ(r->qc.fingers[f].failed_criteria, current_criteria);
  }
  EXPECT_EQ(r->qc.status, QcStatus::Fail);
  // 1 stands for the right hand.
  EXPECT_EQ(r->qc.side, 1);
}

// Fingers that never reach the thumb are given up after 10 s each; the run goes on with the
// others and ends with the stage-one time-out naming the stalled ones.
TEST(OppositionRun, StalledFingersAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(FakeHand&)> arrange;
    std::array<bool, 4> stalled;
    std::string message;
  };
  const Case cases[] = {
      {"a hand that never moves",
       [](FakeHand& h) { h.follow_commands = false; },
       {true, true, true, true},
       "stage 1 approach timed out after 10 s on: index, middle, ring, pinky"},
      {"the middle finger is stuck",
       [](FakeHand& h) {
         // Four joints to a finger with the thumb first puts the middle finger at 8 to 11.
         for (std::size_t j = 8; j < 12; ++j) h.frozen[j] = true;
       },
       {false, true, false, false},
       "stage 1 approach timed out after 10 s on: middle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    c.arrange(s.hand);
    auto r = s.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, c.message);
    // Even four stalls of 10 s each stay well inside the 120 s limit, so the ramp finishes by
    // itself and the reason is the stall, not the run's timeout.
    EXPECT_STREQ(reason_name(r->reason), "stage one timeout");
    EXPECT_EQ(r->stalled, c.stalled);
    EXPECT_TRUE(r->safe_state);
    s.expect_left_as_found();
    for (std::size_t f = 0; f < 4; ++f) {
      if (c.stalled[f]) {
        // A finger that did not reach the thumb cannot have pressed, so even its first stage must
        // read NOT_RUN.
        EXPECT_EQ(r->rows[f].stages[0].word, "NOT_RUN") << f;
      }
    }
  }
}

}  // namespace
}  // namespace ovix::doctor::opposition
