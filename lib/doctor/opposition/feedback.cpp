/*
 * Turns the two feedback streams into per-joint latest values, and on request into pairs of frames
 * with equal sequence numbers. Each drain polls until nothing is left, checks a whole frame before
 * folding any of it in, and stamps it with the run clock. While collecting is on, accepted frames
 * also go into a bounded queue, and pair_feedback_frames consumes both queues from the front. The
 * freshness and enabled questions wait for nothing: they judge what the last drains left in the
 * collectors, so a caller drains first and asks afterwards.
 */
#include "doctor/opposition/feedback.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::doctor::opposition {
namespace {

constexpr std::uint32_t kNewestGap = 0x7FFFFFFEu;  // 2^31 − 2

// Stays at the maximum instead of wrapping, so a count that was once above zero never reads as
// zero again.
void saturating_add(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

const char* expected_frame_id(bool right) { return right ? "r_wrist" : "l_wrist"; }

// The joint of each entry of an accepted frame (at most 20: a 21st entry repeats a joint).
using EntryJoints = std::array<std::size_t, kJoints>;

// The first pass over a frame's entries: every node id a joint, none twice, every value
// finite. Returns the joint of each entry, or the frame's rejection.
template <class Entry, class Finite>
Result<EntryJoints, std::string> check_entries(const char* topic, const std::string& frame_id,
                                               bool right, std::size_t announced,
                                               const std::vector<Entry>& entries, Finite finite) {
  if (frame_id != expected_frame_id(right)) {
    return fail(fmt::format("{} frame_id {} does not match expected {}", topic, frame_id,
                            expected_frame_id(right)));
  }
  if (announced != entries.size()) {
    return fail(
        fmt::format("{} num_joints={} but decoded {} entries", topic, announced, entries.size()));
  }
  // Cannot be overrun: with 20 joints a 21st entry must repeat one, and the duplicate test returns
  // before the write.
  EntryJoints joints{};
  std::size_t k = 0;
  std::array<bool, kJoints> seen{};
  for (const Entry& e : entries) {
    const auto joint = sdk::joint_index_of_nid(e.nid);
    if (!joint) return fail(fmt::format("{} contains unexpected nid {}", topic, e.nid));
    // The lambda passed in decides which fields must be finite, since the two entry types differ.
    // One bad entry rejects the whole frame, and nothing has reached the collector yet, so its
    // earlier values stay whole.
    if (seen[*joint] || !finite(e)) {
      return fail(fmt::format("{} contains duplicate or non-finite {}", topic, joint_tag(*joint)));
    }
    seen[*joint] = true;
    joints[k++] = *joint;
  }
  return joints;
}

// A joint that never arrived is not fresh. The window's end is included: with a 50 ms window, an
// age of exactly 50 ms still counts.
bool fresh_at(const std::optional<RunClockPoint>& at, RunClockPoint now,
              std::chrono::milliseconds window) {
  return at && now - *at <= window;
}

}  // namespace

std::string joint_tag(std::size_t joint) { return fmt::format("F{}S{}", joint / 4, joint % 4 + 1); }

bool sequence_newer(std::uint32_t next, std::uint32_t last) {
  // Unsigned subtraction wraps, so the order survives the counter's overflow: next 0 after last
  // 0xFFFFFFFF gives a gap of 1, newer. An equal number gives 0, and next 4 after last 5 gives
  // 0xFFFFFFFF, both not newer.
  const std::uint32_t gap = next - last;
  return gap >= 1 && gap <= kNewestGap;
}

void SequenceTracker::observe(std::uint32_t seq) {
  // A frame that is not newer is only counted and leaves `last` alone, so a late frame cannot pull
  // the reference back. The first frame is always taken.
  if (last && !sequence_newer(seq, *last)) {
    saturating_add(duplicates);
    return;
  }
  last = seq;
}

// The collector owns its subscription but only points at the clock, which must outlive it.
JointStatesCollector::JointStatesCollector(std::unique_ptr<JointStatesSource> source,
                                           bool right_hand, RunClock& run_clock)
    : subscription(std::move(source)), clock(&run_clock), right(right_hand) {}

JointDiagnosticsCollector::JointDiagnosticsCollector(std::unique_ptr<JointDiagnosticsSource> source,
                                                     bool right_hand, RunClock& run_clock)
    : subscription(std::move(source)), clock(&run_clock), right(right_hand) {}

Result<void, std::string> drain_joint_states(JointStatesCollector& c) {
  for (;;) {
    if (!c.subscription) return fail(std::string("joint_states subscription unavailable"));
    auto next = c.subscription->poll(c.frame);
    if (!next) return fail(fmt::format("joint_states receive failed: {}", next.error()));
    // An empty poll is the normal end of the drain and the only successful way out of the loop.
    if (!*next) return {};
    const core::JointStateFrame& frame = c.frame;
    auto joints = check_entries("joint_states", frame.header.frame_id, c.right, frame.num_joints,
                                frame.joints, [](const core::JointStateEntry& e) {
                                  return std::isfinite(e.position) && std::isfinite(e.velocity) &&
                                         std::isfinite(e.effort);
                                });
    if (!joints) {
      // Rejection does not stop the drain: later good frames are still folded in, but they do not
      // clear this error. A later rejection replaces its text.
      c.frame_error = std::move(joints.error());
      continue;
    }
    // A frame without joints carries no news, so it must not renew the latest arrival or advance
    // the sequence.
    if (frame.joints.empty()) continue;
    // Read once, so that all joints of the frame share one arrival. It is the time of draining,
    // not of sending.
    const RunClockPoint now = c.clock->now();
    std::array<bool, kJoints> seen{};
    for (std::size_t k = 0; k < frame.joints.size(); ++k) {
      const std::size_t j = (*joints)[k];
      c.positions[j] = frame.joints[k].position;
      c.velocities[j] = frame.joints[k].velocity;
      c.efforts[j] = frame.joints[k].effort;
      c.arrival[j] = now;
      seen[j] = true;
    }
    c.sequence.observe(frame.header.seq);
    c.seen = seen;
    c.latest_arrival = now;
    c.seq = frame.header.seq;
    (void)all_joint_states_fresh(c);
    if (c.collecting) {
      // The positions are the collector's running values, so a joint missing from this frame
      // carries its older value; `seen` tells the two apart. On overflow the new record is still
      // stored and the oldest one is lost.
      if (!c.queue.push_back({now, frame.header.seq, seen, c.positions})) {
        c.frame_error = "joint_states pairing queue overflowed";
      }
    }
  }
}

Result<void, std::string> drain_joint_diagnostics(JointDiagnosticsCollector& c) {
  for (;;) {
    if (!c.subscription) return fail(std::string("joint_diagnostics subscription unavailable"));
    auto next = c.subscription->poll(c.frame);
    if (!next) return fail(fmt::format("joint_diagnostics receive failed: {}", next.error()));
    if (!*next) return {};
    const core::JointDiagnosticsFrame& frame = c.frame;
    auto joints =
        check_entries("joint_diagnostics", frame.header.frame_id, c.right, frame.num_joints,
                      frame.joints, [](const core::JointDiagnosticsEntry& e) {
                        return std::isfinite(e.current) && std::isfinite(e.vbus_v_fb) &&
                               std::isfinite(e.mcu_temp_c_fb);
                      });
    if (!joints) {
      c.frame_error = std::move(joints.error());
      continue;
    }
    const RunClockPoint now = c.clock->now();
    JointDiagnosticsRecord record;
    record.arrival = now;
    record.seq = frame.header.seq;
    // Starts as NaN so that a joint the frame left out cannot pass for one with zero current.
    record.currents.fill(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = 0; k < frame.joints.size(); ++k) {
      const std::size_t j = (*joints)[k];
      const core::JointDiagnosticsEntry& e = frame.joints[k];
      c.status_words[j] = e.status_word;
      c.error_codes[j] = e.error_code_current;
      c.arrival[j] = now;
      record.seen[j] = true;
      record.status_words[j] = e.status_word;
      record.error_codes[j] = e.error_code_current;
      record.currents[j] = e.current;
      // Keeps the first finding only, so the message names what went wrong first. A joint missing
      // from the frame is not judged. The enabled test comes first: a joint that is both disabled
      // and in error is reported as having left Enabled.
      if (c.watch_enabled && !c.watch_error) {
        if (!status_enabled(e.status_word)) {
          c.watch_error = fmt::format("{} left Enabled state", joint_tag(j));
        } else if (e.error_code_current >= 0x1000) {
          c.watch_error = fmt::format("blocking firmware error on {}: 0x{:04X}", joint_tag(j),
                                      e.error_code_current);
        }
      }
    }
    c.sequence.observe(frame.header.seq);
    c.seen = record.seen;
    c.latest_arrival = now;
    // Must follow the update of `seen` above, because the question is about this very frame. A
    // partial frame does not count, even when its joints are all disabled.
    if (diagnostics_complete_and_disabled(c)) saturating_add(c.complete_disabled_frames);
    if (c.collecting) {
      if (!c.queue.push_back(record)) c.frame_error = "joint_diagnostics pairing queue overflowed";
    }
  }
}

void start_collecting_joint_states(JointStatesCollector& c) {
  // Drops leftovers of an earlier collection, so that pairs come only from frames drained from now
  // on.
  c.queue.clear();
  c.collecting = true;
}
void stop_collecting_joint_states(JointStatesCollector& c) {
  c.collecting = false;
  c.queue.clear();
}
void start_collecting_joint_diagnostics(JointDiagnosticsCollector& c) {
  c.queue.clear();
  c.collecting = true;
}
void stop_collecting_joint_diagnostics(JointDiagnosticsCollector& c) {
  c.collecting = false;
  c.queue.clear();
}

PairedFeedback pair_feedback_frames(JointStatesCollector& states,
                                    JointDiagnosticsCollector& diagnostics) {
  PairedFeedback out;
  pair_feedback_frames(states, diagnostics, out);
  return out;
}

void pair_feedback_frames(JointStatesCollector& states, JointDiagnosticsCollector& diagnostics,
                          PairedFeedback& out) {
  out.pairs.clear();
  // The drop counts are those of this call, not running totals; a caller that wants totals adds
  // them up.
  out.dropped_states = out.dropped_diagnostics = 0;
  // Each round pops at least one front, so the loop ends. When one queue runs dry, the other's
  // records stay and can still find their partners in a later call.
  while (!states.queue.empty() && !diagnostics.queue.empty()) {
    const JointStatesRecord& s = states.queue.front();
    const JointDiagnosticsRecord& d = diagnostics.queue.front();
    if (s.seq == d.seq) {
      FeedbackPair p;
      p.seq = s.seq;
      p.arrival = s.arrival;
      p.positions = s.positions;
      p.currents = d.currents;
      p.status_words = d.status_words;
      p.error_codes = d.error_codes;
      // `s` and `d` refer into the queues, so everything is copied out before the pops.
      for (std::size_t j = 0; j < kJoints; ++j) p.present[j] = s.seen[j] && d.seen[j];
      out.pairs.push_back(p);
      states.queue.pop_front();
      diagnostics.queue.pop_front();
    } else if (static_cast<std::uint32_t>(d.seq - s.seq) > kNewestGap) {
      diagnostics.queue.pop_front();
      saturating_add(out.dropped_diagnostics);
    } else {
      states.queue.pop_front();
      saturating_add(out.dropped_states);
    }
  }
}

std::optional<std::string> first_frame_error(const JointStatesCollector& states,
                                             const JointDiagnosticsCollector& diagnostics) {
  if (states.frame_error) return states.frame_error;
  return diagnostics.frame_error;
}

bool all_joint_states_fresh(JointStatesCollector& c) {
  const RunClockPoint now = c.clock->now();
  bool all = true;
  for (std::size_t j = 0; j < kJoints; ++j) {
    // Stores each joint's flag for joint_snapshot as well, so the loop runs through all joints
    // instead of stopping at the first stale one.
    c.fresh[j] = fresh_at(c.arrival[j], now, kJointStateFreshness);
    all = all && c.fresh[j];
  }
  return all;
}

std::size_t count_fresh_diagnostics(const JointDiagnosticsCollector& c) {
  const RunClockPoint now = c.clock->now();
  std::size_t n = 0;
  // Arrivals are per joint, so joints spread over several partial frames count together if each
  // came within the window.
  for (const auto& at : c.arrival) n += fresh_at(at, now, kDiagnosticsFreshness) ? 1 : 0;
  return n;
}

bool all_diagnostics_fresh(const JointDiagnosticsCollector& c) {
  return count_fresh_diagnostics(c) == kJoints;
}

bool any_diagnostics_enabled(const JointDiagnosticsCollector& c) {
  for (std::size_t j = 0; j < kJoints; ++j) {
    // Looks at the latest frame however old it is. False is no proof that the hand is disabled:
    // the frame may have left joints out, or none may have come yet.
    if (c.seen[j] && status_enabled(c.status_words[j])) return true;
  }
  return false;
}

bool diagnostics_complete_and_disabled(const JointDiagnosticsCollector& c) {
  for (std::size_t j = 0; j < kJoints; ++j) {
    if (!c.seen[j] || status_enabled(c.status_words[j])) return false;
  }
  return true;
}

bool diagnostics_all_enabled(const JointDiagnosticsCollector& c) {
  // Freshness first: it ensures that every status word below was really received and is recent.
  // Unlike the two questions above, the words may come from different frames.
  if (!all_diagnostics_fresh(c)) return false;
  for (const std::uint32_t w : c.status_words) {
    if (!status_enabled(w)) return false;
  }
  return true;
}

std::optional<std::chrono::steady_clock::duration> joint_states_age(const JointStatesCollector& c) {
  if (!c.latest_arrival) return std::nullopt;
  return c.clock->now() - *c.latest_arrival;
}

std::optional<std::chrono::steady_clock::duration> joint_diagnostics_age(
    const JointDiagnosticsCollector& c) {
  if (!c.latest_arrival) return std::nullopt;
  return c.clock->now() - *c.latest_arrival;
}

bool streams_fresh(const JointStatesCollector& states,
                   const JointDiagnosticsCollector& diagnostics) {
  const auto a = joint_states_age(states);
  const auto b = joint_diagnostics_age(diagnostics);
  // Goes by the latest frame of each stream, not by joint, so a stream of partial frames passes
  // here while some joints are stale.
  return a && b && *a <= kStreamFreshness && *b <= kStreamFreshness;
}

JointSnapshot joint_snapshot(JointStatesCollector& c) {
  (void)all_joint_states_fresh(c);
  JointSnapshot s;
  s.positions = c.positions;
  s.velocities = c.velocities;
  s.efforts = c.efforts;
  // Valid for this moment because the call above has just recomputed the flags. A joint that never
  // arrived shows position 0 with its flag false, so read the flag first.
  s.fresh = c.fresh;
  s.arrival = c.latest_arrival;
  s.seq = c.seq;
  s.side = c.right ? 1 : 0;
  return s;
}

namespace {

std::string age_text(const std::optional<RunClockPoint>& at, RunClockPoint now) {
  if (!at) return "never";
  return fmt::format("{:.1f} ms ago", std::chrono::duration<double, std::milli>(now - *at).count());
}

// The stream's part of `feedback_age_text`: a joint that never came counts as the oldest.
std::string stream_age_text(const char* topic, const std::optional<RunClockPoint>& latest,
                            const std::array<std::optional<RunClockPoint>, kJoints>& arrival,
                            RunClockPoint now, std::chrono::milliseconds window) {
  std::size_t oldest = 0;
  for (std::size_t j = 1; j < kJoints; ++j) {
    // Nothing is older than a joint that never came, so the search ends there; this also keeps the
    // comparison below from dereferencing an empty arrival. On equal times the lower index stays.
    if (!arrival[oldest]) break;
    if (!arrival[j] || *arrival[j] < *arrival[oldest]) oldest = j;
  }
  return fmt::format("{}: latest frame {}, oldest joint {} {} (fresh within {} ms)", topic,
                     age_text(latest, now), joint_tag(oldest), age_text(arrival[oldest], now),
                     window.count());
}

}  // namespace

std::string feedback_age_text(const JointStatesCollector& states,
                              const JointDiagnosticsCollector& diagnostics) {
  // One reading serves both streams, so their ages describe the same moment. The diagnostics
  // arrivals must therefore come from the same clock as the states'.
  const RunClockPoint now = states.clock->now();
  return stream_age_text("joint_states", states.latest_arrival, states.arrival, now,
                         kJointStateFreshness) +
         "; " +
         stream_age_text("joint_diagnostics", diagnostics.latest_arrival, diagnostics.arrival, now,
                         kDiagnosticsFreshness);
}

}  // namespace ovix::doctor::opposition
