#pragma once

// The second-generation hand with --hand-plant: its joints are the test support's hand plant,
// which the device's motor actions switch on and off, whose MIT gains and effort limits follow
// the writes of "mit_params" and "effort_limit", and which follows the "joint_command" stream.
// Its realtime frames carry the plant's positions, velocities, torques and currents, the wrist
// frame id of the hand's side, one device-wide sequence and a status word per joint (0x0002
// Enabled, 0x0001 Disabled). The --hand-fault knobs bend each of these, and --command-log
// records what the host asked and what the hand did, one JSON line each.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"
#include "support/hand_plant/hand_plant.hpp"

namespace ovix::sim {

class PlantHand {
 public:
  explicit PlantHand(const SimOptions& options);
  ~PlantHand();
  PlantHand(const PlantHand&) = delete;
  PlantHand& operator=(const PlantHand&) = delete;

  /// A SET of the top-level resource `path`: the status to answer without storing the value
  /// (an action, a refused or a swallowed write), or none to store it as usual.
  std::optional<std::uint16_t> set(const std::string& path, std::span<const std::uint8_t> body);
  /// A GET of `path` whose stored value is `stored`: another value to answer, or none.
  std::optional<std::vector<std::uint8_t>> get(const std::string& path,
                                               const std::vector<std::uint8_t>& stored);
  /// A message published on "joint_command" (a `JointCommandFrame`).
  void joint_command(std::span<const std::uint8_t> message);
  /// The realtime messages to send now (none, one, or two with the sequence faults).
  std::vector<std::vector<std::uint8_t>> realtime_messages(std::uint64_t timestamp_us);
  /// Adds another of the device's trace lines (a JSON object) to the command log.
  void record(const std::string& json_object);
  /// How late SET replies come.
  std::chrono::milliseconds reply_delay() const {
    return std::chrono::milliseconds(options_.hand_faults.action_delay_ms);
  }

 private:
  using Clock = std::chrono::steady_clock;
  void advance();
  void set_enabled(bool enabled);
  bool after_command(const std::optional<unsigned>& ms) const;
  bool active(const std::optional<HandFaults::Timed>& fault) const {
    return fault && after_command(fault->after_command_ms);
  }
  std::vector<std::uint8_t> frame(std::uint32_t seq, std::uint64_t timestamp_us);
  void log(const std::string& json);
  unsigned count(std::vector<std::pair<std::string, unsigned>>& counts, const std::string& path);

  const SimOptions& options_;
  test::HandPlant plant_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point advanced_ = started_;
  std::optional<Clock::time_point> first_command_;
  std::optional<Clock::time_point> reenable_at_;
  std::optional<Clock::time_point> enable_at_;  ///< enable-delay: when motor_enable takes effect
  bool reenable_armed_ = true;
  std::uint64_t commands_ = 0;
  std::uint32_t next_seq_ = 0;
  std::vector<std::uint8_t> last_message_;
  std::vector<std::pair<std::string, unsigned>> sets_, actions_;
  bool mit_written_ = false;  ///< mit-params-19 answers 19 entries until then
  /// Codes cleared by clear_fault: those raised before it.
  std::optional<Clock::time_point> cleared_at_;
  std::FILE* log_ = nullptr;
};

}  // namespace ovix::sim
