#pragma once

// The outcome of one health check or of one item inside a check: a titled verdict with a
// one-line summary, an optional fix suggestion, an optional detail record in JSON form and,
// for checks made of several items, the item results. Checks build these; they never print.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/codec/json_value.hpp"
#include "core/schema/fields.hpp"

namespace ovix::doctor {

/// A check's verdict. The enumerator names are the JSON texts ("pass", "warn", "fail",
/// "skip"); the numeric values are the wire values, not the severity order (see `worst`).
enum class CheckStatus : std::uint8_t { Pass = 0, Warn = 1, Fail = 2, Skip = 3 };
OVIX_ENUM_NAMED(CheckStatus, (Pass, "pass"), (Warn, "warn"), (Fail, "fail"), (Skip, "skip"));

/// What a check is about: the host environment, reaching devices at all, or a device's own
/// health. The enumerator names are the texts the reports and usage events carry.
enum class CheckLayer : std::uint8_t { Env = 0, Access = 1, Device = 2 };
OVIX_ENUM_NAMED(CheckLayer, (Env, "env"), (Access, "access"), (Device, "device"));

/// "pass", "warn", "fail" or "skip".
std::string_view to_string(CheckStatus status) noexcept;
/// "env", "access" or "device".
std::string_view to_string(CheckLayer layer) noexcept;

/// Severity rank: pass 0 < skip 1 < warn 2 < fail 3 (a skipped item is worse than a passed
/// one but better than a warning).
int severity_rank(CheckStatus status) noexcept;

/// The worse of two statuses by severity; `a` on a tie.
CheckStatus worst(CheckStatus a, CheckStatus b) noexcept;

struct CheckResult;

/// The worst status of `results` (folded from `pass`, so an empty list gives `pass`).
CheckStatus worst_status(const std::vector<CheckResult>& results) noexcept;

/// One check's or one item's result. Owned values; freely movable.
///
/// Invariant: a result built by `group` has the worst status of its children when built;
/// afterwards a check changes only its summary, fix and detail (the builders below).
struct CheckResult {
  /// Stable snake-case id ("device_discovery"); empty for an item inside a check.
  std::string id;
  /// Human-readable title ("Device discovery", "Bad rows").
  std::string label;
  /// One-line outcome; may be empty.
  std::string summary;
  CheckStatus status = CheckStatus::Pass;
  CheckLayer layer = CheckLayer::Device;
  /// What the user should do; absent unless a check sets one.
  std::optional<std::string> fix;
  /// Item results in the order the check produced them; empty for a single verdict.
  std::vector<CheckResult> children;
  /// The check's detail record as JSON (its keys are the record's field names); absent
  /// unless a check sets one.
  std::optional<base::json::Value> detail;

  /// A single-verdict result with no children.
  static CheckResult make(std::string id, std::string label, CheckLayer layer, CheckStatus status,
                          std::string summary);
  /// An item: empty id, no children.
  static CheckResult item(std::string label, CheckLayer layer, CheckStatus status,
                          std::string summary);
  /// An item with status `pass` and an empty summary.
  static CheckResult passed(std::string label, CheckLayer layer);
  /// A result of `children` (moved in) with their worst status (`pass` for none) and an
  /// empty summary.
  static CheckResult group(std::string id, std::string label, CheckLayer layer,
                           std::vector<CheckResult> children);

  /// Replaces the summary.
  CheckResult with_summary(std::string text) &&;
  /// Sets the fix, replacing an earlier one.
  CheckResult with_fix(std::string text) &&;
  /// Stores `record`'s JSON form as the detail, replacing an earlier one. `record` is a field
  /// list (`OVIX_FIELDS`) whose `core::codec::to_json_value` is instantiated beside the check
  /// that defines it. The conversion cannot fail: non-finite floats become null.
  template <core::Record Detail>
  CheckResult with_detail(const Detail& record) && {
    detail = core::codec::to_json_value(record);
    return std::move(*this);
  }
};

}  // namespace ovix::doctor
