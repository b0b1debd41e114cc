#pragma once

// The receiving side of the hand's public feedback during the thumb-opposition run: the
// `joint_states` and `joint_diagnostics` collectors (latest values per joint, arrival times,
// sequence tracking, the sticky error of the last rejected frame, bounded pairing queues), the
// pairing of the two streams frame by frame, and the freshness questions the run asks.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "doctor/opposition/hand_port.hpp"
#include "doctor/opposition/kernels.hpp"

namespace ovix::doctor::opposition {

inline constexpr std::size_t kPairingQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kJointStateFreshness{50};
inline constexpr std::chrono::milliseconds kDiagnosticsFreshness{250};
inline constexpr std::chrono::milliseconds kStreamFreshness{250};

/// "F{finger}S{joint}" of a joint index (finger from 0, joint from 1): 0 is F0S1, 19 F4S4.
std::string joint_tag(std::size_t joint);

/// Whether a joint's status word says Enabled (its two low bits are 2).
constexpr bool status_enabled(std::uint32_t status_word) { return (status_word & 3u) == 2u; }

/// Whether `next` follows `last` on a 32-bit sequence: (next − last) mod 2^32 in 1 to 2^31 − 2.
bool sequence_newer(std::uint32_t next, std::uint32_t last);

/// The last sequence of a stream and how many frames were not newer than it.
struct SequenceTracker {
  std::optional<std::uint32_t> last;
  std::uint64_t duplicates = 0;  ///< saturating
  void observe(std::uint32_t seq);
};

/// A queue of at most N records in place (no heap): pushing onto a full one drops the oldest.
template <class T, std::size_t N>
class RingQueue {
 public:
  /// False when the oldest record had to go to make room.
  bool push_back(const T& v) {
    const bool room = count_ < N;
    if (!room) pop_front();
    items_[(head_ + count_) % N] = v;
    ++count_;
    return room;
  }
  const T& front() const { return items_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % N;
    --count_;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0, count_ = 0;
};

struct JointStatesRecord {
  RunClockPoint arrival;
  std::uint32_t seq = 0;
  std::array<bool, kJoints> seen{};
  JointArray positions{};
};

struct JointDiagnosticsRecord {
  RunClockPoint arrival;
  std::uint32_t seq = 0;
  std::array<bool, kJoints> seen{};
  std::array<std::uint32_t, kJoints> status_words{};
  std::array<std::uint16_t, kJoints> error_codes{};
  JointArray currents{};  ///< NaN for a joint the frame did not carry
};

struct JointStatesCollector {
  JointStatesCollector(std::unique_ptr<JointStatesSource> source, bool right, RunClock& clock);

  std::unique_ptr<JointStatesSource> subscription;
  /// The frame each poll decodes into, so that its list's storage serves every frame.
  core::JointStateFrame frame;
  RunClock* clock;
  bool right = false;
  JointArray positions{}, velocities{}, efforts{};
  std::uint32_t seq = 0;
  std::optional<RunClockPoint> latest_arrival;
  std::array<std::optional<RunClockPoint>, kJoints> arrival{};
  std::array<bool, kJoints> seen{};
  std::array<bool, kJoints> fresh{};
  SequenceTracker sequence;
  std::optional<std::string> frame_error;
  bool collecting = false;
  RingQueue<JointStatesRecord, kPairingQueueCapacity> queue;
};

struct JointDiagnosticsCollector {
  JointDiagnosticsCollector(std::unique_ptr<JointDiagnosticsSource> source, bool right,
                            RunClock& clock);

  std::unique_ptr<JointDiagnosticsSource> subscription;
  /// The frame each poll decodes into, so that its list's storage serves every frame.
  core::JointDiagnosticsFrame frame;
  RunClock* clock;
  bool right = false;
  std::array<std::uint32_t, kJoints> status_words{};
  std::array<std::uint16_t, kJoints> error_codes{};
  std::array<bool, kJoints> seen{};
  std::array<std::optional<RunClockPoint>, kJoints> arrival{};
  std::optional<RunClockPoint> latest_arrival;
  SequenceTracker sequence;
  std::uint64_t complete_disabled_frames = 0;  ///< saturating
  bool watch_enabled = false;
  std::optional<std::string> watch_error;
  std::optional<std::string> frame_error;
  bool collecting = false;
  RingQueue<JointDiagnosticsRecord, kPairingQueueCapacity> queue;
};

/// Folds every frame already received into the collector, without waiting. Fails on a missing
/// subscription or a receive error; a bad frame only becomes the sticky `frame_error`.
Result<void, std::string> drain_joint_states(JointStatesCollector& c);
Result<void, std::string> drain_joint_diagnostics(JointDiagnosticsCollector& c);

void start_collecting_joint_states(JointStatesCollector& c);
void stop_collecting_joint_states(JointStatesCollector& c);
void start_collecting_joint_diagnostics(JointDiagnosticsCollector& c);
void stop_collecting_joint_diagnostics(JointDiagnosticsCollector& c);

/// The two streams joined frame by frame.
struct FeedbackPair {
  std::uint32_t seq = 0;
  RunClockPoint arrival;  ///< the joint_states record's
  JointArray positions{}, currents{};
  std::array<std::uint32_t, kJoints> status_words{};
  std::array<std::uint16_t, kJoints> error_codes{};
  std::array<bool, kJoints> present{};  ///< carried by both frames
};

struct PairedFeedback {
  std::vector<FeedbackPair> pairs;
  std::uint64_t dropped_states = 0;
  std::uint64_t dropped_diagnostics = 0;
};

/// Pops equal sequences from both queues as pairs; drops the older front otherwise. `out` is
/// cleared first (its room kept, so that a run's ticks reuse it).
void pair_feedback_frames(JointStatesCollector& states, JointDiagnosticsCollector& diagnostics,
                          PairedFeedback& out);
PairedFeedback pair_feedback_frames(JointStatesCollector& states,
                                    JointDiagnosticsCollector& diagnostics);

/// The sticky error of joint_states, else that of joint_diagnostics.
std::optional<std::string> first_frame_error(const JointStatesCollector& states,
                                             const JointDiagnosticsCollector& diagnostics);

bool all_joint_states_fresh(JointStatesCollector& c);
bool all_diagnostics_fresh(const JointDiagnosticsCollector& c);
std::size_t count_fresh_diagnostics(const JointDiagnosticsCollector& c);
/// A joint seen in the latest diagnostics frame is Enabled.
bool any_diagnostics_enabled(const JointDiagnosticsCollector& c);
/// The latest diagnostics frame carried all 20 joints and none is Enabled.
bool diagnostics_complete_and_disabled(const JointDiagnosticsCollector& c);
/// All 20 joints fresh and Enabled.
bool diagnostics_all_enabled(const JointDiagnosticsCollector& c);
std::optional<std::chrono::steady_clock::duration> joint_states_age(const JointStatesCollector& c);
std::optional<std::chrono::steady_clock::duration> joint_diagnostics_age(
    const JointDiagnosticsCollector& c);
/// Both streams' latest frames at most 250 ms old.
bool streams_fresh(const JointStatesCollector& states,
                   const JointDiagnosticsCollector& diagnostics);
/// Refreshes the fresh flags, then copies the latest values.
JointSnapshot joint_snapshot(JointStatesCollector& c);

/// How old each stream's feedback is now, for the log of a run stopped on stale feedback: per
/// stream the age of its latest frame and of its oldest joint's value, with the joint's window:
/// "joint_states: latest frame 55.0 ms ago, oldest joint F0S1 55.0 ms ago (fresh within 50 ms);
/// joint_diagnostics: ..." ("never" for what never came).
std::string feedback_age_text(const JointStatesCollector& states,
                              const JointDiagnosticsCollector& diagnostics);

}  // namespace ovix::doctor::opposition
