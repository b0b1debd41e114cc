/*
 * Turns an optional JSON value into validated glove settings and builds the result reported when
 * recording frames failed. load_glove_config starts from the defaults, replaces them with the
 * decoded record if there is one, then validates whatever it holds. Errors travel as plain text,
 * and an empty optional from a check means the value is fine.
 */
#include "doctor/glove_config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/text/float.hpp"
#include "core/codec/json_value_impl.hpp"

namespace ovix::doctor {

std::optional<std::string> check_finite_ratio(std::string_view name, float value) {
  if (std::isfinite(value) && value >= 0.0f && value <= 1.0f) return std::nullopt;
  return fmt::format("{} must be a finite ratio in [0, 1], got {}", name, base::text::plain(value));
}

std::optional<std::string> check_finite_non_negative(std::string_view name, float value) {
  // isfinite is what refuses +inf here, since inf >= 0 holds; NaN fails both tests.
  if (std::isfinite(value) && value >= 0.0f) return std::nullopt;  // -0 >= 0 holds
  return fmt::format("{} must be a finite value >= 0, got {}", name, base::text::plain(value));
}

std::optional<std::string> validate_glove_config(const OvixGloveConfig& c) {
  // Row order decides which violation is reported first, and a float without a row goes unchecked.
  // The name is the path shown to the user.
  const struct {
    const char* name;
    float value;
    bool ratio;
  } checks[] = {
      {"emf.amp_low", c.emf.amp_low, false},
      {"emf.fail_ratio", c.emf.fail_ratio, true},
      {"tactile.high_threshold", c.tactile.high_threshold, false},
      {"tactile.low_threshold", c.tactile.low_threshold, false},
      {"tactile.outlier_threshold", c.tactile.outlier_threshold, false},
      {"tactile.persist_min_ratio", c.tactile.persist_min_ratio, true},
      {"tactile.stuck_eps_std", c.tactile.stuck_eps_std, false},
      {"tactile.bad_line_threshold", c.tactile.bad_line_threshold, true},
  };
  for (const auto& check : checks) {
    auto error = check.ratio ? check_finite_ratio(check.name, check.value)
                             : check_finite_non_negative(check.name, check.value);
    if (error) return error;
  }
  return std::nullopt;
}

Result<OvixGloveConfig, std::string> load_glove_config(
    const std::optional<base::json::Value>& value) {
  OvixGloveConfig config;
  if (value) {
    auto decoded = core::codec::from_json_value<OvixGloveConfig>(*value);
    if (!decoded) return fail("invalid doctor config JSON: " + decoded.error().message);
    config = *decoded;
  }
  // Also catches numbers the decoder lets through: amp_low 1e39 becomes infinity as a float and is
  // refused here.
  if (auto error = validate_glove_config(config)) return fail(std::move(*error));
  return config;
}

CheckResult collection_failure_result(std::string id, std::string label,
                                      const CollectionRequest& request, std::string error) {
  // Must be formatted before error is moved into the detail below.
  std::string summary = fmt::format("failed to collect {} frame(s): {}", request.frames, error);
  return CheckResult::make(std::move(id), std::move(label), CheckLayer::Device, CheckStatus::Fail,
                           std::move(summary))
      .with_detail(CollectionFailureDetail{request.topic, request.frames, request.timeout_ms,
                                           std::move(error)});
}

}  // namespace ovix::doctor

namespace ovix::core::codec {
// Explicit instantiations emit these codec functions here, where the implementation header is
// included.
template base::json::Value to_json_value(const doctor::CollectionFailureDetail&);
template base::json::JsonResult<doctor::OvixGloveConfig> from_json_value(base::json::Value);
}  // namespace ovix::core::codec
