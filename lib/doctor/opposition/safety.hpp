#pragma once

// The thumb-opposition run's safety layer: the hardware state of one run, the proofs from the
// public feedback that the hand is Disabled, and the way back to a safe hand: stop the command
// stream, disable the motors (the emergency stop when that fails), prove the Disabled state,
// release the hand and write back the parameters the run changed, reading them back. Every
// operation runs on the run's one blocking thread; the shutdown is never cancelled and never
// stops half-way: what fails is collected as text.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "doctor/opposition/feedback.hpp"
#include "doctor/opposition/hand_port.hpp"
#include "doctor/opposition/restore.hpp"

namespace ovix::doctor::opposition {

/// The parameters as they were before the run changed them; a list or joint entry that was not
/// read is none.
struct SavedParameters {
  std::optional<std::vector<std::optional<std::uint8_t>>> control_mode;
  std::optional<std::vector<std::optional<float>>> effort_limit;
  std::optional<std::vector<std::optional<MitPair>>> mit_params;
};

/// Written for a joint without a saved value.
inline constexpr float kFillEffortLimit = 1.0f;
inline constexpr MitPair kFillMitGains{3.0f, 0.05f};
inline constexpr std::uint8_t kFillControlMode = 1;

enum class UnrestoredReason : std::uint8_t {
  NoSnapshot = 0,
  SafeStateUnconfirmed = 1,
  WriteFailed = 2,
  ReadbackMismatch = 3,
};
/// "no snapshot", "safe state unconfirmed", "write failed", "readback mismatch".
const char* unrestored_reason_text(UnrestoredReason reason);

/// A parameter, or some joints of it, whose saved value was not verifiably brought back.
struct UnrestoredChange {
  using Expected =
      std::variant<std::vector<std::optional<std::uint8_t>>, std::vector<std::optional<float>>,
                   std::vector<std::optional<MitPair>>>;
  std::string param;  ///< "control_mode", "effort_limit", "mit_params"
  std::vector<unsigned> targets;
  UnrestoredReason reason = UnrestoredReason::NoSnapshot;
  Expected expected;  ///< the saved values at `targets`
};
/// The expected values as JSON: numbers, {"kp", "kd"} objects, null where nothing was saved.
base::json::Value expected_json(const UnrestoredChange& change);

struct ShutdownOutcome {
  std::vector<std::string> problems;
  unsigned unload_frames_sent = 0;
  bool stream_stopped = false;
  bool disabled = false;
  bool feedback_verified = false;
  bool released = false;
  std::vector<UnrestoredChange> unrestored;
};
/// Disabled, released and verified, with no problem.
bool proven_safe(const ShutdownOutcome& outcome);

/// The hardware state of one run. Its end runs a last unverified shutdown and reports what it
/// left to `warn` (see `end_opposition_hardware`).
struct OppositionHardware {
  OppositionHardware(HandPort& hand, RunClock& clock);
  ~OppositionHardware();
  OppositionHardware(const OppositionHardware&) = delete;
  OppositionHardware& operator=(const OppositionHardware&) = delete;

  HandPort* port;
  RunClock* clock;
  std::unique_ptr<CommandStream> publisher;
  JointArray kp{}, kd{};  ///< the gains last written
  std::array<float, kJoints> last_positions{};
  bool motors_enabled = false;
  bool enable_unconfirmed = false;
  bool released = false;
  bool parameters_changed = false;
  std::optional<SavedParameters> saved;
  /// The parameters earlier shutdowns of this run could not put back.
  std::vector<UnrestoredChange> left_changed;
  /// Where the end's warning goes (standard error in the command); none: not shown.
  std::function<void(const std::string&)> warn;
  bool ended = false;
};

/// Proves a fresh, same-sequence, 20/20 Disabled frame pair within 1 s; `context` ("before
/// configuration") goes into every message.
Result<void, std::string> wait_fresh_disabled_frame(JointStatesCollector& states,
                                                    JointDiagnosticsCollector& diagnostics,
                                                    const std::atomic<bool>& cancel,
                                                    const std::string& context);

/// True when 3 more complete non-Enabled diagnostics frames arrived within 1 s; otherwise a
/// problem is appended.
bool verify_disabled_feedback(JointStatesCollector& states, JointDiagnosticsCollector& diagnostics,
                              ShutdownOutcome& outcome);

/// Stops the command stream (up to 5 unload frames) and disables the motors, falling back to
/// the emergency stop.
ShutdownOutcome disable_hand(OppositionHardware& hw);
void emergency_stop_fallback(OppositionHardware& hw, ShutdownOutcome& outcome,
                             const std::string& reason);
void release_hand(OppositionHardware& hw, ShutdownOutcome& outcome);
/// Writes the saved parameters back when the outcome proves the hand safe, reading each back.
std::vector<UnrestoredChange> restore_parameters(OppositionHardware& hw,
                                                 const ShutdownOutcome& outcome);

/// Disables the hand, proves it Disabled from feedback, releases it and writes the saved
/// parameters back. Runs to its end whatever stop the process was given: a put-back
/// (`client::PutBackScope`), whose every request ends by its own time-out.
ShutdownOutcome safe_shutdown(OppositionHardware& hw, JointStatesCollector& states,
                              JointDiagnosticsCollector& diagnostics);
/// For a run without usable feedback; a put-back as `safe_shutdown`.
ShutdownOutcome safe_shutdown_unverified(OppositionHardware& hw);

/// The end of a run's hardware state: a last `safe_shutdown_unverified`, then the warning it
/// leaves (none when the hand is safe and everything was put back). Runs once.
std::optional<std::string> end_opposition_hardware(OppositionHardware& hw);

/// `message`, then "; unsafe shutdown: " and the problems when there are any.
std::string append_unsafe_shutdown(const std::string& message, const ShutdownOutcome& outcome);

}  // namespace ovix::doctor::opposition
