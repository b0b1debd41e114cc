#include "doctor/check_result.hpp"

#include <utility>

namespace ovix::doctor {

std::string_view to_string(CheckStatus status) noexcept { return core::enum_name(status); }

std::string_view to_string(CheckLayer layer) noexcept { return core::enum_name(layer); }

int severity_rank(CheckStatus status) noexcept {
  switch (status) {
    case CheckStatus::Pass:
      return 0;
    case CheckStatus::Skip:
      return 1;
    case CheckStatus::Warn:
      return 2;
    case CheckStatus::Fail:
      return 3;
  }
  return 3;  // not a declared status: ranks as a failure, never hides one
}

CheckStatus worst(CheckStatus a, CheckStatus b) noexcept {
  return severity_rank(b) > severity_rank(a) ? b : a;
}

CheckStatus worst_status(const std::vector<CheckResult>& results) noexcept {
  CheckStatus status = CheckStatus::Pass;
  for (const auto& r : results) status = worst(status, r.status);
  return status;
}

CheckResult CheckResult::make(std::string id, std::string label, CheckLayer layer,
                              CheckStatus status, std::string summary) {
  CheckResult r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.summary = std::move(summary);
  r.status = status;
  r.layer = layer;
  return r;
}

CheckResult CheckResult::item(std::string label, CheckLayer layer, CheckStatus status,
                              std::string summary) {
  return make({}, std::move(label), layer, status, std::move(summary));
}

CheckResult CheckResult::passed(std::string label, CheckLayer layer) {
  return item(std::move(label), layer, CheckStatus::Pass, {});
}

CheckResult CheckResult::group(std::string id, std::string label, CheckLayer layer,
                               std::vector<CheckResult> children) {
  CheckResult r = make(std::move(id), std::move(label), layer, worst_status(children), {});
  r.children = std::move(children);
  return r;
}

CheckResult CheckResult::with_summary(std::string text) && {
  summary = std::move(text);
  return std::move(*this);
}

CheckResult CheckResult::with_fix(std::string text) && {
  fix = std::move(text);
  return std::move(*this);
}

}  // namespace ovix::doctor
