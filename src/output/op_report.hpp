#pragma once

#include <optional>
#include <string>

#include "base/json/write.hpp"
#include "output/cli_error.hpp"

namespace ovix::cli {

/// The report of a device operation (`device reboot`, `device set-ip`).
struct OpReport {
  std::string sn;
  /// "ok", "written", "already_at", "already_written", "cancelled" or "failed".
  std::string status = "failed";
  std::optional<std::string> address;
  std::optional<std::string> address_before;
  std::optional<std::string> address_after;
  /// Seconds from the reboot request until the device answered; null when no wait took
  /// place. Written rounded to one decimal.
  std::optional<double> duration_s;
  std::optional<std::string> note;
  /// The failure, written as its error object; omitted on success.
  std::optional<CliError> error;
};

/// Fields in declaration order; absent addresses and error omitted, absent duration and note
/// written as null.
void write_json(base::json::Writer& writer, const OpReport& report);

/// One line: the serial number; "  old -> new" when both addresses are known and differ, else
/// "  " and the first known of before, after and plain address; "  " and the styled status
/// word; "  [note]"; "  (d.d s)".
std::string human_text(const OpReport& report);

}  // namespace ovix::cli
