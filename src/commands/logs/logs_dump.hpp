#pragma once

// `ovix logs dump`: the device-side logs of one or every device, saved into a directory. Per
// device its own session, one after the other: the second-generation hand's state snapshot,
// then the flash log of every kind that keeps one. A device that fails becomes a failed row of
// the report and exit code 1; only the output directory, an empty target set and the report's
// rendering end the command with an error. A device's files land together once it was read
// whole, and the first landing is the command's change: a stop before it ends the run by the
// stop with nothing written; after it the report says which files were written, and a device
// the stop cut short or kept from its dump is "interrupted", none of its files left (the run
// then still ends by its stop). A dump killed outright between a device's files leaves them
// for the next dump into the same directory to finish (`DumpStaging`). The output must be a
// directory or a new path: a file, a FIFO, a device or a socket there is refused as a usage
// error ("cannot write the dump into <path>: it is not a folder") and left as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/run_context.hpp"
#include "core/schema/fields.hpp"

namespace ovix::cli::logs {

struct DumpDevice {
  std::string sn;
  std::string status;  ///< "ok", "skipped", "failed", or "interrupted" (none of its files kept)
  std::string device_type;
  std::optional<std::string> snapshot_path;
  std::optional<std::string> flash_path;
  std::uint64_t failures = 0;  ///< entries of the snapshot's failure list
  std::optional<std::string> error;
};
/// The absent paths and error are left out of the device's object.
OVIX_FIELDS(DumpDevice, sn, status, device_type, snapshot_path, flash_path, failures, error);

struct DumpReport {
  std::vector<DumpDevice> devices;
};
OVIX_FIELDS(DumpReport, devices);

/// The summary line, the device table and the lines of the written files and of the failures.
std::string human_text(const DumpReport& report);
void write_json(base::json::Writer& w, const DumpReport& report);
/// Whether any row failed (the exit code 1).
bool dump_report_failed(const DumpReport& report);

CommandResult run_logs_dump(RunContext& context, const DumpArgs& args);

}  // namespace ovix::cli::logs

namespace ovix::core {
template <>
struct TypeTraits<cli::logs::DumpDevice> : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
}  // namespace ovix::core
