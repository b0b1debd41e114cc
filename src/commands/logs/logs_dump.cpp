#include "commands/logs/logs_dump.hpp"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "cli/target.hpp"
#include "client/manager/client_manager.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/doctor/checkup.hpp"
#include "commands/logs/device_logs.hpp"
#include "commands/logs/dump_staging.hpp"
#include "commands/logs/hand_snapshot.hpp"
#include "commands/logs/logs_list.hpp"
#include "commands/logs/output_paths.hpp"
#include "core/codec/json_write_impl.hpp"
#include "output/diagnostics.hpp"
#include "output/report.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kGloveCode = 1;
constexpr std::uint16_t kHand2Code = 2;

std::string dump_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

std::uint64_t count_status(const DumpReport& report, std::string_view status) {
  std::uint64_t n = 0;
  for (const DumpDevice& d : report.devices) n += d.status == status ? 1 : 0;
  return n;
}

CommandResult dump_fatal(std::string text) { return fail(sdk_error_failure(std::move(text))); }

/// The row of a device that the stop kept from its dump, or cut short before its files landed.
DumpDevice interrupted_row(std::string sn, std::string_view why) {
  DumpDevice row;
  row.sn = std::move(sn);
  row.status = "interrupted";
  row.error = std::string(why);
  return row;
}

constexpr std::string_view kCutShort = "stopped before its dump was whole; none of its files kept";
constexpr std::string_view kNotBegun = "stopped before its dump began";

/// Dumps one device over its own session. Its files are made in a staging folder of `dir` and
/// land there together (`DumpStaging`), once the device has been read whole; the first
/// device's landing begins the command's change (`begin_change`), after which each device read
/// whole lands whatever stop comes. A stop of the command ends the reading before its next
/// request to the device: the row is then "interrupted" and none of the device's files are
/// left.
DumpDevice dump_device(const DeviceSelection& selection, const TargetRef& target,
                       const fs::path& dir, const std::string& stamp, bool all_devices) {
  DumpDevice row;
  auto session = open_device_session(selection, target, "logs-dump", false);
  if (!session) {
    if (interrupted()) return interrupted_row(target.text, kCutShort);
    row.sn = target.text;
    row.status = "failed";
    row.error = session.error().message;
    return row;
  }
  const sdk::OvixDevice& device = session->device;
  row.sn = session->serial_number();
  const std::uint16_t type = device.connection() ? device.connection()->device_type_code() : 0;
  const std::string_view kind = device_kind_name(type);
  if (kind != "unknown") row.device_type = std::string(kind);

  const bool dumpable = type == kHand2Code;
  const bool flash_kind = type == kGloveCode || type == kHand2Code;
  if (!flash_kind) {
    const DeviceStepStatus status = no_device_logs_status(all_devices);
    row.status = status.status;
    row.error = status.error;
    close_device_session(*session);
    return row;
  }
  const auto cut_short = [&] {
    close_device_session(*session);
    DumpDevice cut = interrupted_row(row.sn, kCutShort);
    cut.device_type = row.device_type;
    return cut;
  };
  auto staging = DumpStaging::make(dir);
  if (!staging) {
    close_device_session(*session);
    row.status = "failed";
    row.error = "failed to create the staging folder: " + staging.error().message();
    return row;
  }
  std::optional<std::string> snapshot_error;
  std::optional<Hand2Snapshot> snapshot;
  if (dumpable) {
    auto dumped = dump_hand2_logs(device, interrupted);
    if (interrupted()) return cut_short();
    if (dumped) {
      row.failures = dumped->failures.size();
      snapshot = std::move(*dumped);
    } else {
      snapshot_error = "snapshot collection failed: " + dumped.error();
    }
  }
  // The snapshot first, then the flash log: both in the staging folder under their names.
  std::vector<std::string> staged;
  if (snapshot) {
    if (auto written = write_device_snapshot(staging->path(), *snapshot, row.sn, stamp)) {
      staged.push_back(written->filename().string());
    } else {
      snapshot_error = "snapshot collection failed: " + written.error();
    }
  }
  const FlashOutcome flash =
      export_device_flash_log(device, staging->path(), row.sn, stamp, interrupted);
  const bool snapshot_staged = !staged.empty();
  if (flash.path) staged.push_back(flash.path->filename().string());
  // A flash log that failed or that the device lacks leaves the snapshot to land alone, unless
  // the stop came before the device was read whole (a flash log read whole lands once the
  // command's change has begun, whatever stop comes).
  if ((!flash.path && interrupted()) || !begin_change()) return cut_short();
  if (const auto& at = test_seams().dump_staged) at();
  auto published = staging->publish(staged, test_seams().dump_between_files);
  close_device_session(*session);
  if (!published) {
    row.status = "failed";
    row.error = published.error();
    print_warning(published.error());
    return row;
  }
  if (snapshot_staged) row.snapshot_path = published->front().string();
  if (flash.path) row.flash_path = published->back().string();
  if (snapshot_error) print_warning(*snapshot_error);
  std::optional<std::string> flash_error;
  if (flash.error) {
    flash_error = "flash export failed: " + *flash.error;
    print_warning(*flash_error);
  }
  const DeviceStepStatus status = device_step_status(snapshot_error, flash_error, flash.unsupported,
                                                     row.snapshot_path.has_value(), all_devices);
  row.status = status.status;
  row.error = status.error;
  return row;
}

}  // namespace

bool dump_report_failed(const DumpReport& report) { return count_status(report, "failed") != 0; }

std::string human_text(const DumpReport& report) {
  std::string out = fmt::format("{} device(s): {} dumped, {} skipped, {} failed",
                                report.devices.size(), count_status(report, "ok"),
                                count_status(report, "skipped"), count_status(report, "failed"));
  if (const std::uint64_t cut = count_status(report, "interrupted"); cut != 0)
    out += fmt::format(", {} interrupted", cut);
  out += "\n";
  Table table = new_table();
  table.set_header({style_bold("SN"), style_bold("Status"), style_bold("Device Type")});
  for (const DumpDevice& d : report.devices) {
    table.add_row(
        {d.sn, status_cell(d.status), d.device_type.empty() ? std::string("-") : d.device_type});
  }
  out += table.render();
  out += "\n";
  for (const DumpDevice& d : report.devices) {
    if (d.snapshot_path) out += fmt::format("- {}\n", *d.snapshot_path);
    if (d.flash_path) out += fmt::format("- {}\n", *d.flash_path);
  }
  for (const DumpDevice& d : report.devices) {
    if ((d.status == "failed" || d.status == "interrupted") && d.error) {
      out += fmt::format("- {}: {}\n", visible_text(d.sn), visible_text(*d.error));
    } else if (d.status == "ok" && d.failures != 0) {
      out += fmt::format("- {}: {} field collection failure(s) in snapshot\n", visible_text(d.sn),
                         d.failures);
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write_json(base::json::Writer& w, const DumpReport& report) {
  core::codec::write_json(w, report);
}

CommandResult run_logs_dump(RunContext& context, const DumpArgs& args) {
  // The output directory is made before any device is contacted.
  auto dir = path_or_current_dir(args.output);
  if (!dir) return dump_fatal("failed to resolve output directory: " + dir.error().message());
  // A folder that is there (or a link to one) is written into; anything else there (a file, a
  // FIFO, a device, a link to no folder) is not a folder to put files in, and is left as it is.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*dir, ec)) && !fs::is_directory(fs::status(*dir, ec))) {
    return fail(CliError::make(
        CliErrorCode::InvalidValue,
        fmt::format("cannot write the dump into {}: it is not a folder", path_text(*dir))));
  }
  fs::create_directories(*dir, ec);
  if (ec) return dump_fatal("failed to create output directory: " + ec.message());
  // What a killed dump left there is finished or removed before anything else is written.
  DumpStaging::sweep(*dir);

  // The devices the selectors name, else every device found; all share one stamp.
  const std::string stamp = dump_stamp();
  const DeviceSelection selection = selection_of(context);
  const bool all_devices = !cli::doctor::has_target_filter(context.target);
  auto targets = resolve_targets(selection);
  if (!targets) {
    if (targets.error().reason == CliErrorCode::NoDevice) {
      return fail(CliError::make(CliErrorCode::NoDevice, "no device found"));
    }
    return fail(std::move(targets.error()));
  }
  if (targets->empty()) return fail(CliError::make(CliErrorCode::NoDevice, "no device found"));

  // One device after the other, each with its own session; once stopped, no further one.
  DumpReport report;
  bool cut = false;
  for (const TargetRef& target : *targets) {
    DumpDevice row = interrupted() ? interrupted_row(target.text, kNotBegun)
                                   : dump_device(selection, target, *dir, stamp, all_devices);
    cut = cut || row.status == "interrupted";
    report.devices.push_back(std::move(row));
  }
  // A stop before any device's files landed: the run ends by it, nothing written. Once some
  // landed, the report says which, and the run still ends by its stop when it kept a device
  // from its dump.
  if (cut && !change_begun()) return fail(CommandFailure(interrupted_connect_error()));
  if (auto shown = render_report(context.mode, report); !shown)
    return dump_fatal(shown.error().message);
  if (cut) return ended_by_stop(context);
  return dump_report_failed(report) ? 1u : 0u;
}

}  // namespace ovix::cli::logs
