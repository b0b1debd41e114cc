/*
 * Wraps the simulated hand plant in the device's resource protocol. Writes, commands and realtime
 * sampling first bring the plant up to the present with advance(), then act on it or read it, so
 * motion follows the steady clock and not the number of calls. Faults are chosen on the way by
 * counting writes and actions per path, or by the time since the first joint command, and the
 * command log notes what was asked and answered.
 */
#include "plant_hand.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "values.hpp"

namespace ovix::sim {
namespace {

constexpr std::uint32_t kEnabledWord = 0x0002;
constexpr std::uint32_t kDisabledWord = 0x0001;
constexpr std::uint16_t kBusy = 12;

test::HandPlantSettings plant_settings(const SimOptions& o) {
  test::HandPlantSettings s;
  for (unsigned finger : o.hand_faults.no_reach) s.extra_gap_m[finger] = 0.015;
  return s;
}

// Joints come in groups of four, while node ids step by five per group, so each fifth id is left
// out: joints 0 to 3 give 1 to 4, joint 4 gives 6 and joint 19 gives 24.
std::uint8_t nid_of(std::size_t joint) {
  return static_cast<std::uint8_t>(joint / 4 * 5 + joint % 4 + 1);
}

}  // namespace

// The options are kept by reference and read again on later calls, so they must outlive this
// object.
PlantHand::PlantHand(const SimOptions& options)
    : options_(options), plant_(side_code(options) == 1 ? 0 : 1, plant_settings(options)) {
  // The device's stored gains and limits (device_layer.cpp) until the host writes others.
  plant_.set_gains(test::all_joints(2.5), test::all_joints(0.05));
  plant_.set_effort_limits(test::all_joints(1.5));
  if (options_.hand_faults.enabled_at_start) plant_.set_enabled(true);
  next_seq_ = options_.hand_faults.seq_start.value_or(0);
  // Opened for appending, so earlier runs' lines stay in the file. If the open fails, log_ is null
  // and log() does nothing.
  if (!options_.command_log.empty()) log_ = std::fopen(options_.command_log.c_str(), "a");
}

PlantHand::~PlantHand() {
  if (log_ != nullptr) std::fclose(log_);
}

void PlantHand::log(const std::string& json) {
  if (log_ == nullptr) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  // The caller passes the object's members without braces: "get":"mit_params" becomes
  // {"t_ms":12,"get":"mit_params"}. The flush after it lets a reader follow the log while the
  // simulator runs.
  std::fprintf(log_, "{\"t_ms\":%lld,%s}\n", static_cast<long long>(ms), json.c_str());
  std::fflush(log_);
}

void PlantHand::record(const std::string& json_object) {
  // The outer braces come off because log() puts its own around the time stamp; text that is not
  // wrapped in braces is dropped.
  if (json_object.size() < 2 || json_object.front() != '{' || json_object.back() != '}') return;
  log(json_object.substr(1, json_object.size() - 2));
}

// The result counts from 1 and includes the present call, so fault options can name the first,
// second or later write of a path.
unsigned PlantHand::count(std::vector<std::pair<std::string, unsigned>>& counts,
                          const std::string& path) {
  for (auto& [p, n] : counts) {
    if (p == path) return ++n;
  }
  counts.emplace_back(path, 1);
  return 1;
}

// Without a delay the fault holds at once, even before a command. With one, it holds only once a
// first joint command has been decoded and that many milliseconds have passed since.
bool PlantHand::after_command(const std::optional<unsigned>& ms) const {
  if (!ms) return true;
  return first_command_ && Clock::now() - *first_command_ >= std::chrono::milliseconds(*ms);
}

// Time is run in pieces so that a pending enable takes effect at its due moment and not at the
// next call. With the plant at 100 ms, an enable due at 130 and now at 150, it runs 30 ms in its
// old state and 20 ms enabled.
void PlantHand::advance() {
  const auto now = Clock::now();
  if (enable_at_ && now >= *enable_at_) {
    const Clock::time_point at = std::max(*enable_at_, advanced_);
    enable_at_.reset();
    plant_.advance(std::chrono::duration<double>(at - advanced_).count());
    advanced_ = at;
    set_enabled(true);
  }
  if (reenable_at_ && now >= *reenable_at_) {
    // When both enables are due and this one was due earlier, the plant has already run past its
    // moment; the max keeps the step from being negative.
    const Clock::time_point at = std::max(*reenable_at_, advanced_);
    reenable_at_.reset();
    plant_.advance(std::chrono::duration<double>(at - advanced_).count());
    advanced_ = at;
    set_enabled(true);
    log(R"("event":"enabled by another program","enabled":true)");
  }
  plant_.advance(std::chrono::duration<double>(now - advanced_).count());
  advanced_ = now;
}

void PlantHand::set_enabled(bool enabled) { plant_.set_enabled(enabled); }

std::optional<std::uint16_t> PlantHand::set(const std::string& path,
                                            std::span<const std::uint8_t> body) {
  advance();
  const HandFaults& f = options_.hand_faults;
  if (path == "motor_enable" || path == "motor_disable" || path == "emergency_stop" ||
      path == "clear_fault") {
    const unsigned nth = count(actions_, path);
    std::uint16_t status = 0;
    // Refused attempts count too: with disable_fails at 2, the first two calls answer busy and
    // change nothing, and the third works.
    if (path == "motor_disable" && nth <= f.disable_fails) status = kBusy;
    if (path == "emergency_stop" && nth <= f.estop_fails) status = kBusy;
    if (status == 0) {
      if (path == "motor_enable" && f.enable_delay_ms == 0) set_enabled(true);
      if (path == "motor_enable" && f.enable_delay_ms != 0) {
        enable_at_ = Clock::now() + std::chrono::milliseconds(f.enable_delay_ms);
      }
      // A pending delayed enable has to be cancelled as well, or a later advance() would switch
      // the motors on again after the stop.
      if (path == "motor_disable" || path == "emergency_stop") enable_at_.reset();
      if (path == "motor_disable" || path == "emergency_stop") set_enabled(false);
      if (path == "clear_fault") cleared_at_ = Clock::now();
      // Only a successful action sets this off, and only once per run, as the flag is never armed
      // again. A later disable does not cancel it.
      if (f.reenable && reenable_armed_ && f.reenable->first == path) {
        reenable_armed_ = false;
        reenable_at_ = Clock::now() + std::chrono::milliseconds(f.reenable->second);
      }
    }
    // The enabled value is the plant's state now, so a motor_enable that is still waiting out its
    // delay does not yet show as enabled by that action.
    log(fmt::format(R"("action":"{}","status":{},"enabled":{})", path, status, plant_.enabled()));
    return status;
  }
  if (path != "control_mode" && path != "effort_limit" && path != "mit_params") return std::nullopt;
  // The number covers accepted and failed writes of this path alike, so a fault on write 2 hits
  // the second attempt even if the first was refused.
  const unsigned nth = count(sets_, path);
  for (const auto& [p, n] : f.write_fails) {
    if (p == path && n == nth) {
      log(fmt::format(R"("set":"{}","status":{},"stored":false)", path, kBusy));
      return kBusy;
    }
  }
  // Status 0 tells the host the write went through, but returning a value keeps it from being
  // stored, and the plant is left alone too. A read back then shows the former value.
  for (const auto& [p, n] : f.readback_mismatch) {
    if (p == path && n == nth) {
      log(fmt::format(R"("set":"{}","status":0,"stored":false)", path));
      return std::uint16_t{0};
    }
  }
  // The plant takes new gains only from a body that decodes to exactly 20 joints, in the plant's
  // joint order.
  if (path == "mit_params") {
    mit_written_ = true;
    if (auto gains = core::compact_decode<core::MitParams>(body);
        gains && gains->joints.size() == 20) {
      test::PlantJoints kp{}, kd{};
      for (std::size_t j = 0; j < 20; ++j) {
        kp[j] = gains->joints[j].kp;
        kd[j] = gains->joints[j].kd;
      }
      plant_.set_gains(kp, kd);
    }
  } else if (path == "effort_limit") {
    if (auto limits = core::compact_decode<core::EffortLimitVec>(body);
        limits && limits->joints.size() == 20) {
      test::PlantJoints l{};
      for (std::size_t j = 0; j < 20; ++j) l[j] = limits->joints[j];
      plant_.set_effort_limits(l);
    }
  }
  // Returning none hands the write back to the caller to store as usual; the plant has already
  // taken what it needs.
  log(fmt::format(R"("set":"{}","status":0,"stored":true)", path));
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> PlantHand::get(const std::string& path,
                                                        const std::vector<std::uint8_t>& stored) {
  if (path != "control_mode" && path != "effort_limit" && path != "mit_params") return std::nullopt;
  log(fmt::format(R"("get":"{}")", path));
  // Only mit_params can be answered differently, with its stored value cut to 19 entries, and only
  // until a write of it gets past the write faults.
  if (path != "mit_params" || !options_.hand_faults.mit_params_19 || mit_written_)
    return std::nullopt;
  auto gains = core::compact_decode<core::MitParams>(stored);
  if (!gains) return std::nullopt;
  gains->joints.resize(19);
  return core::compact_to_bytes(*gains);
}

void PlantHand::joint_command(std::span<const std::uint8_t> message) {
  auto frame = core::compact_decode<core::JointCommandFrame>(message);
  if (!frame) return;
  // The time up to now must run under the previous command before the new one replaces it.
  // Messages that do not decode have already been left out, so they neither count nor start the
  // fault delays.
  advance();
  test::PlantCommandFrame c{};
  for (std::size_t j = 0; j < 20; ++j) {
    c[j] = {frame->joints[j].position, frame->joints[j].velocity, frame->joints[j].effort};
  }
  plant_.command(c);
  if (!first_command_) first_command_ = Clock::now();
  ++commands_;
  // Logs the first command and then each 200th (200, 400 and so on), so a fast stream does not
  // flood the log.
  if (commands_ == 1 || commands_ % 200 == 0) log(fmt::format(R"("joint_command":{})", commands_));
}

std::vector<std::uint8_t> PlantHand::frame(std::uint32_t seq, std::uint64_t timestamp_us) {
  const HandFaults& f = options_.hand_faults;
  core::RealtimeStreamFrame out;
  out.header.seq = seq;
  out.header.timestamp_us = timestamp_us;
  out.header.frame_id = f.frame_id.value_or(side_code(options_) == 1 ? "l_wrist" : "r_wrist");
  const test::PlantJoints currents = plant_.currents();
  const bool cleared_since_start = cleared_at_.has_value();
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    // The joint is left out altogether, so the frame has 19 entries and num_joints says 19.
    if (active(f.missing_joint) && f.missing_joint->joint == j) continue;
    core::RealtimeStreamEntry e;
    e.nid = nid_of(j);
    e.status_word = plant_.enabled() ? kEnabledWord : kDisabledWord;
    e.pos_rad_jnt_fb = static_cast<float>(plant_.positions()[j]);
    e.vel_rad_s_jnt_fb = static_cast<float>(plant_.velocities()[j]);
    e.effort = static_cast<float>(plant_.efforts()[j]);
    e.current = static_cast<float>(currents[j]);
    e.vbus_v_fb = 24.0f;
    e.mcu_temp_c_fb = 35.0f;
    // Codes held from the start (--joint-fault) clear with clear_fault; codes raised in control
    // stay.
    if (!cleared_since_start) {
      for (const JointFault& fault : options_.joint_faults) {
        if (fault.nid == e.nid) e.error_code_current = fault.code;
      }
    }
    // These run after the start codes, so they replace one on the same joint, and a later entry
    // replaces an earlier one. A code with a delay outlives clear_fault; one without it goes away
    // like the start codes.
    for (const HandFaults::Code& code : f.error_codes) {
      if (code.joint != j || !after_command(code.after_command_ms)) continue;
      if (!code.after_command_ms && cleared_since_start) continue;
      e.error_code_current = code.code;
    }
    if (active(f.nan_position) && f.nan_position->joint == j) {
      e.pos_rad_jnt_fb = std::numeric_limits<float>::quiet_NaN();
    }
    out.joints.push_back(e);
  }
  // Gives the last joint the first one's id, 1 in place of 24. It needs a full frame, so it has no
  // effect while a joint is missing.
  if (active(f.duplicate_nid) && out.joints.size() == kHandJoints)
    out.joints.back().nid = out.joints.front().nid;
  out.num_joints = static_cast<std::uint8_t>(out.joints.size());
  return core::compact_to_bytes(out);
}

std::vector<std::vector<std::uint8_t>> PlantHand::realtime_messages(std::uint64_t timestamp_us) {
  advance();
  const HandFaults& f = options_.hand_faults;
  // The option is tested by itself first because after_command() answers true for an absent delay,
  // which would stop the feedback of a hand without this fault.
  if (f.feedback_stop_ms && after_command(f.feedback_stop_ms)) return {};
  std::vector<std::vector<std::uint8_t>> out;
  if (f.reorder_seq) {  // two frames a time, the later one first
    // The lower number is drawn first but sent second: with next_seq_ at 10, frame 11 goes out
    // ahead of frame 10. Both show the same plant state and time stamp.
    auto first = frame(next_seq_++, timestamp_us);
    out.push_back(frame(next_seq_++, timestamp_us));
    out.push_back(std::move(first));
    return out;
  }
  auto message = frame(next_seq_++, timestamp_us);
  // The previous message goes out again, byte for byte, ahead of the new one. Starting at 5,
  // successive calls send 5, then 5 and 6, then 6 and 7.
  if (f.duplicate_seq && !last_message_.empty()) out.push_back(last_message_);
  if (f.duplicate_seq) last_message_ = message;
  out.push_back(std::move(message));
  return out;
}

}  // namespace ovix::sim
