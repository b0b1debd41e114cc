#pragma once

// Settings of the two glove checks, read from an optional JSON value with defaults for
// everything missing and every number validated, and the result that stands in for a glove
// check whose frames could not be recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/schema/fields.hpp"
#include "doctor/check_result.hpp"
#include "doctor/emf_disconnect.hpp"
#include "doctor/tactile_dead_pixel.hpp"

namespace ovix::doctor {

struct OvixGloveConfig {
  EmfConfig emf;
  TactileConfig tactile;
};
OVIX_FIELDS(OvixGloveConfig, emf, tactile);

/// The detail of a failed recording.
struct CollectionFailureDetail {
  std::string topic;  ///< "emf_raw_data" or "tactile"
  std::uint64_t requested_frames = 0;
  std::uint64_t timeout_ms = 0;
  std::string error;
};
OVIX_FIELDS(CollectionFailureDetail, topic, requested_frames, timeout_ms, error);

/// Defaults when `value` is absent; else the record it holds (objects or arrays of values per
/// section, missing keys at their defaults), validated. Errors: "invalid doctor config JSON:
/// ..." or the first violation of `validate_glove_config`.
Result<OvixGloveConfig, std::string> load_glove_config(
    const std::optional<base::json::Value>& value);

/// The first value out of its range, in declaration order; nothing when all are valid.
std::optional<std::string> validate_glove_config(const OvixGloveConfig& config);

/// "{name} must be a finite ratio in [0, 1], got {value}" unless 0 <= value <= 1.
std::optional<std::string> check_finite_ratio(std::string_view name, float value);
/// "{name} must be a finite value >= 0, got {value}" unless value is finite and not below 0
/// (-0 passes).
std::optional<std::string> check_finite_non_negative(std::string_view name, float value);

/// What a glove check asked to record.
struct CollectionRequest {
  std::string topic;
  std::uint64_t frames = 0;
  std::uint64_t timeout_ms = 0;
};

/// A `fail` result of layer `device` under the check's id and label: "failed to collect {n}
/// frame(s): {error}", with a `CollectionFailureDetail`.
CheckResult collection_failure_result(std::string id, std::string label,
                                      const CollectionRequest& request, std::string error);

}  // namespace ovix::doctor

namespace ovix::core {
namespace doctor_internal {
inline constexpr FieldNote kEmfConfigDefaults[] = {{"amp_low", "", "0.5"},
                                                   {"fail_ratio", "", "0.5"}};
inline constexpr FieldNote kTactileConfigDefaults[] = {
    {"high_threshold", "", "0.5"},     {"low_threshold", "", "0.001"},
    {"outlier_threshold", "", "0.25"}, {"persist_min_ratio", "", "0.8"},
    {"stuck_eps_std", "", "0.00001"},  {"bad_line_threshold", "", "0.5"}};
inline constexpr FieldNote kGloveConfigDefaults[] = {{"emf", "", "{}"}, {"tactile", "", "{}"}};
}  // namespace doctor_internal

template <>
struct TypeTraits<doctor::EmfConfig> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes = doctor_internal::kEmfConfigDefaults;
};
template <>
struct TypeTraits<doctor::TactileConfig> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes = doctor_internal::kTactileConfigDefaults;
};
template <>
struct TypeTraits<doctor::OvixGloveConfig> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes = doctor_internal::kGloveConfigDefaults;
};
}  // namespace ovix::core
