/*
 * Drives the opposition judging from synthetic evidence and checks the reports that come out.
 * Trial builds a passing run frame by frame on one running clock, hands each frame to
 * record_sample and each stage's command to record_command, then fills in the caller's fields and
 * moves the evidence into build_qc_report. A test bends that run through its hooks or flags, so a
 * changed verdict, issue or reason can be traced to one deviation. Cases about the recorders
 * themselves feed an OppositionEvidence directly and read its fields without building a report.
 */
#include "doctor/opposition/qc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace ovix::doctor::opposition {
namespace {

using Names = std::vector<std::string>;

/// A whole run that passes: per finger one settled approach, 51 pressing frames per stage over
/// 500 ms (thumb and finger currents 1.0, 1.5, 2.0 along a reference of joint 0 and the
/// finger's first joint, the hand still), 51 release frames at 0.5, every command sent.
/// `tweak` changes a frame before it is recorded: (finger, stage or 3 for the release, index,
/// sample).
struct Trial {
  // Runs after the frame has its passing values and just before it is recorded, so what it writes
  // is what the evidence sees. The settled-approach sample does not go through it.
  std::function<void(std::uint64_t, std::size_t, int, OppositionSample&)> tweak;
  // Gets the evidence after the caller's fields are filled, so it can override recorded data as
  // well as thresholds or flags.
  std::function<void(OppositionEvidence&)> before_judging;
  std::vector<std::uint64_t> skip_release;  ///< fingers without release frames
  bool completed = true;
  bool safe = true;

  // Const and self-contained: each call makes new evidence and restarts the clock at 0, so one
  // Trial can be judged more than once.
  OppositionQcReport judge() const {
    OppositionEvidence e(1);
    std::uint64_t t = 0;
    for (std::uint64_t finger = 1; finger <= 4; ++finger) {
      // This sample has no force, and its metrics stay 0. A normal_dot of 0 is above the -0.05
      // limit and an axis alignment of 0 is below 0.2, so the run passes only if the geometry is
      // taken from the pressing frames that follow.
      OppositionSample settle;
      settle.finger = finger;
      settle.phase = kPhaseOpposing;
      settle.approach_event = kApproachSettled;
      record_sample(e, settle);
      for (std::size_t stage = 0; stage <= 3; ++stage) {
        // A skipped release does not advance the clock, so the next finger's frames follow on
        // directly.
        if (stage == 3 && std::count(skip_release.begin(), skip_release.end(), finger) > 0)
          continue;
        for (int i = 0; i <= 50; ++i) {
          OppositionSample s;
          s.finger = finger;
          s.phase = stage == 3 ? kPhaseParking : kPhaseOpposing;
          s.approach_event = stage == 3 ? 0 : kPressing;
          // The empty optional gives both branches one type. Stage 3 must not index kStageForces,
          // which has three entries.
          s.force_n = stage == 3 ? std::optional<double>() : kStageForces[stage];
          s.approach_error_m = 0.004;
          s.normal_dot = -0.9;
          s.axis_alignment = 0.8;
          JointValues reference{};
          reference[0] = 1;
          // Each finger owns four consecutive joints after the thumb's 0 to 3, so its first joint
          // is 4, 8, 12 or 16.
          reference[4 * finger] = 1;
          if (stage < 3) s.reference = reference;
          // Stages 0 to 2 give 1.0, 1.5 and 2.0. The release level of 0.5 is a quarter of the 6 N
          // level, well under the 0.8 ratio limit.
          const double level = stage == 3 ? 0.5 : 1.0 + 0.5 * static_cast<double>(stage);
          // The background goes in first, and the two active joints are overwritten after it.
          // Swapping the order would flatten the rising currents.
          s.frame.currents.fill(0.1);
          s.frame.currents[0] = level;
          s.frame.currents[4 * finger] = level;
          s.frame.positions.fill(0.2);
          s.frame.online.fill(true);
          s.frame.timestamp = t;
          // The clock runs on across stages and fingers, which keeps timestamps rising through the
          // whole run. It has already moved on when `tweak` is called, so a tweak that edits a
          // timestamp leaves later frames alone.
          t += 10;
          if (tweak) tweak(finger, stage, i, s);
          record_sample(e, s);
        }
        // The release has no command of its own, so a full run records twelve: three for each of
        // the four fingers.
        if (stage < 3) record_command(e, {finger, kStageForces[stage], true});
      }
    }
    e.source = {"ovix_hand_2", {"joint_states", "joint_diagnostics"}};
    e.thresholds = default_qc_thresholds();
    e.outcome_text = "done";
    e.completed = completed;
    e.safe_state_confirmed = safe;
    // This must stay behind the assignments above, or they would overwrite what the hook changed.
    if (before_judging) before_judging(e);
    return build_qc_report(std::move(e));
  }
};

// Turns the 1-based finger number into an array index. Returning a copy lets callers pass a
// temporary report.
Names failed_of(const OppositionQcReport& r, std::uint64_t finger) {
  return r.fingers[finger - 1].failed_criteria;
}

TEST(OppositionQc, AWholeRunPasses) {
  const OppositionQcReport r = Trial{}.judge();
  EXPECT_EQ(r.status, QcStatus::Pass);
  EXPECT_FALSE(r.reason);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_FALSE(r.has_issues);
  for (const FingerQc& f : r.fingers) {
    EXPECT_EQ(f.verdict, FingerVerdict::Pass) << f.finger;
    EXPECT_TRUE(f.failed_criteria.empty()) << f.finger;
    EXPECT_EQ(f.release_count, 51u);
    for (std::size_t s = 0; s < kStages; ++s) {
      EXPECT_EQ(f.stages[s].status, StageStatus::Valid);
      EXPECT_EQ(f.stages[s].count, 51u);
      EXPECT_EQ(f.stages[s].force_n, 2 * (s + 1));
      EXPECT_NEAR(*f.stages[s].thumb_mean, 1.0 + 0.5 * static_cast<double>(s), 1e-12);
      // Twelve joints belong to the three fingers that are neither thumb nor pressing. At 0.1
      // each, the root of the summed squares is sqrt(0.12), about 0.346, so this mean is built
      // from magnitudes over all twelve joints and not from a per-joint average.
      EXPECT_NEAR(*f.stages[s].inactive_mean, std::sqrt(12 * 0.01), 1e-12);
      // Exact equality is fine here because the positions are one repeated constant.
      EXPECT_EQ(*f.stages[s].plateau_range, 0.0);
    }
  }
  EXPECT_EQ(r.first_sample_at, 0u);
  // 816 frames 10 ms apart, starting at 0, put the last one at 8150 ms.
  EXPECT_EQ(r.last_sample_at, 4u * 4 * 51 * 10 - 10);
  EXPECT_EQ(r.qc_schema, "ovix-hand2-opposition-qc/v2");
  EXPECT_EQ(r.controller_schema, "ovix-hand2-opposition/v1");
  EXPECT_EQ(r.model_id, "hand2-studio-mjcf-baked/v1");
  EXPECT_EQ(r.thresholds_profile, "ovix-hand2-opposition/default/v1");
  EXPECT_EQ(r.source.topics, (Names{"joint_states", "joint_diagnostics"}));
  EXPECT_EQ(r.side, 1);
  EXPECT_EQ(r.outcome_text, "done");
}

// Each tweak touches finger 2 and is sized to break one criterion while the other eleven still
// hold; the exact comparison of the failed list catches side effects. The remaining fingers must
// stay free of failures, which also shows that evidence is kept per finger.
TEST(OppositionQc, EachCriterionFailingAlone) {
  const struct {
    const char* criterion;
    std::function<void(std::uint64_t, std::size_t, int, OppositionSample&)> tweak;
    std::function<void(OppositionEvidence&)> before;
  } cases[] = {
      {"approach_and_geometry",
       [](std::uint64_t f, std::size_t s, int i, OppositionSample& x) {
         if (f == 2 && s == 0 && i == 0)
           x.normal_dot = -0.04;  // only the first pressing frame counts
       },
       nullptr},
      {"current_step_response",
       [](std::uint64_t f, std::size_t s, int, OppositionSample& x) {
         // A rise of 0.04 from the 2 N stage misses the 0.05 minimum, although the next step to
         // 2.0 is large.
         if (f == 2 && s == 1) x.frame.currents[0] = 1.04;  // thumb 1.0, 1.04, 2.0
       },
       nullptr},
      {"current_direction_alignment",
       [](std::uint64_t f, std::size_t s, int, OppositionSample& x) {
         // The thumb reads -3.0, -2.5 and -2.0, so it still climbs by 0.5 per stage and the step
         // response holds. Along the reference, the thumb and finger currents sum to -2, -1 and 0,
         // which is never a positive push.
         if (f == 2 && s < 3)
           x.frame.currents[0] = -3.0 + 0.5 * static_cast<double>(s);  // rising, below 0
       },
       nullptr},
      {"inactive_finger_isolation",
       [](std::uint64_t f, std::size_t s, int, OppositionSample& x) {
         // Joint 19 is the pinky's last, idle while finger 2 presses. The inactive magnitude
         // becomes sqrt(11 x 0.01 + 1.69), about 1.34, against active currents of 1.0 and a ratio
         // limit of 1.2.
         if (f == 2 && s == 0) x.frame.currents[19] = 1.3;
       },
       nullptr},
      {"motion_plateau",
       [](std::uint64_t f, std::size_t s, int i, OppositionSample& x) {
         // A drift of 0.04 rad in the last 300 ms of the 6 N stage.
         if (f == 2 && s == 2) x.frame.positions[1] = 0.2 + (i > 30 ? 0.002 * (i - 30) : 0.0);
       },
       nullptr},
      {"release_response",
       [](std::uint64_t f, std::size_t s, int, OppositionSample& x) {
         // Joint 8 is finger 2's first joint. The thumb still drops to 0.5, so one of the pair
         // staying high is enough to fail.
         if (f == 2 && s == 3) x.frame.currents[8] = 1.7;  // above 0.8 x 2.0
       },
       nullptr},
      {"online_coverage",
       [](std::uint64_t f, std::size_t s, int i, OppositionSample& x) {
         // One joint offline in one frame out of 51 is enough, even though joint 13 belongs to
         // finger 3.
         if (f == 2 && s == 1 && i == 7) x.frame.online[13] = false;
       },
       nullptr},
      {"no_blocking_error_codes",
       [](std::uint64_t f, std::size_t s, int i, OppositionSample& x) {
         // Finger 2 gets the lowest value the test expects to block, and finger 3 the value just
         // below it, so the pair pins the boundary. Joint 5 is outside both pressing fingers.
         if (f == 2 && s == 0 && i == 3) x.frame.error_codes[5] = 4096;
         if (f == 3 && s == 0 && i == 3) x.frame.error_codes[5] = 4095;  // not blocking
       },
       nullptr},
      {"no_command_lead_saturation",
       [](std::uint64_t f, std::size_t s, int i, OppositionSample& x) {
         // A single flagged frame marks the finger, however late in the stage it comes.
         if (f == 2 && s == 2 && i == 40) x.command_lead_saturated = true;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.criterion);
    Trial run;
    run.tweak = c.tweak;
    // A nullptr entry turns into an empty std::function, which judge() skips.
    run.before_judging = c.before;
    const OppositionQcReport r = run.judge();
    EXPECT_EQ(failed_of(r, 2), Names{c.criterion});
    EXPECT_EQ(r.fingers[1].verdict, FingerVerdict::Fail);
    for (std::uint64_t other : {1u, 3u, 4u}) EXPECT_TRUE(failed_of(r, other).empty()) << other;
    EXPECT_EQ(r.status, QcStatus::Fail);
    EXPECT_EQ(r.reason, QcReason::CriteriaFailed);
    // The streamed front() is evaluated only when the expectation fails, which is when the list
    // has an element.
    EXPECT_TRUE(r.issues.empty()) << r.issues.front();
  }
  // A command not sent: the finger's commands issue, so incomplete rather than failed.
  Trial missing;
  // Clears finger 2's 6 N flag after recording, leaving its samples complete.
  missing.before_judging = [](OppositionEvidence& e) { e.commands_sent[1][2] = false; };
  const OppositionQcReport r = missing.judge();
  EXPECT_EQ(failed_of(r, 2), Names{"all_commands_sent"});
  EXPECT_EQ(r.issues, Names{"finger_2_commands"});
  EXPECT_EQ(r.status, QcStatus::Incomplete);
  EXPECT_EQ(r.reason, QcReason::EvidenceIncomplete);
}

TEST(OppositionQc, StepResponseOfFingerMeans) {
  // Thumb and finger means 1.0, 1.5, 2.0 pass; finger means that do not rise fail.
  Trial flat;
  // Joint 4 is finger 1's first joint. The thumb keeps rising, so a good thumb response cannot
  // make up for a flat finger.
  flat.tweak = [](std::uint64_t f, std::size_t s, int, OppositionSample& x) {
    if (f == 1 && s < 3) x.frame.currents[4] = 1.0;
  };
  EXPECT_EQ(failed_of(flat.judge(), 1), Names{"current_step_response"});
}

TEST(OppositionQc, StagesAndForces) {
  // 4.009 N is the 4 N stage; at 4.011 N a pressing frame counts for its geometry and its lead
  // flag, and is dropped.
  EXPECT_EQ(stage_index_for_force(4.009), 1u);
  // 0.009 N below 2 N is still inside the 0.01 N tolerance.
  EXPECT_EQ(stage_index_for_force(1.991), 0u);
  EXPECT_EQ(stage_index_for_force(6.0), 2u);
  EXPECT_FALSE(stage_index_for_force(4.011));
  EXPECT_FALSE(stage_index_for_force(std::nullopt));
  EXPECT_FALSE(stage_index_for_force(NAN));
  OppositionEvidence e(0);
  OppositionSample s;
  s.finger = 3;
  s.phase = kPhaseOpposing;
  s.approach_event = kPressing;
  s.force_n = 4.011;
  s.normal_dot = -0.5;
  s.command_lead_saturated = true;
  record_sample(e, s);
  EXPECT_TRUE(e.fingers[2].geometry_captured);
  EXPECT_EQ(e.fingers[2].first_normal_dot, -0.5);
  EXPECT_TRUE(e.fingers[2].command_lead_saturated);
  for (const auto& stage : e.fingers[2].stages) EXPECT_EQ(stage.count, 0u);

  // The 6 N stage of finger 1 left out: its summary is empty, its force issue and three
  // failures follow.
  Trial no_six;
  // 5.0 N is 1 N from both neighbouring stages, so all 51 frames are dropped. The 6 N command is
  // still recorded as sent.
  no_six.tweak = [](std::uint64_t f, std::size_t st, int, OppositionSample& x) {
    if (f == 1 && st == 2) x.force_n = 5.0;
  };
  const OppositionQcReport r = no_six.judge();
  EXPECT_EQ(r.fingers[0].stages[2].status, StageStatus::Empty);
  EXPECT_EQ(r.fingers[0].verdict, FingerVerdict::Incomplete);
  const Names& failed = r.fingers[0].failed_criteria;
  // The names are looked up one by one, so the test allows other criteria to fail along with
  // these.
  for (const char* name : {"force_stages_complete", "motion_plateau", "online_coverage"}) {
    EXPECT_NE(std::find(failed.begin(), failed.end(), name), failed.end()) << name;
  }
  EXPECT_EQ(r.issues.front(), "finger_1_force_6N");
  EXPECT_EQ(r.status, QcStatus::Incomplete);
  EXPECT_EQ(r.reason, QcReason::EvidenceIncomplete);

  // A NaN current makes its stage invalid (status 1).
  Trial nan_current;
  // One bad value among 51 frames discards the stage's means instead of being averaged around.
  nan_current.tweak = [](std::uint64_t f, std::size_t st, int i, OppositionSample& x) {
    if (f == 4 && st == 1 && i == 9) x.frame.currents[2] = NAN;
  };
  const OppositionQcReport n = nan_current.judge();
  EXPECT_EQ(n.fingers[3].stages[1].status, StageStatus::Invalid);
  EXPECT_FALSE(n.fingers[3].stages[1].thumb_mean);
  EXPECT_EQ(n.issues, Names{"finger_4_force_4N"});
}

TEST(OppositionQc, ReleaseCommandsAndObservations) {
  Trial no_release;
  no_release.skip_release = {2};
  const OppositionQcReport r = no_release.judge();
  EXPECT_EQ(r.fingers[1].verdict, FingerVerdict::Incomplete);
  EXPECT_EQ(r.fingers[1].release_count, 0u);
  EXPECT_EQ(r.issues, Names{"finger_2_release"});

  // A command for finger 5, or for 3 N: every finger fails all_commands_sent.
  for (const CommandRecord odd : {CommandRecord{5, 2.0, true}, CommandRecord{1, 3.0, true}}) {
    Trial run;
    run.before_judging = [odd](OppositionEvidence& e) { record_command(e, odd); };
    const OppositionQcReport u = run.judge();
    EXPECT_EQ(u.issues, (Names{"finger_1_commands", "finger_2_commands", "finger_3_commands",
                               "finger_4_commands"}));
    for (std::uint64_t f = 1; f <= 4; ++f) EXPECT_EQ(failed_of(u, f), Names{"all_commands_sent"});
  }
  // An unsent command is unexpected too.
  OppositionEvidence e(0);
  record_command(e, {1, 2.0, false});
  EXPECT_TRUE(e.unexpected_command);

  // A NaN metric in any sample, even of another phase.
  Trial nan_metric;
  // Phase 3 is neither opposing nor parking, so this sample shows that metrics are checked
  // whatever the phase.
  nan_metric.before_judging = [](OppositionEvidence& ev) {
    OppositionSample s;
    s.finger = 1;
    s.phase = 3;
    s.approach_error_m = NAN;
    record_sample(ev, s);
  };
  const OppositionQcReport m = nan_metric.judge();
  EXPECT_EQ(m.issues, Names{"invalid_public_observation"});
  EXPECT_EQ(m.status, QcStatus::Incomplete);
  // A finger out of 1-4.
  OppositionEvidence out(0);
  OppositionSample s;
  s.finger = 0;
  s.phase = kPhaseOpposing;
  record_sample(out, s);
  EXPECT_TRUE(out.invalid_public_observation);
}

TEST(OppositionQc, StatusAndReason) {
  // The finger verdicts do not depend on the safe state; it only holds back the overall status.
  Trial unsafe;
  unsafe.safe = false;
  const OppositionQcReport u = unsafe.judge();
  EXPECT_EQ(u.status, QcStatus::Incomplete);
  EXPECT_EQ(u.reason, QcReason::SafeStateUnconfirmed);
  for (const FingerQc& f : u.fingers) EXPECT_EQ(f.verdict, FingerVerdict::Pass);

  // Every command was recorded as sent, yet all_commands_sent fails: that criterion also needs the
  // run to have completed.
  Trial unfinished;
  unfinished.completed = false;
  const OppositionQcReport n = unfinished.judge();
  EXPECT_EQ(n.status, QcStatus::Incomplete);
  EXPECT_EQ(n.reason, QcReason::EvidenceIncomplete);
  for (const FingerQc& f : n.fingers) {
    EXPECT_EQ(f.verdict, FingerVerdict::Incomplete);
    EXPECT_EQ(f.failed_criteria, Names{"all_commands_sent"});
  }
}

}  // namespace
}  // namespace ovix::doctor::opposition
