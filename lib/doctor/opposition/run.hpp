#pragma once

// The thumb-opposition run on a second-generation hand: check the hand can be used, subscribe
// to its feedback, take over a hand that is still Enabled, save and change the motion
// parameters, enable, drive the controller finger by finger every 5 ms within the run's limit (120
// s), and whatever happens bring the hand back to a safe state through the safety layer, which also
// writes the saved parameters back. Everything runs on the calling thread; `cancel` is only read.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "doctor/opposition/hand_port.hpp"
#include "doctor/opposition/qc.hpp"
#include "doctor/opposition/safety.hpp"

namespace ovix::doctor::opposition {

enum class RunReason : std::uint8_t {
  TimedOut = 0,
  StageOneTimeout = 1,
  CouldNotComplete = 2,
  CouldNotCompleteLate = 3,
  SafeStateUnconfirmed = 4,
};

struct StageCell {
  std::string word;  ///< "COMPLETE" or "NOT_RUN"
  double force_n = 0;
};

struct OppositionFingerRow {
  std::string finger;  ///< "index" ... "pinky"
  std::string word;    ///< "PASS", "FAIL", "NOT_RUN"
  std::array<StageCell, 3> stages;
};

struct OppositionOutcome {
  OppositionQcReport qc;
  std::optional<std::vector<UnrestoredChange>> unrestored;
  std::optional<RunReason> reason;
  std::array<bool, 4> stalled{};  ///< index, middle, ring, pinky
  unsigned stall_seconds = 10;
  std::array<OppositionFingerRow, 4> rows;
  bool safe_state = false;
  std::string message;  ///< the run's message, empty when it completed
};

/// "index", "middle", "ring", "pinky"; "unknown" otherwise.
const char* finger_row_name(std::size_t index);

/// Every finger and stage "NOT_RUN", the QC report of empty evidence with `message`.
OppositionOutcome not_run_outcome(std::uint8_t side, RunReason reason, const std::string& message,
                                  bool safe_state, std::vector<UnrestoredChange> unrestored);

/// How long a run may take from its start until it stops driving the hand.
inline constexpr std::chrono::milliseconds kOppositionRunLimit{120'000};

struct RunOptions {
  /// Where the hardware state's last warning goes.
  std::function<void(const std::string&)> warn;
  /// The run's time limit; once it has passed the run ends timed out (the shutdown still runs).
  std::chrono::milliseconds run_limit = kOppositionRunLimit;
};

/// The run. The only error: "cannot determine handedness from Zede 2 serial number {}".
Result<OppositionOutcome, std::string> run_thumb_opposition(HandPort& hand,
                                                            const std::atomic<bool>& cancel,
                                                            RunClock& clock,
                                                            const RunOptions& options = {});

}  // namespace ovix::doctor::opposition
