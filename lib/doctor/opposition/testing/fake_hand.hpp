/*
 * Simulates a hand in which time moves only when the code under test sleeps. Each clock tick may
 * call emit, which puts frames into two shared feeds, and the sources handed out by the subscribe
 * calls take them from there. Commands sent through the stream come back as the positions of later
 * frames. Scripted failures are all drawn from one table by failing, and act adds the log entry
 * and the callback. Nothing locks, so the clock, the hand and its sources belong on one thread.
 */
#pragma once

// Test support: a hand behind `HandPort` that lives on a manual clock. Every 4 ms of that
// clock it emits one joint_states and one joint_diagnostics frame of the same sequence (all 20
// joints at the last commanded positions, status word 2 while its motors are enabled, else
// 0); `shape` may rewrite or drop each frame before it is queued. Actions and writes fail as
// scripted; every action and write is logged in order.

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "doctor/opposition/hand_port.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::doctor::opposition::testing {

class ManualClock final : public RunClock {
 public:
  RunClockPoint now() override { return now_; }
  void sleep_until(RunClockPoint at) override {
    // Time advances in steps of at most 1 ms, and the last one is cut to end exactly at the
    // requested point. now_ is set before the callback, so code run from it reads the same time. A
    // point already reached returns at once without a tick.
    while (now_ < at) {
      now_ = std::min(at, now_ + std::chrono::milliseconds(1));
      if (on_tick) on_tick(now_);
    }
  }
  std::function<void(RunClockPoint)> on_tick;

 private:
  // The start lies an hour after the zero that last_emit_ begins with, so a streaming hand emits
  // on the very first tick: with the 4 ms period, at 1, 5 and 9 ms after the start.
  RunClockPoint now_{std::chrono::hours(1)};
};

// Shared by the hand, which fills it, and the source, which empties it, so either may be destroyed
// first. Frames queued before a subscription wait for it. An entry is a frame, an empty optional
// or an error.
template <class Frame>
struct FakeFeed {
  std::deque<Result<std::optional<Frame>, std::string>> queue;
  // True even before a subscription; the destructor of a source sets it to false.
  bool open = true;
};

template <class Frame>
class FakeSource final : public FeedbackSource<Frame> {
 public:
  explicit FakeSource(std::shared_ptr<FakeFeed<Frame>> feed) : feed_(std::move(feed)) {}
  ~FakeSource() override { feed_->open = false; }
  Result<bool, std::string> poll(Frame& frame) override {
    if (feed_->queue.empty()) return false;
    // The entry is removed before it is looked at, so a queued error is reported once and the next
    // poll goes on behind it. An empty optional also uses up one poll and reads as no frame; frame
    // is written only on success.
    auto next = std::move(feed_->queue.front());
    feed_->queue.pop_front();
    if (!next) return fail(std::move(next.error()));
    if (!*next) return false;
    frame = std::move(**next);
    return true;
  }

 private:
  std::shared_ptr<FakeFeed<Frame>> feed_;
};

class FakeHand final : public HandPort {
 public:
  explicit FakeHand(ManualClock& clock, bool right = true) : clock_(clock), right_(right) {
    // The clock holds a single callback, so a second hand on the same clock would replace this one
    // and stop its frames.
    clock_.on_tick = [this](RunClockPoint now) {
      if (streaming && now - last_emit_ >= period) {
        last_emit_ = now;
        emit();
      }
    };
    modes.assign(20, 2);
    limits.assign(20, 0.8f);
    gains.assign(20, MitPair{2.0f, 0.1f});
  }

  // --- the hand's state -----------------------------------------------------------------
  bool enabled = false;
  // While false, time passes without frames from the clock; emit can still be called directly.
  bool streaming = true;
  std::chrono::milliseconds period{4};
  std::uint32_t seq = 100;
  std::vector<std::uint8_t> modes;
  std::vector<std::optional<float>> limits;
  std::vector<std::optional<MitPair>> gains;
  /// Rewrites or drops (false) the frames before they are queued.
  std::function<bool(core::JointStateFrame&, core::JointDiagnosticsFrame&)> shape;
  /// Failures still to come, by operation name ("motor_disable", "write:effort_limit", ...).
  std::map<std::string, int> failures;
  /// Whether motor_disable and emergency_stop change the status words.
  bool obeys_disable = true;
  // When false, the call still succeeds and is logged but the motors stay enabled, as with a hand
  // that accepts the stop and does not act on it.
  bool obeys_emergency_stop = true;
  bool obeys_enable = true;
  /// Called after each action and write with its log entry.
  std::function<void(const std::string&)> on_action;
  /// Whether the joints go where the last command sent them (no contact, no dynamics).
  bool follow_commands = true;
  /// Joints that stay where they started.
  std::array<bool, 20> frozen{};
  std::vector<std::string> log;
  std::vector<JointCommands> sent;

  void emit() {
    core::JointStateFrame s;
    core::JointDiagnosticsFrame d;
    // The number is taken before shape runs, so a dropped pair leaves a gap: dropping 101 makes
    // the reader see 100 and then 102.
    s.header.seq = d.header.seq = seq++;
    s.header.frame_id = d.header.frame_id = right_ ? "r_wrist" : "l_wrist";
    for (std::size_t j = 0; j < 20; ++j) {
      const auto nid = sdk::nid_of_joint(j);
      // Before the first command, and for a frozen joint at all times, the position is a fixed
      // pattern: joint 6 rests at 0.2, since 6 % 4 is 2.
      const float q = follow_commands && !frozen[j] && !sent.empty()
                          ? sent.back()[j].position
                          : 0.1f * static_cast<float>(j % 4);
      s.joints.push_back({nid, q, 0.0f, 0.0f});
      core::JointDiagnosticsEntry e;
      e.nid = nid;
      e.status_word = enabled ? 0x0402u : 0x0400u;
      e.current = 0.01f;
      d.joints.push_back(e);
    }
    s.num_joints = static_cast<std::uint8_t>(s.joints.size());
    d.num_joints = static_cast<std::uint8_t>(d.joints.size());
    if (shape && !shape(s, d)) return;
    states_->queue.push_back(std::optional<core::JointStateFrame>(s));
    diagnostics_->queue.push_back(std::optional<core::JointDiagnosticsFrame>(d));
  }
  // Queues the frame as given: shape is not consulted and seq does not advance.
  void push_states(core::JointStateFrame f) {
    states_->queue.push_back(std::optional<core::JointStateFrame>(f));
  }
  void push_diagnostics(core::JointDiagnosticsFrame f) {
    diagnostics_->queue.push_back(std::optional<core::JointDiagnosticsFrame>(f));
  }
  bool states_open() const { return states_->open; }

  // --- HandPort -------------------------------------------------------------------------
  std::string serial_number() const override { return "ZH2K0001"; }
  std::optional<bool> right_hand() const override { return right_; }
  bool connected() const override { return true; }

  Result<std::unique_ptr<JointStatesSource>, std::string> subscribe_joint_states() override {
    // Subscriptions, reads and opening the stream call failing directly, so they can fail by
    // script but leave no log entry.
    if (auto e = failing("subscribe:joint_states")) return fail(*e);
    return std::unique_ptr<JointStatesSource>(
        std::make_unique<FakeSource<core::JointStateFrame>>(states_));
  }
  Result<std::unique_ptr<JointDiagnosticsSource>, std::string> subscribe_joint_diagnostics()
      override {
    if (auto e = failing("subscribe:joint_diagnostics")) return fail(*e);
    return std::unique_ptr<JointDiagnosticsSource>(
        std::make_unique<FakeSource<core::JointDiagnosticsFrame>>(diagnostics_));
  }

  Result<void, std::string> motor_enable() override {
    // act runs before the state changes, so on_action still sees the old value of enabled. A
    // scripted failure returns here and leaves enabled as it was.
    if (auto e = act("motor_enable")) return fail(*e);
    if (obeys_enable) enabled = true;
    return {};
  }
  Result<void, std::string> motor_disable() override {
    if (auto e = act("motor_disable")) return fail(*e);
    if (obeys_disable) enabled = false;
    return {};
  }
  Result<void, std::string> emergency_stop() override {
    if (auto e = act("emergency_stop")) return fail(*e);
    if (obeys_emergency_stop) enabled = false;
    return {};
  }
  Result<void, std::string> clear_fault() override {
    if (auto e = act("clear_fault")) return fail(*e);
    return {};
  }

  Result<std::vector<std::uint8_t>, std::string> read_control_modes() override {
    if (auto e = failing("read:control_mode")) return fail(*e);
    return modes;
  }
  Result<std::vector<std::optional<float>>, std::string> read_effort_limits() override {
    if (auto e = failing("read:effort_limit")) return fail(*e);
    return limits;
  }
  Result<std::vector<std::optional<MitPair>>, std::string> read_mit_params() override {
    if (auto e = failing("read:mit_params")) return fail(*e);
    return gains;
  }
  Result<void, std::string> write_control_modes(std::span<const std::uint8_t> v) override {
    if (auto e = act("write:control_mode")) return fail(*e);
    modes.assign(v.begin(), v.end());
    return {};
  }
  Result<void, std::string> write_effort_limits(std::span<const float> v) override {
    if (auto e = act("write:effort_limit")) return fail(*e);
    limits.assign(v.begin(), v.end());
    return {};
  }
  Result<void, std::string> write_mit_params(std::span<const MitPair> v) override {
    // The size is checked before act, so a refused span is not logged and uses up no scripted
    // failure.
    if (v.size() != 20)
      return fail(fmt::format("mit_params expects 20 joints (flat-20), got {}", v.size()));
    if (auto e = act("write:mit_params")) return fail(*e);
    gains.assign(v.begin(), v.end());
    return {};
  }
  Result<std::unique_ptr<CommandStream>, std::string> open_joint_command() override {
    if (auto e = failing("open:joint_command")) return fail(*e);
    return std::unique_ptr<CommandStream>(std::make_unique<Stream>(*this));
  }

  struct Stream final : CommandStream {
    explicit Stream(FakeHand& h) : hand(h) {}
    Result<void, std::string> send(const JointCommands& joints) override {
      // A failed send stores nothing, so the joints keep following the command before it.
      if (auto e = hand.failing("send")) return fail(*e);
      hand.sent.push_back(joints);
      return {};
    }
    // A reference, so the hand must outlive the streams it opens.
    FakeHand& hand;
  };

  /// The next scripted failure of `op`, if any: "{op} failed #{n}".
  std::optional<std::string> failing(const std::string& op) {
    // The number in the message counts failures, not calls: with failures["send"] = 2 the first
    // two sends give "send failed #1" and "send failed #2", and the third succeeds.
    auto it = failures.find(op);
    if (it == failures.end() || it->second == 0) return std::nullopt;
    --it->second;
    return fmt::format("{} failed #{}", op, ++attempts_[op]);
  }

 private:
  std::optional<std::string> act(const std::string& op) {
    auto e = failing(op);
    // Failed attempts are logged as well, for example "motor_disable (failed)", and on_action gets
    // that same text.
    log.push_back(e ? op + " (failed)" : op);
    if (on_action) on_action(log.back());
    return e;
  }

  ManualClock& clock_;
  bool right_;
  RunClockPoint last_emit_{};
  std::map<std::string, int> attempts_;
  std::shared_ptr<FakeFeed<core::JointStateFrame>> states_ =
      std::make_shared<FakeFeed<core::JointStateFrame>>();
  std::shared_ptr<FakeFeed<core::JointDiagnosticsFrame>> diagnostics_ =
      std::make_shared<FakeFeed<core::JointDiagnosticsFrame>>();
};

}  // namespace ovix::doctor::opposition::testing
