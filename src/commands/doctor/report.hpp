#pragma once

// The doctor's report: the verdict of a checkup, the `ItemReport` document and the human
// checkup tree, and the result card of a single item.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "doctor/check_result.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::cli::doctor {

using ovix::doctor::CheckResult;

/// An item's overall outcome (declared order is the document's).
enum class ItemVerdict : std::uint8_t { Pass, Fail, Warn, Skip, Indeterminate, Unsupported };

std::string_view verdict_name(ItemVerdict verdict);
/// pass 0, skip 1, warn 2, unsupported 3, indeterminate 4, fail 5.
int verdict_rank(ItemVerdict verdict);
ItemVerdict verdict_of(ovix::doctor::CheckStatus status);

/// The node's own verdict folded with its descendants' (the worse rank wins; ties keep).
ItemVerdict node_verdict(const CheckResult& node);
/// None for no nodes.
std::optional<ItemVerdict> list_verdict(const std::vector<CheckResult>& nodes);
/// Whether some leaf anywhere has a status other than skip.
bool something_ran(const std::vector<CheckResult>& nodes);

/// One diagnosed device of a checkup.
struct DeviceEntry {
  std::optional<std::string> name;
  std::optional<std::string> serial;
  std::vector<CheckResult> checks;
  /// The device's telemetry context as registered while it was connected (its usage events
  /// keep the device's keys after the session closed).
  std::optional<sdk::DeviceTelemetryContext> telemetry;
};

struct Checkup {
  std::vector<CheckResult> environment;
  std::vector<DeviceEntry> devices;
};

struct ReportSummary {
  std::string label;
  std::string message;
  std::string next_action;
};

/// The texts of a verdict ("Passed", ...).
ReportSummary summary_for(ItemVerdict verdict, bool ran);

/// A device parameter an item's run changed and could not put back.
struct UnrestoredChange {
  std::string param;              ///< "control_mode", "effort_limit", "mit_params"
  std::vector<unsigned> targets;  ///< the joints concerned, in order
  std::string
      reason;  ///< "no snapshot", "safe state unconfirmed", "write failed", "readback mismatch"
  base::json::Value expected;  ///< an array, one entry per target (null where unknown)
};

/// The document of one item's run.
struct ItemReport {
  std::string item;
  std::string device;
  std::optional<std::string> sn;
  ItemVerdict verdict = ItemVerdict::Pass;
  ReportSummary summary;
  std::vector<CheckResult> checks;  ///< environment nodes, then one group per device
  /// The parameters an item left changed ("device_changes"); none for the checkup.
  std::optional<std::vector<UnrestoredChange>> device_changes;
  std::size_t environment_count = 0;  ///< not in the document: where the device groups start
  bool verbose = false;               ///< not in the document: the human tree's expansion
};

/// "name: serial", "Device: serial", "name" or "Device".
std::string device_entry_label(const DeviceEntry& entry);

/// The report of the "default" item.
ItemReport render_doctor_report(const Checkup& checkup, bool verbose = false);

/// Appends `node` and its visible descendants.
void render_check_tree(const CheckResult& node, std::string_view prefix, bool is_last, int depth,
                       bool verbose, std::string& out, bool colour);
/// The checkup tree with its environment and device sections.
std::string render_checkup_text(const ItemReport& report, bool verbose, bool colour);

/// The item's JSON document, members in this order: "item", "device", "sn" (only when known),
/// "verdict", "summary" {"label", "message", "next_action"}, "checks" and "device_changes"
/// {"unrestored": [...], possibly empty}, the last only for an item that changes device
/// parameters (never for the checkup). In each check node "id", "summary", "fix", "children"
/// and "detail" are left out when empty or absent.
void write_json(base::json::Writer& writer, const ItemReport& report);
std::string human_text(const ItemReport& report);

/// One usage event "status.doctor_check" per result of `checks`, in order (id, layer name,
/// status name), with the device `sn` when the results concern one.
void record_doctor_check_events(
    const std::vector<CheckResult>& checks, std::optional<std::string_view> sn,
    const std::optional<sdk::DeviceTelemetryContext>& context = std::nullopt);

/// The result card of one item check.
struct CheckCard {
  std::string status_text;
  std::string meaning;
  std::string next_step;
  std::optional<std::string> serial;
  std::string check_id;
  std::string device_label;
  ItemVerdict status = ItemVerdict::Pass;
};
std::string render_check_card(const CheckCard& card, bool colour);

}  // namespace ovix::cli::doctor
