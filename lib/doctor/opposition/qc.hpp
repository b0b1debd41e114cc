#pragma once

// The thumb-opposition test's quality contract: the evidence it gathers while the thumb presses
// each finger (index 1 to pinky 4) at 2, 4 and 6 N and releases, the twelve criteria each
// finger is judged by, and the report (schema "ovix-hand2-opposition-qc/v2"). Nothing here
// fails: bad observations become evidence state, and so issues or failed criteria.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doctor/opposition/kernels.hpp"

namespace ovix::doctor::opposition {

inline constexpr const char* kQcSchema = "ovix-hand2-opposition-qc/v2";
inline constexpr const char* kControllerSchema = "ovix-hand2-opposition/v1";
inline constexpr const char* kThresholdProfile = "ovix-hand2-opposition/default/v1";
inline constexpr std::size_t kTrialFingers = 4;
inline constexpr std::size_t kStages = 3;
inline constexpr std::array<double, kStages> kStageForces{2.0, 4.0, 6.0};

using JointValues = std::array<double, kJoints>;

/// The joint states and diagnostics paired for one observation.
struct JointFeedbackFrame {
  JointValues positions{};
  JointValues currents{};
  std::uint64_t timestamp = 0;  ///< milliseconds since the test started
  std::array<std::uint16_t, kJoints> error_codes{};
  std::array<bool, kJoints> online{};
};

inline constexpr std::uint8_t kApproachSettled = 1;
inline constexpr std::uint8_t kPressing = 2;
inline constexpr std::uint8_t kPhaseOpposing = 4;
inline constexpr std::uint8_t kPhaseParking = 5;

struct OppositionSample {
  std::optional<double> force_n;
  std::optional<JointValues> reference;  ///< the trial's joint-space pressing direction
  JointFeedbackFrame frame;
  std::uint64_t finger = 0;  ///< 1 (index) to 4 (pinky)
  double approach_error_m = 0;
  double normal_dot = 0;
  double axis_alignment = 0;
  bool command_lead_saturated = false;
  std::uint8_t approach_event = 0;
  std::uint8_t phase = 0;
};

struct CommandRecord {
  std::uint64_t finger = 0;
  double force_n = 0;
  bool sent = false;
};

struct StageAccumulator {
  std::vector<std::pair<std::uint64_t, JointValues>> samples;
  std::uint64_t count = 0;
  double thumb_current_sum = 0;
  double finger_current_sum = 0;
  double inactive_current_sum = 0;
  bool all_online = false;
  bool blocking_error = false;
  bool invalid = false;
};

struct FingerEvidence {
  std::optional<double> first_approach_error_m, first_normal_dot, first_axis_alignment;
  std::optional<JointValues> reference;
  std::array<StageAccumulator, kStages> stages;
  StageAccumulator release;
  bool active = false;
  bool approach_settled = false;
  bool geometry_captured = false;
  bool command_lead_saturated = false;
};

struct EvidenceSource {
  std::string device_type;
  std::vector<std::string> topics;
};

struct QcThresholds {
  std::string name = kThresholdProfile;
  double approach_error_max_m = 0.012;
  double normal_dot_max = -0.05;
  double axis_alignment_min = 0.2;
  double step_increase_min = 0.05;
  double inactive_current_ratio_max = 1.2;
  double plateau_range_max_rad = 0.03;
  double release_current_ratio_max = 0.8;
  std::uint64_t plateau_settle_delay = 300;  ///< ms
  std::uint64_t plateau_window = 300;        ///< ms
};
QcThresholds default_qc_thresholds();

/// Why the test failed, as its caller words it.
struct QcFailure {
  std::string code;
  std::string message;
};

struct OppositionEvidence {
  explicit OppositionEvidence(std::uint8_t hand_side) : side(hand_side) {}

  std::array<FingerEvidence, kTrialFingers> fingers;
  std::array<std::array<bool, kStages>, kTrialFingers> commands_sent{};
  bool unexpected_command = false;
  bool invalid_public_observation = false;
  std::uint8_t side = 0;
  // Filled by the caller before judging.
  EvidenceSource source;
  QcThresholds thresholds;
  std::string outcome_text;
  std::optional<QcFailure> failure;
  bool completed = false;
  bool safe_state_confirmed = false;
};

/// The stage (0 to 2) of a force within 0.01 N of 2, 4 or 6 N.
std::optional<std::size_t> stage_index_for_force(std::optional<double> force_n);

/// Room for `per_stage` samples in each finger's stage and release lists, made before the
/// samples come so that recording them allocates nothing until a list outgrows it.
void reserve_samples(OppositionEvidence& evidence, std::size_t per_stage);

void record_sample(OppositionEvidence& evidence, const OppositionSample& sample);
void record_command(OppositionEvidence& evidence, const CommandRecord& command);
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> sample_time_span(
    const OppositionEvidence& evidence);

enum class StageStatus : std::uint8_t { Valid = 0, Invalid = 1, Empty = 2 };
enum class FingerVerdict : std::uint8_t { Pass = 0, Fail = 1, Incomplete = 2 };

struct StageSummary {
  std::optional<double> thumb_mean, finger_mean, inactive_mean, plateau_range;
  std::uint64_t count = 0;
  StageStatus status = StageStatus::Empty;
  std::uint8_t force_n = 0;
};

struct FingerQc {
  std::array<StageSummary, kStages> stages;
  std::vector<std::string> failed_criteria;  ///< in criterion order
  std::uint64_t finger = 0;
  std::uint64_t release_count = 0;
  FingerVerdict verdict = FingerVerdict::Incomplete;
};

/// The twelve criteria's names, in their order.
extern const std::array<const char*, 12> kQcCriteria;

std::array<FingerQc, kTrialFingers> evaluate_fingers(const OppositionEvidence& evidence,
                                                     bool completed,
                                                     const QcThresholds& thresholds);

enum class QcStatus : std::uint8_t { Pass = 0, Fail = 1, Incomplete = 2 };
enum class QcReason : std::uint8_t {
  CriteriaFailed = 0,
  EvidenceIncomplete = 1,
  SafeStateUnconfirmed = 2
};

struct OppositionQcReport {
  std::optional<std::uint64_t> first_sample_at, last_sample_at;
  std::array<FingerQc, kTrialFingers> fingers;
  std::string thresholds_profile;
  EvidenceSource source;
  std::vector<std::string> issues;
  bool has_issues = false;
  std::string outcome_text;
  std::optional<QcFailure> failure;
  std::string qc_schema = kQcSchema;
  std::string controller_schema = kControllerSchema;
  std::string model_id;
  std::uint8_t side = 0;
  QcStatus status = QcStatus::Incomplete;
  std::optional<QcReason> reason;
};

/// Judges the evidence (which it consumes).
OppositionQcReport build_qc_report(OppositionEvidence&& evidence);

}  // namespace ovix::doctor::opposition
