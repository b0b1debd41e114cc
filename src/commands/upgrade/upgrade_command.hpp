#pragma once

// `upgrade`: checks (--check), lists (--list) and installs device firmware from the firmware
// catalog or a local file (--file); `upgrade rollback` is rollback_command.hpp.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "commands/upgrade/firmware_source.hpp"
#include "commands/upgrade/upgrade_plan.hpp"

namespace ovix::cli {

struct UpgradeReport {
  std::vector<UpgradeRow> devices;
};

struct CheckRow {
  std::string sn;
  std::optional<std::string> device_type;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::string status;  ///< "update available", "up to date", "ahead", "unknown" or "failed"
  std::optional<std::string> error;
  /// The build commit of the current firmware, where the device names it; written after
  /// current_version, left out when none.
  std::optional<std::string> firmware_git_hash;
};
struct UpgradeCheckReport {
  std::vector<CheckRow> devices;
};

struct DeviceFirmwares {
  std::string sn;
  std::optional<std::string> current_version;
  std::optional<std::string> error;
  std::vector<FirmwareInfo> firmwares;
  /// As `CheckRow`'s.
  std::optional<std::string> firmware_git_hash;
};
struct UpgradeListReport {
  std::vector<DeviceFirmwares> devices;
};

void write_json(base::json::Writer& writer, const UpgradeReport& report);
void write_json(base::json::Writer& writer, const UpgradeCheckReport& report);
void write_json(base::json::Writer& writer, const UpgradeListReport& report);
std::string human_text(const UpgradeReport& report);
std::string human_text(const UpgradeCheckReport& report);
std::string human_text(const UpgradeListReport& report);

/// The status word of a check row from the current and the latest version.
std::string check_status(const std::optional<std::string>& current,
                         const std::optional<std::string>& latest);

/// The confirmation lines of the catalog mode for `plans`.
std::vector<std::string> plan_confirmation_lines(const std::vector<DevicePlan>& plans);

/// The command; the rollback sub-command included.
asio::awaitable<CommandResult> run_upgrade_command(RunContext& context, const UpgradeArgs& args);

}  // namespace ovix::cli
