/*
 * Judges a finger opposition trial from recorded evidence. record_sample sorts samples by finger
 * into one accumulator per force stage plus one for release, and record_command marks which stage
 * commands were sent. build_qc_report then derives means and plateau ranges, tests them against
 * twelve criteria per finger and turns the verdicts into one status with its issues. Pressing
 * samples must come before parking ones, because release currents are projected on the reference
 * kept from pressing. Bad data sets sticky flags rather than being dropped, so it shows up later
 * as an invalid stage.
 */
#include "doctor/opposition/qc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "doctor/opposition/model.hpp"

namespace ovix::doctor::opposition {
namespace {

// Wraps the overloaded std::isfinite in one plain function that can be passed to std::all_of.
bool finite(double x) { return std::isfinite(x); }

/// The four joints of finger n (0 thumb, 1-4 the trial fingers).
constexpr std::size_t first_joint(std::uint64_t n) { return static_cast<std::size_t>(4 * n); }

double group_norm(const JointValues& r, std::uint64_t group) {
  double sum = 0;
  for (std::size_t j = first_joint(group); j < first_joint(group) + 4; ++j) sum += r[j] * r[j];
  return std::sqrt(sum);
}

/// (currents · r) / |r| over the group's joints; NaN without a usable reference.
double projected_current(const JointValues& currents, const std::optional<JointValues>& reference,
                         std::uint64_t group) {
  // NaN marks a missing projection; once added to a sum it stays there, and stage_mean then
  // returns nothing.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!reference) return kNaN;
  const double norm = group_norm(*reference, group);
  // Written as a negated comparison so that a NaN norm is refused as well.
  if (!(norm > 1e-12) || !finite(norm)) return kNaN;
  double dot = 0;
  for (std::size_t j = first_joint(group); j < first_joint(group) + 4; ++j)
    dot += currents[j] * (*reference)[j];
  // With reference (3, 4, 0, 0) and currents (1, 2, 0, 0) the result is 11 / 5 = 2.2, the current
  // along the reference direction. Scaling the reference does not change it.
  return dot / norm;
}

void accumulate(StageAccumulator& acc, const JointFeedbackFrame& frame,
                const std::optional<JointValues>& reference, std::uint64_t finger) {
  // Must be read before the count goes up; it decides how all_online starts.
  const bool first = acc.count == 0;
  // The count stops at its maximum, since wrapping to 0 would make a full stage look empty.
  if (acc.count != std::numeric_limits<std::uint64_t>::max()) ++acc.count;
  const bool frame_finite = std::all_of(frame.positions.begin(), frame.positions.end(), finite) &&
                            std::all_of(frame.currents.begin(), frame.currents.end(), finite);
  bool reference_ok = reference.has_value();
  if (reference_ok) {
    // Both the thumb's part and the finger's part of the reference need a usable length, because
    // the currents are projected on each separately.
    reference_ok = std::all_of(reference->begin(), reference->end(), finite) &&
                   group_norm(*reference, 0) > 1e-12 && group_norm(*reference, finger) > 1e-12;
  }
  // One bad frame or reference spoils the whole stage: the flag is not cleared again, though the
  // sample is still counted and stored.
  if (!frame_finite || !reference_ok) acc.invalid = true;
  const bool all_online =
      std::all_of(frame.online.begin(), frame.online.end(), [](bool b) { return b; });
  // The first sample sets the flag whatever its initial value; after that a single offline joint
  // turns it off for good.
  acc.all_online = (first || acc.all_online) && all_online;
  acc.thumb_current_sum += projected_current(frame.currents, reference, 0);
  acc.finger_current_sum += projected_current(frame.currents, reference, finger);
  double inactive = 0;
  // Starts after the thumb and skips the pressing finger. For finger 2 that leaves joints 4 to 7
  // and 12 to 19. The root is taken per sample, so the stage value is a mean of norms.
  for (std::size_t j = 4; j < kJoints; ++j) {
    if (j / 4 == finger) continue;
    inactive += frame.currents[j] * frame.currents[j];
  }
  acc.inactive_current_sum += std::sqrt(inactive);
  acc.samples.emplace_back(frame.timestamp, frame.positions);
  if (std::any_of(frame.error_codes.begin(), frame.error_codes.end(),
                  [](std::uint16_t c) { return c >= 4096; })) {
    acc.blocking_error = true;
  }
}

// No mean comes from an empty stage, from one marked invalid or from a sum that is not finite, so
// callers can treat a missing value as unusable evidence.
std::optional<double> stage_mean(double sum, const StageAccumulator& acc) {
  if (acc.count == 0 || !finite(sum) || acc.invalid) return std::nullopt;
  return sum / static_cast<double>(acc.count);
}

// Largest peak-to-peak movement of any thumb or finger joint late in the stage. Needs at least two
// samples.
std::optional<double> plateau_range(const StageAccumulator& acc, std::uint64_t finger,
                                    const QcThresholds& t) {
  if (acc.count == 0 || acc.invalid || acc.samples.size() < 2) return std::nullopt;
  // Takes the first and last stored samples as the time limits, so samples must arrive in time
  // order. sample_time_span does not rely on this.
  const std::uint64_t first = acc.samples.front().first;
  const std::uint64_t last = acc.samples.back().first;
  // The addition stops at the largest value, because wrapping round would put the settled time
  // before the stage began.
  const std::uint64_t settled =
      first > std::numeric_limits<std::uint64_t>::max() - t.plateau_settle_delay
          ? std::numeric_limits<std::uint64_t>::max()
          : first + t.plateau_settle_delay;
  const std::uint64_t trailing = last > t.plateau_window ? last - t.plateau_window : 0;
  // The later bound wins. With samples from 1000 to 5000, a delay of 1000 and a window of 2000,
  // settling ends at 2000 and the window opens at 3000, so 3000 is used.
  const std::uint64_t start = std::max(settled, trailing);
  std::size_t in_window = 0;
  for (const auto& [at, positions] : acc.samples) in_window += at >= start ? 1 : 0;
  // When fewer than two samples fall in the window, as in a stage shorter than the settling delay,
  // the range covers the whole stage.
  const bool whole = in_window < 2;
  double widest = 0;
  for (const std::uint64_t group : {std::uint64_t{0}, finger}) {
    for (std::size_t j = first_joint(group); j < first_joint(group) + 4; ++j) {
      // The infinities start in reverse order, so a joint without a number keeps hi below lo and
      // is passed over below.
      double lo = std::numeric_limits<double>::infinity(),
             hi = -std::numeric_limits<double>::infinity();
      for (const auto& [at, positions] : acc.samples) {
        if (!whole && at < start) continue;
        const double x = positions[j];
        if (std::isnan(x)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      if (hi >= lo) widest = std::max(widest, hi - lo);
    }
  }
  return widest;
}

// False for a missing value and also for NaN, which compares false with 0.
bool positive(const std::optional<double>& x) { return x && *x > 0; }
bool present_finite(const std::optional<double>& x) { return x && finite(*x); }

/// m(4 N) >= m(2 N) + step and m(6 N) >= m(4 N) + step, all present and finite.
bool steps_up(const std::array<std::optional<double>, kStages>& means, double step) {
  for (const auto& m : means) {
    if (!present_finite(m)) return false;
  }
  // The steps are checked between neighbours. With a step of 0.05, means of 0.10, 0.16 and 0.19
  // fail, because the last rise is only 0.03.
  return *means[1] >= *means[0] + step && *means[2] >= *means[1] + step;
}

}  // namespace

// The order must match the `passed` array in evaluate_fingers, which is paired with these names by
// index. build_qc_report also looks up "release_response" and "all_commands_sent" by text, so a
// rename has to be made there too.
const std::array<const char*, 12> kQcCriteria{"approach_and_geometry",
                                              "force_stages_complete",
                                              "current_step_response",
                                              "current_mean_availability",
                                              "current_direction_alignment",
                                              "inactive_finger_isolation",
                                              "motion_plateau",
                                              "release_response",
                                              "online_coverage",
                                              "no_blocking_error_codes",
                                              "no_command_lead_saturation",
                                              "all_commands_sent"};

QcThresholds default_qc_thresholds() { return QcThresholds{}; }

std::optional<std::size_t> stage_index_for_force(std::optional<double> force_n) {
  if (!force_n) return std::nullopt;
  for (std::size_t s = 0; s < kStages; ++s) {
    // Forces within 0.01 N of a stage belong to it: 4.005 gives index 1, 4.02 gives none. NaN
    // fails each comparison and ends with no stage.
    if (std::abs(*force_n - kStageForces[s]) <= 0.01) return s;
  }
  return std::nullopt;
}

// Takes the memory up front, so storing up to `per_stage` samples in an accumulator does not
// reallocate.
void reserve_samples(OppositionEvidence& e, std::size_t per_stage) {
  for (FingerEvidence& f : e.fingers) {
    for (StageAccumulator& stage : f.stages) stage.samples.reserve(per_stage);
    f.release.samples.reserve(per_stage);
  }
}

void record_sample(OppositionEvidence& e, const OppositionSample& s) {
  // Checked before the phase and finger are looked at, so a sample that is otherwise ignored can
  // still set the flag. Recording goes on afterwards.
  if (!finite(s.approach_error_m) || !finite(s.normal_dot) || !finite(s.axis_alignment)) {
    e.invalid_public_observation = true;
  }
  // The finger number is used as an index minus one, so 0 or a number beyond the last trial finger
  // has to stop here.
  if (s.finger < 1 || s.finger > kTrialFingers) {
    e.invalid_public_observation = true;
    return;
  }
  if (s.phase != kPhaseOpposing && s.phase != kPhaseParking) return;
  FingerEvidence& f = e.fingers[s.finger - 1];
  f.active = true;
  if (s.phase == kPhaseParking) {
    // Uses the reference last kept during pressing. If there was none, the release is marked
    // invalid.
    accumulate(f.release, s.frame, f.reference, s.finger);
    return;
  }
  // Settling is only noted; this sample enters no stage.
  if (s.approach_event == kApproachSettled) {
    f.approach_settled = true;
    return;
  }
  if (s.approach_event != kPressing) return;
  // Geometry is taken from the first pressing sample and then frozen, even if its force matches no
  // stage. Later samples cannot improve or worsen it.
  if (!f.geometry_captured) {
    f.first_approach_error_m = s.approach_error_m;
    f.first_normal_dot = s.normal_dot;
    f.first_axis_alignment = s.axis_alignment;
    f.geometry_captured = true;
  }
  // Recorded before the stage lookup, so saturation between stages counts too.
  f.command_lead_saturated = f.command_lead_saturated || s.command_lead_saturated;
  const auto stage = stage_index_for_force(s.force_n);
  if (!stage) return;
  // Only a reference that is present replaces the kept one. The stage itself gets the sample's own
  // reference, so a pressing sample without one invalidates its stage.
  if (s.reference) f.reference = s.reference;
  accumulate(f.stages[*stage], s.frame, s.reference, s.finger);
}

void record_command(OppositionEvidence& e, const CommandRecord& c) {
  const auto stage = stage_index_for_force(c.force_n);
  // A command that was not sent, or names an unknown finger or force, sets one flag shared by the
  // whole trial, which fails "all_commands_sent" for every finger.
  if (c.finger >= 1 && c.finger <= kTrialFingers && stage && c.sent) {
    e.commands_sent[c.finger - 1][*stage] = true;
  } else {
    e.unexpected_command = true;
  }
}

// Earliest and latest time over all stages and releases; both are empty when nothing was stored.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> sample_time_span(
    const OppositionEvidence& e) {
  std::optional<std::uint64_t> first, last;
  const auto take = [&](const StageAccumulator& acc) {
    for (const auto& [at, positions] : acc.samples) {
      first = first ? std::min(*first, at) : at;
      last = last ? std::max(*last, at) : at;
    }
  };
  for (const FingerEvidence& f : e.fingers) {
    for (const auto& stage : f.stages) take(stage);
    take(f.release);
  }
  return {first, last};
}

std::array<FingerQc, kTrialFingers> evaluate_fingers(const OppositionEvidence& e, bool completed,
                                                     const QcThresholds& t) {
  std::array<FingerQc, kTrialFingers> out;
  for (std::size_t i = 0; i < kTrialFingers; ++i) {
    const FingerEvidence& f = e.fingers[i];
    const std::uint64_t n = i + 1;
    FingerQc& qc = out[i];
    qc.finger = n;
    qc.release_count = f.release.count;
    std::array<std::optional<double>, kStages> thumb, finger, inactive, plateau;
    bool stages_valid = true;
    for (std::size_t s = 0; s < kStages; ++s) {
      const StageAccumulator& acc = f.stages[s];
      thumb[s] = stage_mean(acc.thumb_current_sum, acc);
      finger[s] = stage_mean(acc.finger_current_sum, acc);
      inactive[s] = stage_mean(acc.inactive_current_sum, acc);
      plateau[s] = plateau_range(acc, n, t);
      StageSummary& sum = qc.stages[s];
      sum = {thumb[s],
             finger[s],
             inactive[s],
             plateau[s],
             acc.count,
             acc.count == 0 ? StageStatus::Empty
                            : (acc.invalid ? StageStatus::Invalid : StageStatus::Valid),
             static_cast<std::uint8_t>(kStageForces[s])};
      stages_valid = stages_valid && acc.count > 0 && !acc.invalid;
    }
    const auto every_stage = [&](auto test) {
      for (std::size_t s = 0; s < kStages; ++s) {
        if (!test(s)) return false;
      }
      return true;
    };
    const auto geometry = [&] {
      return f.approach_settled && f.geometry_captured &&
             present_finite(f.first_approach_error_m) && present_finite(f.first_normal_dot) &&
             present_finite(f.first_axis_alignment) &&
             *f.first_approach_error_m <= t.approach_error_max_m &&
             *f.first_normal_dot <= t.normal_dot_max &&
             *f.first_axis_alignment >= t.axis_alignment_min;
    };
    // Release is judged by the pressing finger's current alone, against that finger's mean at the
    // highest force.
    const std::optional<double> release_mean = stage_mean(f.release.finger_current_sum, f.release);
    const bool passed[12] = {
        geometry(),
        stages_valid,
        steps_up(thumb, t.step_increase_min) && steps_up(finger, t.step_increase_min),
        every_stage(
            [&](std::size_t s) { return present_finite(thumb[s]) && present_finite(finger[s]); }),
        every_stage([&](std::size_t s) { return positive(thumb[s]) && positive(finger[s]); }),
        every_stage([&](std::size_t s) {
          // The limit follows the stronger of the two active currents. With a ratio of 0.2, a
          // thumb at 0.3 and a finger at 0.5, the others may reach 0.1. Missing means count as 0.
          return inactive[s] &&
                 *inactive[s] <= t.inactive_current_ratio_max *
                                     std::max(thumb[s].value_or(0), finger[s].value_or(0));
        }),
        every_stage([&](std::size_t s) {
          return f.stages[s].count > 0 && !f.stages[s].invalid && plateau[s] &&
                 *plateau[s] <= t.plateau_range_max_rad;
        }),
        finger[2] && f.release.count > 0 && !f.release.invalid && release_mean &&
            *release_mean <= t.release_current_ratio_max * *finger[2],
        every_stage([&](std::size_t s) {
          // The count is tested first so that a stage without samples cannot pass as online.
          return f.stages[s].count > 0 && !f.stages[s].invalid && f.stages[s].all_online;
        }),
        every_stage([&](std::size_t s) { return !f.stages[s].blocking_error; }),
        !f.command_lead_saturated,
        completed && f.active && !e.unexpected_command &&
            std::all_of(e.commands_sent[i].begin(), e.commands_sent[i].end(),
                        [](bool b) { return b; }),
    };
    for (std::size_t c = 0; c < kQcCriteria.size(); ++c) {
      if (!passed[c]) qc.failed_criteria.emplace_back(kQcCriteria[c]);
    }
    const bool release_valid = f.release.count > 0 && !f.release.invalid;
    // Pass or Fail needs valid stages, a valid release and a completed run. Otherwise the verdict
    // is Incomplete, however many criteria failed.
    if (stages_valid && release_valid && completed) {
      qc.verdict = qc.failed_criteria.empty() ? FingerVerdict::Pass : FingerVerdict::Fail;
    } else {
      qc.verdict = FingerVerdict::Incomplete;
    }
  }
  return out;
}

OppositionQcReport build_qc_report(OppositionEvidence&& e) {
  OppositionQcReport r;
  // Has to run before the samples are released at the end.
  std::tie(r.first_sample_at, r.last_sample_at) = sample_time_span(e);
  r.fingers = evaluate_fingers(e, e.completed, e.thresholds);
  const auto failed = [](const FingerQc& qc, std::string_view name) {
    return std::find(qc.failed_criteria.begin(), qc.failed_criteria.end(), name) !=
           qc.failed_criteria.end();
  };
  if (e.invalid_public_observation) r.issues.emplace_back("invalid_public_observation");
  for (const FingerQc& qc : r.fingers) {
    for (const StageSummary& s : qc.stages) {
      if (s.status != StageStatus::Valid)
        r.issues.push_back(fmt::format("finger_{}_force_{}N", qc.finger, s.force_n));
    }
    // A release that was measured well but failed its limit is no issue when the verdict is Fail.
    // It then leads to a failed report instead of an incomplete one.
    if (qc.release_count == 0 ||
        (qc.verdict == FingerVerdict::Incomplete && failed(qc, "release_response"))) {
      r.issues.push_back(fmt::format("finger_{}_release", qc.finger));
    }
    if (failed(qc, "all_commands_sent"))
      r.issues.push_back(fmt::format("finger_{}_commands", qc.finger));
  }
  r.has_issues = !r.issues.empty();
  // The order sets the precedence: gaps in the evidence and an unconfirmed safe state come before
  // failed criteria, so Fail is reported only for a complete trial without issues.
  if (!e.completed) {
    r.status = QcStatus::Incomplete;
    r.reason = QcReason::EvidenceIncomplete;
  } else if (!e.safe_state_confirmed) {
    r.status = QcStatus::Incomplete;
    r.reason = QcReason::SafeStateUnconfirmed;
  } else if (r.has_issues) {
    r.status = QcStatus::Incomplete;
    r.reason = QcReason::EvidenceIncomplete;
  } else if (std::any_of(r.fingers.begin(), r.fingers.end(),
                         [](const FingerQc& qc) { return qc.verdict != FingerVerdict::Pass; })) {
    r.status = QcStatus::Fail;
    r.reason = QcReason::CriteriaFailed;
  } else {
    r.status = QcStatus::Pass;
  }
  r.thresholds_profile = e.thresholds.name;
  r.source = std::move(e.source);
  r.outcome_text = std::move(e.outcome_text);
  r.failure = std::move(e.failure);
  r.model_id = kModelId;
  r.side = e.side;
  // The samples go with the evidence.
  for (FingerEvidence& f : e.fingers) {
    // Swapping with an empty vector gives the memory back at once, whereas clear() would keep the
    // capacity.
    for (auto& stage : f.stages)
      std::vector<std::pair<std::uint64_t, JointValues>>().swap(stage.samples);
    std::vector<std::pair<std::uint64_t, JointValues>>().swap(f.release.samples);
  }
  return r;
}

}  // namespace ovix::doctor::opposition
