/*
 * Runs the Disabled-state proofs, the shutdown and the parameter restore against a fake hand and a
 * manual clock, and checks the texts and flags they leave. Bench joins the hand, its two feedback
 * collectors and the hardware state; the table tests build a new setup for each row and spoil it
 * before the call. The order follows the layer itself: feedback proofs, disabling with its
 * emergency-stop fallback, the whole shutdown, the write-back, and the end of the hardware state.
 * Messages are compared whole, so rewording one in the layer means changing it here too.
 */
#include "doctor/opposition/safety.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/write.hpp"
#include "doctor/opposition/testing/fake_hand.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;
using testing::FakeHand;
using testing::ManualClock;
using Texts = std::vector<std::string>;

// A right hand streaming every 4 ms, its feedback collected, its hardware state beside it.
struct Bench {
  // The 20 ms wait covers about five 4 ms periods, so both collectors have already seen frames
  // when a test begins. That is why the "silent" case below still reports 20/20 for both streams.
  Bench() : hand(clock), hw(hand, clock) {
    states.emplace(*hand.subscribe_joint_states(), true, clock);
    diagnostics.emplace(*hand.subscribe_joint_diagnostics(), true, clock);
    clock.sleep_for(milliseconds(20));
  }
  // Runs before the members are destroyed, so the destructor of `hw` finds the end already done
  // and sends the hand nothing more.
  ~Bench() { hw.ended = true; }  // the end is tried on its own

  // The run's state once the hand is enabled and commanded.
  void armed() {
    // Set straight on the fake instead of through motor_enable, so `hand.log` holds only what the
    // shutdown under test does.
    hand.enabled = true;
    hw.motors_enabled = hw.enable_unconfirmed = true;
    hw.publisher = std::move(*hand.open_joint_command());
    // A non-zero position, so that the unload frames can be told from zeroed ones.
    hw.last_positions.fill(0.25f);
    clock.sleep_for(milliseconds(20));
    // The run drains on every tick: nothing older than this is left queued.
    EXPECT_TRUE(drain_joint_states(*states));
    EXPECT_TRUE(drain_joint_diagnostics(*diagnostics));
  }

  // Declaration order matters: `hand` refers to `clock`, and `hw` to both. Destruction runs the
  // other way, so the collectors go first and the hand and clock outlive `hw`.
  ManualClock clock;
  FakeHand hand;
  OppositionHardware hw;
  std::optional<JointStatesCollector> states;
  std::optional<JointDiagnosticsCollector> diagnostics;
  std::atomic<bool> cancel{false};
};

TEST(OppositionProof, AFreshDisabledPairProvesTheHandDisabled) {
  Bench b;
  const auto started = b.clock.now();
  auto proved = wait_fresh_disabled_frame(*b.states, *b.diagnostics, b.cancel, "before enable");
  ASSERT_TRUE(proved) << proved.error();
  // The proof takes a frame newer than the ones seen when it began.
  EXPECT_GE(b.clock.now() - started, milliseconds(1));
  // A successful proof also cleans up after itself: collecting is off and neither queue keeps
  // frames that a later step could take for new ones.
  EXPECT_FALSE(b.states->collecting);
  EXPECT_TRUE(b.states->queue.empty());
  EXPECT_TRUE(b.diagnostics->queue.empty());
}

TEST(OppositionProof, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::string error;
  };
  // The rows differ in when the fault shows. "already Enabled" lets 8 ms pass, two frame periods,
  // so the state is there before the proof starts; "becomes Enabled" lets none pass, so it first
  // shows during the wait and gets the other message.
  const Case cases[] = {
      {"cancelled", [](Bench& b) { b.cancel = true; }, "cancelled before enable"},
      {"already Enabled",
       [](Bench& b) { b.hand.enabled = true, b.clock.sleep_for(milliseconds(8)); },
       "refusing to proceed before enable: the hand is already Enabled"},
      {"becomes Enabled",
       [](Bench& b) {
         // Edits the outgoing diagnostics only; the hand's own `enabled` flag stays false, so the
         // refusal must come from the status words in the feedback.
         b.hand.shape = [&b](auto&, auto& d) {
           for (auto& e : d.joints) e.status_word = 2;
           return true;
         };
       },
       "refusing to proceed before enable: the hand became Enabled"},
      {"a repeated sequence",
       [](Bench& b) {
         // If the last frame seen had sequence 7, the next one would have 8 and is sent as 7
         // again, which the proof must report as a repeat instead of waiting on.
         b.hand.shape = [](auto& s, auto&) {
           s.header.seq -= 1;
           return true;
         };
       },
       "public feedback duplicated or reordered a frame before enable"},
      {"a bad frame before",
       [](Bench& b) {
         // Queued before the call, so it is found among the frames that were waiting when the
         // proof began.
         auto f = core::JointStateFrame{};
         f.header.frame_id = "l_wrist";
         b.hand.push_states(f);
       },
       "joint_states frame_id l_wrist does not match expected r_wrist"},
      {"a bad frame during",
       [](Bench& b) {
         // Index 3 is reported as F0S4: the number after the S counts from one.
         b.hand.shape = [](auto&, auto& d) {
           d.joints[3].current = NAN;
           return true;
         };
       },
       "joint_diagnostics contains duplicate or non-finite F0S4"},
      {"a joint missing from diagnostics",
       [](Bench& b) {
         // The list and its count are shortened together, so the frame is incomplete but agrees
         // with itself. It therefore ends in the time-out message with 19/20 and not in a
         // bad-frame error.
         b.hand.shape = [](auto&, auto& d) {
           d.joints.pop_back();
           d.num_joints = 19;
           return true;
         };
         b.clock.sleep_for(milliseconds(8));
       },
       "could not prove a fresh same-sequence 20/20 Disabled public frame before enable "
       "(joint_states=20/20, "
       "joint_diagnostics=19/20)"},
      {"the streams never pair",
       [](Bench& b) {
         // At 4 ms a frame, the 1 s limit spans about 250 sequence numbers, so an offset of 1000
         // cannot be caught up. Both streams are complete, 20/20, and still prove nothing, because
         // a pair needs the same sequence.
         b.hand.shape = [](auto&, auto& d) {
           d.header.seq += 1000;
           return true;
         };
       },
       "could not prove a fresh same-sequence 20/20 Disabled public frame before enable "
       "(joint_states=20/20, "
       "joint_diagnostics=20/20)"},
      {"silent", [](Bench& b) { b.hand.streaming = false; },
       "could not prove a fresh same-sequence 20/20 Disabled public frame before enable "
       "(joint_states=20/20, "
       "joint_diagnostics=20/20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row, since a bad frame stays with its collector and would fail the rows
    // after it.
    Bench b;
    c.arrange(b);
    const auto started = b.clock.now();
    auto proved = wait_fresh_disabled_frame(*b.states, *b.diagnostics, b.cancel, "before enable");
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error(), c.error);
    // The limit is 1 s; the 2 ms on top leave room for the last wait to overrun it slightly.
    EXPECT_LE(b.clock.now() - started, milliseconds(1002));
    // Collecting must be switched off on the failure paths as well, cancellation included.
    EXPECT_FALSE(b.states->collecting);
    EXPECT_FALSE(b.diagnostics->collecting);
  }
}

// The bad frame is pushed once, yet both calls fail with the same text: the collector remembers
// the error, so good frames arriving later do not clear it.
TEST(OppositionProof, AStickyFrameErrorFailsEveryLaterProof) {
  Bench b;
  auto f = core::JointStateFrame{};
  f.header.frame_id = "r_wrist";
  f.num_joints = 2;
  // Both entries carry id 1, which makes F0S1 a duplicate.
  f.joints = {{1, 0, 0, 0}, {1, 0, 0, 0}};
  b.hand.push_states(f);
  for (int i = 0; i < 2; ++i) {
    auto proved =
        wait_fresh_disabled_frame(*b.states, *b.diagnostics, b.cancel, "before configuration");
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error(), "joint_states contains duplicate or non-finite F0S1");
  }
}

TEST(OppositionProof, DisabledFeedbackIsThreeCompleteFrames) {
  Bench b;
  ShutdownOutcome out;
  EXPECT_TRUE(verify_disabled_feedback(*b.states, *b.diagnostics, out));
  EXPECT_TRUE(out.problems.empty());

  // From here the frames are complete but Enabled, so they do not count towards the three. The
  // same `out` is used again, which shows that the earlier success left no text in it.
  b.hand.enabled = true;
  EXPECT_FALSE(verify_disabled_feedback(*b.states, *b.diagnostics, out));
  EXPECT_EQ(out.problems, Texts{"did not observe 3 complete non-Enabled diagnostics frames"});

  ShutdownOutcome gone;
  // A missing subscription is reported at once as its own problem, not as three frames that failed
  // to arrive.
  b.diagnostics->subscription.reset();
  EXPECT_FALSE(verify_disabled_feedback(*b.states, *b.diagnostics, gone));
  EXPECT_EQ(
      gone.problems,
      Texts{"disable feedback verification failed: joint_diagnostics subscription unavailable"});
}

TEST(OppositionShutdown, DisablingTheHand) {
  struct Case {
    const char* name;
    // How many calls of each action fail before it starts to work: {"motor_disable", 1} fails the
    // first and accepts the second.
    std::map<std::string, int> failures;
    bool armed;
    Texts problems;
    unsigned unload_frames;
    bool disabled;
    Texts actions;
  };
  // Disable gets two tries and the emergency stop three. In the third row both disables fail, then
  // two stops, and the fifth action succeeds: `disabled` is true, but the problem text stays, so
  // the shutdown is not a clean one. A retry that works, as in the second row, leaves no problem.
  const Case cases[] = {
      {"disable at once", {}, true, {}, 5, true, {"motor_disable"}},
      {"disable on the second try",
       {{"motor_disable", 1}},
       true,
       {},
       5,
       true,
       {"motor_disable (failed)", "motor_disable"}},
      {"emergency stop on its third try",
       {{"motor_disable", 2}, {"emergency_stop", 2}},
       true,
       {"normal disable failed; emergency stop succeeded: motor_disable failed #1; motor_disable "
        "failed #2"},
       5,
       true,
       {"motor_disable (failed)", "motor_disable (failed)", "emergency_stop (failed)",
        "emergency_stop (failed)", "emergency_stop"}},
      {"nothing works",
       {{"motor_disable", 2}, {"emergency_stop", 3}},
       true,
       {"disable failed (motor_disable failed #1; motor_disable failed #2); emergency stop failed "
        "(emergency_stop "
        "failed #1; emergency_stop failed #2; emergency_stop failed #3)"},
       5,
       false,
       {"motor_disable (failed)", "motor_disable (failed)", "emergency_stop (failed)",
        "emergency_stop (failed)", "emergency_stop (failed)"}},
      {"never enabled", {}, false, {}, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.hand.failures = c.failures;
    if (c.armed) b.armed();
    const ShutdownOutcome out = disable_hand(b.hw);
    EXPECT_EQ(out.problems, c.problems);
    EXPECT_EQ(out.unload_frames_sent, c.unload_frames);
    // Without a command stream there is nothing to stop, so the flag stays false for the hand that
    // was never enabled, although that hand does count as disabled.
    EXPECT_EQ(out.stream_stopped, c.armed);
    EXPECT_EQ(out.disabled, c.disabled);
    // The flag is cleared only by an action that worked; when both disable and emergency stop
    // fail, the state must go on saying that the motors are live.
    EXPECT_EQ(b.hw.motors_enabled, c.armed && !c.disabled);
    EXPECT_EQ(b.hand.log, c.actions);
    EXPECT_FALSE(b.hw.publisher);
    // Unloading holds the last commanded position with zero velocity and effort. Any other
    // position here would make the hand move during its shutdown.
    for (const JointCommands& sent : b.hand.sent) {
      for (const core::JointCommand& j : sent) {
        EXPECT_EQ(j.position, 0.25f);
        EXPECT_EQ(j.velocity, 0.0f);
        EXPECT_EQ(j.effort, 0.0f);
      }
    }
  }

  Bench second;
  second.armed();
  second.hand.shape = nullptr;
  int sends = 0;
  // Accepts the first frame and fails the second, to break the unload burst in the middle.
  struct OneThenFail final : CommandStream {
    explicit OneThenFail(int& n) : count(n) {}
    Result<void, std::string> send(const JointCommands&) override {
      if (++count == 2) return fail(std::string("link down"));
      return {};
    }
    // A reference to the test's counter, because disable_hand destroys the stream and a count kept
    // inside would be gone before it could be checked.
    int& count;
  };
  second.hw.publisher = std::make_unique<OneThenFail>(sends);
  const ShutdownOutcome out = disable_hand(second.hw);
  EXPECT_EQ(sends, 2);
  // A burst that breaks off reports 0 frames, even though the first send was accepted. The failure
  // ends the sending, but the stream still counts as stopped and the disable adds no problem of
  // its own.
  EXPECT_EQ(out.unload_frames_sent, 0u);
  EXPECT_TRUE(out.stream_stopped);
  EXPECT_EQ(out.problems, Texts{"unload send failed: link down"});

  // Not enabled by the run but not proven Disabled either: not disabled.
  Bench unsure;
  // Here `motors_enabled` is false and only the confirmation is open. With neither flag set the
  // same call returns disabled, as in the "never enabled" row.
  unsure.hw.enable_unconfirmed = true;
  EXPECT_FALSE(disable_hand(unsure.hw).disabled);
}

// Calls the fallback directly, without a failed disable before it. The caller's reason goes into
// the text on success and on failure, and the failed tries are joined with "; ".
TEST(OppositionShutdown, EmergencyStopFallbackTexts) {
  Bench ok;
  ok.hw.motors_enabled = true;
  ShutdownOutcome a;
  emergency_stop_fallback(ok.hw, a, "why");
  EXPECT_TRUE(a.disabled);
  EXPECT_FALSE(ok.hw.motors_enabled);
  EXPECT_EQ(a.problems, Texts{"emergency stop fallback used: why"});

  Bench broken;
  broken.hand.failures["emergency_stop"] = 3;
  ShutdownOutcome b;
  emergency_stop_fallback(broken.hw, b, "why");
  EXPECT_FALSE(b.disabled);
  EXPECT_EQ(b.problems,
            Texts{"emergency stop fallback failed (why): emergency_stop failed #1; emergency_stop "
                  "failed #2; emergency_stop failed #3"});
}

// An accepted disable call is not enough; the feedback has to show it. When it does not, the
// emergency stop follows and the feedback is checked a second time, which is why the "did not
// observe" text appears twice when that check fails too. Missing frames are treated like Enabled
// ones.
TEST(OppositionShutdown, SafeShutdownProvesTheDisabledState) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    Texts problems;
    bool verified;
    // Expected state of the hardware flag afterwards: it is cleared only when the feedback proved
    // the hand not Enabled.
    bool enable_unconfirmed;
  };
  const Case cases[] = {
      {"disable seen in the feedback", [](Bench&) {}, {}, true, false},
      {"the disable is not obeyed, the emergency stop is",
       [](Bench& b) { b.hand.obeys_disable = false; },
       {"did not observe 3 complete non-Enabled diagnostics frames",
        "emergency stop fallback used: disable acknowledgement was not confirmed by diagnostics",
        "emergency stop was required to obtain a non-Enabled feedback state"},
       true,
       false},
      {"nothing is obeyed",
       [](Bench& b) { b.hand.obeys_disable = b.hand.obeys_emergency_stop = false; },
       {"did not observe 3 complete non-Enabled diagnostics frames",
        "emergency stop fallback used: disable acknowledgement was not confirmed by diagnostics",
        "did not observe 3 complete non-Enabled diagnostics frames"},
       false,
       true},
      {"the feedback stops",
       [](Bench& b) { b.hand.streaming = false; },
       {"did not observe 3 complete non-Enabled diagnostics frames",
        "emergency stop fallback used: disable acknowledgement was not confirmed by diagnostics",
        "did not observe 3 complete non-Enabled diagnostics frames"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.armed();
    // Switched on first, so that the check below shows the shutdown turning it off.
    b.diagnostics->watch_enabled = true;
    c.arrange(b);
    const ShutdownOutcome out = safe_shutdown(b.hw, *b.states, *b.diagnostics);
    EXPECT_EQ(out.problems, c.problems);
    EXPECT_EQ(out.feedback_verified, c.verified);
    EXPECT_EQ(b.hw.enable_unconfirmed, c.enable_unconfirmed);
    // The hand is released and both subscriptions are dropped in every row, even where nothing was
    // obeyed.
    EXPECT_TRUE(out.released);
    EXPECT_TRUE(out.stream_stopped);
    EXPECT_FALSE(b.diagnostics->watch_enabled);
    EXPECT_FALSE(b.states->subscription);
    EXPECT_FALSE(b.diagnostics->subscription);
    EXPECT_FALSE(b.hand.states_open());
  }
}

// With no feedback to ask, an open enable goes straight to the emergency stop; the log shows no
// motor_disable, since `motors_enabled` is false. The result is disabled but not verified, so it
// does not pass as proven safe.
TEST(OppositionShutdown, UnverifiedShutdownStopsAnUnconfirmedHand) {
  Bench b;
  b.hw.enable_unconfirmed = true;
  const ShutdownOutcome out = safe_shutdown_unverified(b.hw);
  EXPECT_EQ(b.hand.log, Texts{"emergency_stop"});
  EXPECT_EQ(out.problems, Texts{"emergency stop fallback used: feedback state is unconfirmed"});
  EXPECT_TRUE(out.disabled);
  EXPECT_FALSE(out.feedback_verified);
  EXPECT_FALSE(proven_safe(out));

  // A hand that was never enabled needs neither an action nor a frame to count as proven safe.
  Bench calm;
  const ShutdownOutcome quiet = safe_shutdown_unverified(calm.hw);
  EXPECT_TRUE(calm.hand.log.empty());
  EXPECT_TRUE(proven_safe(quiet));
}

// --- restore -----------------------------------------------------------------------------

SavedParameters full_snapshot() {
  // These values differ from the fill values and from what the restore test first puts on the hand
  // (mode 1, limit 1.0, gains 3.0 and 0.05), so a joint shows whether it was restored, filled or
  // left alone.
  SavedParameters s;
  s.control_mode = std::vector<std::optional<std::uint8_t>>(20, std::uint8_t{2});
  s.effort_limit = std::vector<std::optional<float>>(20, 0.8f);
  s.mit_params = std::vector<std::optional<MitPair>>(20, MitPair{2.0f, 0.1f});
  return s;
}

// The flags a restore needs before it writes; `stream_stopped` stays false, so it is not one of
// them.
ShutdownOutcome safe_outcome() {
  ShutdownOutcome o;
  o.disabled = o.released = o.feedback_verified = true;
  return o;
}

// An UnrestoredChange reduced to plain values and text, so that whole result lists can be compared
// with == and printed when they differ.
struct Entry {
  std::string param;
  std::vector<unsigned> targets;
  std::string reason;
  std::string expected;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// GoogleTest uses this to print an entry in a failure message.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << e.param << " [";
  for (auto t : e.targets) os << t << ' ';
  return os << "] " << e.reason << ' ' << e.expected;
}

// Keeps the order of the changes, so the comparisons below also fix the order in which they are
// reported.
std::vector<Entry> entries(const std::vector<UnrestoredChange>& changes) {
  std::vector<Entry> out;
  for (const auto& c : changes) {
    out.push_back({c.param, c.targets, unrestored_reason_text(c.reason),
                   base::json::to_compact(expected_json(c))});
  }
  return out;
}

std::vector<unsigned> twenty() {
  std::vector<unsigned> j;
  for (unsigned i = 0; i < 20; ++i) j.push_back(i);
  return j;
}

// Builds the compact form without spaces: `repeated("2", 3)` gives [2,2,2].
std::string repeated(const std::string& v, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + v;
  return out + "]";
}

// `list` (a JSON array of plain numbers) with its entry `at` replaced.
std::string with_at(const std::string& list, std::size_t at, const std::string& value) {
  // Splits at each comma, so a list of gain objects would be torn apart. With "[1,2,3]", position
  // 1 and "null" the result is [1,null,3].
  std::vector<std::string> items;
  std::string item;
  for (const char ch : list.substr(1, list.size() - 2)) {
    if (ch == ',') {
      items.push_back(item);
      item.clear();
    } else {
      item += ch;
    }
  }
  // The last entry has no comma after it, so the loop leaves it in `item`.
  items.push_back(item);
  // `at` must be less than the number of entries; nothing checks it here.
  items[at] = value;
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

TEST(OppositionRestore, WritesBackWhatWasSavedAndReadsItBack) {
  // The compact JSON puts "kd" before "kp", the reverse of the order in MitPair.
  const std::string gains = R"({"kd":0.1,"kp":2.0})";
  struct Case {
    const char* name;
    std::function<void(SavedParameters&, FakeHand&, ShutdownOutcome&)> arrange;
    std::vector<Entry> expected;
  };
  // Two grains of failure. A joint without a saved value is reported alone and the others are
  // still written. A list that cannot be written, with 19 entries or one negative limit, fails as
  // a whole and names all twenty joints, with null for the missing one. -0.0f passes because it is
  // not less than zero.
  const Case cases[] = {
      {"all captured, written and read back", [](auto&, auto&, auto&) {}, {}},
      {"an unsafe shutdown writes nothing",
       [](auto&, auto&, ShutdownOutcome& o) { o.problems.push_back("x"); },
       {{"control_mode", twenty(), "safe state unconfirmed", repeated("2", 20)},
        {"effort_limit", twenty(), "safe state unconfirmed", repeated("0.8", 20)},
        {"mit_params", twenty(), "safe state unconfirmed", repeated(gains, 20)}}},
      {"not verified",
       [](auto&, auto&, ShutdownOutcome& o) { o.feedback_verified = false; },
       {{"control_mode", twenty(), "safe state unconfirmed", repeated("2", 20)},
        {"effort_limit", twenty(), "safe state unconfirmed", repeated("0.8", 20)},
        {"mit_params", twenty(), "safe state unconfirmed", repeated(gains, 20)}}},
      {"one mode not captured",
       [](SavedParameters& s, auto&, auto&) { (*s.control_mode)[7] = std::nullopt; },
       {{"control_mode", {7}, "no snapshot", "[null]"}}},
      {"19 effort limits",
       [](SavedParameters& s, auto&, auto&) { s.effort_limit->pop_back(); },
       {{"effort_limit", twenty(), "write failed", with_at(repeated("0.8", 20), 19, "null")}}},
      {"no effort limits saved",
       [](SavedParameters& s, auto&, auto&) { s.effort_limit.reset(); },
       {{"effort_limit", twenty(), "no snapshot", repeated("null", 20)}}},
      {"a negative saved limit",
       [](SavedParameters& s, auto&, auto&) { (*s.effort_limit)[3] = -0.5f; },
       {{"effort_limit", twenty(), "write failed", with_at(repeated("0.8", 20), 3, "-0.5")}}},
      {"negative zero is a limit",
       [](SavedParameters& s, auto&, auto&) { (*s.effort_limit)[3] = -0.0f; },
       {}},
      {"a refused gain write",
       [](auto&, FakeHand& h, auto&) { h.failures["write:mit_params"] = 1; },
       {{"mit_params", twenty(), "write failed", repeated(gains, 20)}}},
      {"a refused mode write",
       [](auto&, FakeHand& h, auto&) { h.failures["write:control_mode"] = 1; },
       {{"control_mode", twenty(), "write failed", repeated("2", 20)}}},
      {"a failed read-back",
       [](auto&, FakeHand& h, auto&) { h.failures["read:effort_limit"] = 1; },
       {{"effort_limit", twenty(), "readback mismatch", repeated("0.8", 20)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    SavedParameters saved = full_snapshot();
    ShutdownOutcome outcome = safe_outcome();
    c.arrange(saved, b.hand, outcome);
    b.hw.saved = saved;
    // Without this flag the restore returns nothing and the rows would test no write at all.
    b.hw.parameters_changed = true;
    // Starts the hand on values other than the saved ones, so a write that did not happen cannot
    // read back as a match.
    b.hand.modes.assign(20, 1);
    b.hand.limits.assign(20, 1.0f);
    b.hand.gains.assign(20, MitPair{3.0f, 0.05f});
    EXPECT_EQ(entries(restore_parameters(b.hw, outcome)), c.expected);
    // The snapshot is used up and the flag cleared even when nothing could be written; what is
    // still open lives on only in the returned entries.
    EXPECT_FALSE(b.hw.saved);
    EXPECT_FALSE(b.hw.parameters_changed);
  }
}

// A write covers the whole hand, so a joint without a saved value has to be given something: it
// gets the fill value and is reported as "no snapshot" all the same.
TEST(OppositionRestore, FilledJointsAreWrittenWithTheFillValues) {
  Bench b;
  SavedParameters saved = full_snapshot();
  (*saved.control_mode)[7] = std::nullopt;
  (*saved.effort_limit)[0] = std::nullopt;
  (*saved.mit_params)[19] = std::nullopt;
  b.hw.saved = saved;
  b.hw.parameters_changed = true;
  const auto got = entries(restore_parameters(b.hw, safe_outcome()));
  // The mode comes last here, whereas a restore refused for an unsafe outcome lists it first.
  EXPECT_EQ(got, (std::vector<Entry>{{"effort_limit", {0}, "no snapshot", "[null]"},
                                     {"mit_params", {19}, "no snapshot", "[null]"},
                                     {"control_mode", {7}, "no snapshot", "[null]"}}));
  // Joint 7 gets the fill mode 1 while its neighbour 6 gets the saved 2, so a gap in the list does
  // not shift the other joints.
  EXPECT_EQ(b.hand.modes[7], 1);
  EXPECT_EQ(b.hand.modes[6], 2);
  EXPECT_EQ(b.hand.limits[0], 1.0f);
  EXPECT_EQ(b.hand.gains[19], (MitPair{3.0f, 0.05f}));
}

// A hand that reads back something else than it was given.
class DriftingHand final : public HandPort {
 public:
  // Forwards to the fake and changes its stored values just before each parameter read, so a write
  // is accepted as given and only the read-back differs.
  explicit DriftingHand(FakeHand& h) : inner(h) {}
  FakeHand& inner;
  // Must be set before the first parameter read; calling an empty std::function throws.
  std::function<void(FakeHand&)> drift;
  std::string serial_number() const override { return inner.serial_number(); }
  std::optional<bool> right_hand() const override { return true; }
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
    // The drift runs before the reads of all three parameters, not just the one a row is about.
    // Assigning a value does not mind that, but pop_back takes one more off each time, so that row
    // needs the modes to be read back before any other parameter is read.
    drift(inner);
    return inner.read_control_modes();
  }
  Result<std::vector<std::optional<float>>, std::string> read_effort_limits() override {
    drift(inner);
    return inner.read_effort_limits();
  }
  Result<std::vector<std::optional<MitPair>>, std::string> read_mit_params() override {
    drift(inner);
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

TEST(OppositionRestore, ReadBacksWithinTheTolerance) {
  struct Case {
    const char* name;
    std::function<void(FakeHand&)> drift;
    std::vector<Entry> expected;
  };
  // The tolerance is not one fixed percentage: 0.10009 for 0.1 is 0.09% off and passes, while
  // 2.001 for 2.0 is only 0.05% off and fails. Modes must match exactly. NaN needs care, since a
  // comparison such as "difference > limit" is false for it and would let it through. A missing
  // last mode counts against joint 19 alone.
  const Case cases[] = {
      {"a limit 2.0 read as 2.0001", [](FakeHand& h) { h.limits[3] = 2.0001f; }, {}},
      {"a limit 2.0 read as 2.001",
       [](FakeHand& h) { h.limits[3] = 2.001f; },
       {{"effort_limit", {3}, "readback mismatch", "[2.0]"}}},
      {"a limit read as absent",
       [](FakeHand& h) { h.limits[4] = std::nullopt; },
       {{"effort_limit", {4}, "readback mismatch", "[2.0]"}}},
      {"a limit read as NaN",
       [](FakeHand& h) { h.limits[4] = NAN; },
       {{"effort_limit", {4}, "readback mismatch", "[2.0]"}}},
      {"a damping 0.1 read as 0.10009",
       [](FakeHand& h) {
         h.gains[9] = MitPair{2.0f, 0.10009f};
       },
       {}},
      {"a damping 0.1 read as 0.1002",
       [](FakeHand& h) {
         h.gains[9] = MitPair{2.0f, 0.1002f};
       },
       {{"mit_params", {9}, "readback mismatch", R"([{"kd":0.1,"kp":2.0}])"}}},
      {"modes: 255 and one other",
       [](FakeHand& h) { h.modes[2] = 255, h.modes[11] = 1; },
       {{"control_mode", {2, 11}, "readback mismatch", "[2,2]"}}},
      {"modes: one short",
       [](FakeHand& h) { h.modes.pop_back(); },
       {{"control_mode", {19}, "readback mismatch", "[2]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    FakeHand inner(clock);
    DriftingHand hand(inner);
    hand.drift = c.drift;
    OppositionHardware hw(hand, clock);
    hw.ended = true;
    SavedParameters saved = full_snapshot();
    // Replaces the snapshot's 0.8, because the rows give their drifted limits relative to 2.0.
    saved.effort_limit = std::vector<std::optional<float>>(20, 2.0f);
    hw.saved = saved;
    hw.parameters_changed = true;
    EXPECT_EQ(entries(restore_parameters(hw, safe_outcome())), c.expected);
  }
}

// With no change made there is nothing to report, even for an outcome that proves nothing.
TEST(OppositionRestore, NothingToRestoreWithoutAChange) {
  Bench b;
  b.hw.saved = full_snapshot();
  EXPECT_TRUE(restore_parameters(b.hw, ShutdownOutcome{}).empty());
  EXPECT_FALSE(b.hw.saved);  // consumed all the same
  EXPECT_TRUE(b.hand.log.empty());
  b.hw.parameters_changed = true;
  // The flag is set again, but the first call used up the snapshot; without one the result is
  // empty, not a list of "no snapshot" entries.
  EXPECT_TRUE(restore_parameters(b.hw, ShutdownOutcome{}).empty());
}

TEST(OppositionHardwareEnd, TheLastPassAndItsWarning) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"after a proven shutdown",
       [](Bench& b) { (void)safe_shutdown(b.hw, *b.states, *b.diagnostics); }, std::nullopt},
      {"parameters saved and no shutdown ran",
       [](Bench& b) {
         // No shutdown has run, so the end does its own without feedback. That proves nothing for
         // a hand that was enabled, the restore refuses to write, and each parameter is listed
         // with all its joints, "after unverified teardown".
         b.armed();
         b.hw.saved = full_snapshot();
         b.hw.parameters_changed = true;
       },
       "device left with unrestored parameters after unverified teardown: control_mode (joints [0, "
       "1, 2, 3, 4, 5, 6, "
       "7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]), effort_limit (joints [0, 1, 2, 3, 4, 5, "
       "6, 7, 8, 9, 10, "
       "11, 12, 13, 14, 15, 16, 17, 18, 19]), mit_params (joints [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "
       "10, 11, 12, 13, 14, "
       "15, 16, 17, 18, 19])"},
      {"a mismatch left by the run's shutdown",
       [](Bench& b) {
         // The run's own shutdown proves the hand safe and uses up the snapshot, so the end knows
         // of joints 3 and 7 only from `left_changed`. As the state was proven, the text says
         // "after teardown".
         b.hw.saved = full_snapshot();
         (*b.hw.saved->control_mode)[3] = std::nullopt;
         (*b.hw.saved->control_mode)[7] = std::nullopt;
         b.hw.parameters_changed = true;
         (void)safe_shutdown(b.hw, *b.states, *b.diagnostics);
       },
       "device left with unrestored parameters after teardown: control_mode (joints [3, 7])"},
      {"an enabled hand never proven disabled", [](Bench& b) { b.hw.enable_unconfirmed = true; },
       "device teardown could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    b.hw.ended = false;
    EXPECT_EQ(end_opposition_hardware(b.hw), c.warning);
    // The second call gives nothing even where the first gave a warning, so the destructor cannot
    // report it again.
    EXPECT_FALSE(end_opposition_hardware(b.hw));  // once
  }
  // The destructor ends it and hands the warning over.
  std::vector<std::string> warned;
  {
    // The inner scope makes the destructor of `hw` run before the check. `warned` is declared
    // outside because the callback writes to it by reference at that moment.
    ManualClock clock;
    FakeHand hand(clock);
    OppositionHardware hw(hand, clock);
    hw.warn = [&](const std::string& w) { warned.push_back(w); };
    hw.motors_enabled = hw.enable_unconfirmed = true;
    hand.enabled = true;
  }
  EXPECT_EQ(warned, Texts{"device teardown could not be verified"});
}

// Only the list of problems decides. The default outcome is neither disabled nor released, yet the
// message comes back unchanged.
TEST(OppositionShutdown, UnsafeShutdownMessages) {
  ShutdownOutcome o;
  EXPECT_EQ(append_unsafe_shutdown("failed to set effort limit: x", o),
            "failed to set effort limit: x");
  o.problems = {"a", "b"};
  EXPECT_EQ(append_unsafe_shutdown("m", o), "m; unsafe shutdown: a; b");
}

}  // namespace
}  // namespace ovix::doctor::opposition
