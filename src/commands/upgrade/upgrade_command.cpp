#include "commands/upgrade/upgrade_command.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "app/interrupt.hpp"
#include "base/semver.hpp"
#include "cli/confirm.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "cli/target.hpp"
#include "client/manager/client_manager.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/upgrade/firmware_report.hpp"
#include "commands/upgrade/rollback_command.hpp"
#include "core/codec/json_write.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {
namespace {

using CommandClock = std::chrono::steady_clock;

template <class Rows>
void devices_document(base::json::Writer& writer, const Rows& rows) {
  writer.begin_object();
  writer.key("devices");
  writer.begin_array();
  for (const auto& row : rows) write_json(writer, row);
  writer.end_array();
  writer.end_object();
}

std::string date_part(std::string_view date) { return std::string(date.substr(0, date.find('T'))); }

CommandResult failure(CliError error) { return fail(CommandFailure(std::move(error))); }

/// The labels of found devices as the refusals list them.
std::string labels_of(const std::vector<TargetRef>& targets) {
  std::string out;
  for (const auto& t : targets) out += (out.empty() ? "" : ", ") + t.text;
  return out;
}

/// The targets of the installation modes (`every`: --all or --check, every match) or of
/// --list without selector (one).
enum class Pick { Single, Every };
Result<std::vector<TargetRef>, CliError> select_targets(const DeviceSelection& selection, Pick pick,
                                                        std::string_view ambiguity_tail) {
  const RunTarget& target = selection.target;
  if (target.address) return std::vector<TargetRef>{{TargetRef::Kind::Address, *target.address}};
  if (!target.sn.empty()) {
    std::vector<TargetRef> out;
    for (const auto& sn : target.sn) out.push_back({TargetRef::Kind::Serial, sn});
    return out;
  }
  std::vector<FoundDevice> found;
  {
    ProgressBar spinner = start_spinner_with_str(selection.mode, "scanning devices...");
    auto scanned = scan_unless_interrupted(selection);
    spinner.finish_and_clear();
    if (!scanned) return fail(std::move(scanned.error()));
    found = std::move(*scanned);
  }
  auto matches = matching_devices(selection, found);
  if (!matches || matches->empty()) {
    return fail(
        CliError::make(CliErrorCode::NoDevice, "no device found that this command applies to")
            .with_hint("ovix device list"));
  }
  std::vector<TargetRef> out;
  for (const auto& device : *matches)
    out.push_back({TargetRef::Kind::Serial, device.serial_number});
  const bool filtered = target.device_type.has_value() || target.handedness.has_value();
  if (pick == Pick::Single || (!filtered && out.size() > 1 && !ambiguity_tail.empty())) {
    if (out.size() > 1) {
      return fail(CliError::make(
          CliErrorCode::AmbiguousDevice,
          fmt::format("found {} devices: {}\n{}", out.size(), labels_of(out), ambiguity_tail)));
    }
  }
  return out;
}

/// What a refusal of several devices offers instead: `--all` only where the command takes it
/// (the upgrade to the latest firmware; `--to` and `--file` refuse it).
constexpr std::string_view kPickOne = "specify one with --sn or --address";
constexpr std::string_view kPickOneOrAll =
    "specify one with --sn or --address, or use --all to upgrade every device";

std::string_view install_ambiguity(const UpgradeArgs& args) {
  if (args.all) return "";
  return args.to || args.file ? kPickOne : kPickOneOrAll;
}

/// Whether the plans' steps are the same (firmware, versions, flags).
bool same_plans(const std::vector<DevicePlan>& a, const std::vector<DevicePlan>& b) {
  return a == b;
}

struct Planned {
  std::vector<UpgradeRow> rows;
  std::vector<DevicePlan> plans;
};

asio::awaitable<Planned> plan_all(const FlashEnvironment& env,
                                  const std::vector<TargetRef>& targets,
                                  const std::optional<std::string>& to, bool force) {
  Planned out;
  for (const TargetRef& target : targets) {
    PlanOutcome outcome = co_await plan_device_upgrade(env, target, to, force);
    if (auto* plan = std::get_if<DevicePlan>(&outcome)) {
      out.plans.push_back(std::move(*plan));
    } else {
      out.rows.push_back(std::move(std::get<UpgradeRow>(outcome)));
    }
  }
  co_return out;
}

/// 1 when a row failed, else 0. The failed rows' errors ("<sn>: <error>", joined by "; ") are
/// the run's failure text in the operation log.
unsigned installation_exit(const RunContext& context, const UpgradeReport& report) {
  std::string failures;
  for (const auto& row : report.devices) {
    if (row.status != "failed") continue;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", row.sn, row.error.value_or("failed"));
  }
  if (failures.empty()) return 0;
  if (context.outcome) context.outcome->record_error_text(std::move(failures));
  return 1;
}

/// The report printed; `code`, or the failure to print it.
CommandResult emitted(const RunContext& context, const auto& report, unsigned code) {
  if (auto printed = emit_report(context.mode, report); !printed)
    return fail(CommandFailure(printed.error().message));
  return code;
}

/// The report of a run that changed nothing: a stop that came meanwhile ends the run as
/// stopped instead.
CommandResult print(const RunContext& context, const auto& report, unsigned code) {
  if (interrupted()) return failure(interrupted_connect_error());
  return emitted(context, report, code);
}

/// Opens `target`, reads what the check and list modes need, and closes it again.
struct ProbeRead {
  std::string sn;
  std::optional<std::string> version;
  std::optional<std::string> device_type;
  std::optional<FirmwareQuery> query;
  std::optional<std::string> error;
  bool interrupted = false;  ///< Ctrl+C ended the connect
};
ProbeRead read_probe(const RunContext& context, const DeviceSelection& selection,
                     const TargetRef& target) {
  ProbeRead out;
  out.sn = target.text;
  auto opened = open_device_session(selection, target, "cli", false);
  if (!opened) {
    out.interrupted = opened.error().reason == CliErrorCode::Interrupted;
    out.error = opened.error().message;
    return out;
  }
  DeviceSession& session = *opened;
  record_upgrade_device(context.outcome.get(), session);
  out.sn = session.serial_number();
  out.version = connected_firmware_version(session.device);
  if (out.version && session.device.connection()) {
    out.device_type =
        std::string(device_kind_name(session.device.connection()->device_type_code()));
  }
  auto query = read_firmware_identity(session);
  close_device_session(session);
  if (!query) {
    out.error = std::move(query.error());
  } else {
    out.query = std::move(*query);
  }
  return out;
}

CommandResult run_check(RunContext& context, const DeviceSelection& selection) {
  auto targets = select_targets(selection, Pick::Every, "");
  if (!targets) return failure(std::move(targets.error()));
  UpgradeCheckReport report;
  for (const TargetRef& target : *targets) {
    ProbeRead probe = read_probe(context, selection, target);
    if (probe.interrupted) return failure(interrupted_connect_error());
    CheckRow row{probe.sn, probe.device_type, probe.version, std::nullopt, "failed", probe.error};
    if (probe.query) {
      auto catalog = fetch_firmware_catalog(context.mode, *probe.query);
      auto latest = catalog ? select_firmware(*catalog, std::nullopt)
                            : SourceResult<FirmwareInfo>(fail(catalog.error()));
      if (!latest) {
        row.error = std::move(latest.error());
      } else {
        row.latest_version = latest->version;
        row.status = check_status(row.current_version, row.latest_version);
      }
    }
    report.devices.push_back(std::move(row));
  }
  unsigned code = 0;
  for (const auto& row : report.devices) code = row.error ? 1 : code;
  return print(context, report, code);
}

CommandResult run_list(RunContext& context, const DeviceSelection& selection) {
  const RunTarget& t = selection.target;
  const bool selector = t.address || !t.sn.empty() || t.device_type || t.handedness;
  auto targets = select_targets(selection, selector ? Pick::Every : Pick::Single, kPickOne);
  if (!targets) return failure(std::move(targets.error()));
  UpgradeListReport report;
  for (const TargetRef& target : *targets) {
    ProbeRead probe = read_probe(context, selection, target);
    if (probe.interrupted) return failure(interrupted_connect_error());
    DeviceFirmwares entry{probe.sn, probe.version, probe.error, {}};
    if (probe.query) {
      auto catalog = fetch_firmware_catalog(context.mode, *probe.query);
      if (!catalog) {
        entry.error = std::move(catalog.error());
      } else {
        entry.firmwares = std::move(*catalog);
      }
    }
    report.devices.push_back(std::move(entry));
  }
  unsigned code = 0;
  for (const auto& entry : report.devices) code = entry.error ? 1 : code;
  return print(context, report, code);
}

/// What an installation flashes once its preparation is over: the rows decided before any
/// flash (the catalog's refusals and skips), then one flash per device: the local file to each
/// of `targets`, or each of the catalog's `plans`.
struct Installation {
  FlashEnvironment env;
  bool force = false;
  UpgradeReport report;
  std::optional<LocalFirmware> local;
  std::vector<TargetRef> targets;
  std::vector<DevicePlan> plans;

  std::size_t devices() const { return local ? targets.size() : plans.size(); }
  /// The device of flash `i` as its row names it before the device answers.
  const std::string& name_of(std::size_t i) const {
    return local ? targets[i].text : plans[i].front().query.sn;
  }
};

asio::awaitable<UpgradeRow> flash_device(const Installation& work, std::size_t i) {
  if (!work.local) {
    UpgradeRow row = co_await run_device_plan(work.env, work.plans[i], work.force);
    co_return row;
  }
  FlashSource source;
  source.kind = work.local->kind;
  source.image = work.local->image_path;
  source.manifest = work.local->manifest;
  UpgradeRow row = co_await flash_step(work.env, source, work.targets[i], work.force,
                                       CommandClock::now() + kDeviceBudget);
  co_return row;
}

/// Flashes each device in turn and prints the report. Once a stop came, no further flash
/// begins: the row of each device it kept from its upgrade, or cut short, says "interrupted",
/// and the run ends by the stop; a stop that every flash it began finished (before it, or after
/// it on a device that had taken the image) leaves the run its own code.
asio::awaitable<CommandResult> install(RunContext& context, Installation& work) {
  bool cut = false;
  for (std::size_t i = 0; i < work.devices(); ++i) {
    UpgradeRow row = interrupted_row(work.name_of(i), std::string(kStoppedBeforeUpgrade));
    if (!interrupted()) {
      auto flashing = flash_device(work, i);
      row = co_await std::move(flashing);
    }
    cut = cut || row.status == "interrupted";
    work.report.devices.push_back(std::move(row));
  }
  if (!cut) co_return emitted(context, work.report, installation_exit(context, work.report));
  (void)emit_report(context.mode, work.report);  // a failed write is the output's own failure
  co_return ended_by_stop(context);
}

/// `--file`: the file loaded and checked, the targets and the confirmation; `work` is set when
/// there is something to flash.
asio::awaitable<CommandResult> prepare_local_file(const DeviceSelection& selection,
                                                  const FlashEnvironment& env,
                                                  const UpgradeArgs& args,
                                                  std::optional<Installation>& work) {
  const std::filesystem::path path = *args.file;
  auto size = check_firmware_path(path);
  if (!size)
    co_return failure(CliError::make(CliErrorCode::InvalidInputFile, std::move(size.error())));
  auto local = load_local_firmware(path);
  if (!local)
    co_return failure(CliError::make(CliErrorCode::InvalidInputFile, std::move(local.error())));
  const bool raw = local->kind == SourceKind::Unverified;
  if (raw) write_to(Stream::Stderr, fmt::format("warning: {}\n", kUnverifiedWarning));
  auto targets = select_targets(selection, Pick::Every, install_ambiguity(args));
  if (!targets) co_return failure(std::move(targets.error()));
  if (raw && targets->size() > 1) {
    co_return failure(CliError::make(CliErrorCode::AmbiguousDevice,
                                     fmt::format("raw .bin flashing requires a single device, "
                                                 "found {} devices: {}\n{}",
                                                 targets->size(), labels_of(*targets), kPickOne)));
  }
  if (!args.yes) {
    std::vector<std::string> lines;
    if (raw) {
      lines.push_back(fmt::format("firmware: {} ({}) — {}", path.string(), binary_size_text(*size),
                                  paint_shown(kWarningStyle.for_stderr(), kUnverifiedWarning)));
    } else {
      lines.push_back(fmt::format("firmware: {} ({}, version {}, device type {}, digest verified)",
                                  path.string(), binary_size_text(*size),
                                  paint_shown(kAccentStyle.for_stderr(), local->manifest->version),
                                  local->manifest->device_type));
    }
    lines.push_back(
        fmt::format("device(s) to upgrade ({}): {}", targets->size(), labels_of(*targets)));
    if (auto go = confirm_lines(lines); !go) co_return failure(std::move(go.error()));
  }
  work.emplace(Installation{env, args.force, {}, std::move(*local), std::move(*targets), {}});
  co_return 0u;
}

/// The catalog: the targets, their plans and the confirmation (planned again after it); `work`
/// is set when a plan has something to flash, else the report of the rows is printed.
asio::awaitable<CommandResult> prepare_catalog(RunContext& context,
                                               const DeviceSelection& selection,
                                               const FlashEnvironment& env, const UpgradeArgs& args,
                                               const std::optional<std::string>& to,
                                               std::optional<Installation>& work) {
  auto targets = select_targets(selection, Pick::Every, install_ambiguity(args));
  if (!targets) co_return failure(std::move(targets.error()));
  Planned planned = co_await plan_all(env, *targets, to, args.force);
  if (planned.plans.empty()) {
    // A plan the stop cut short is no failure of its device: the run ends as stopped.
    if (interrupted()) co_return failure(interrupted_connect_error());
    UpgradeReport report{std::move(planned.rows)};
    co_return print(context, report, installation_exit(context, report));
  }
  if (!args.yes) {
    for (;;) {
      if (auto go = confirm_lines(plan_confirmation_lines(planned.plans)); !go)
        co_return failure(std::move(go.error()));
      Planned again = co_await plan_all(env, *targets, to, args.force);
      const bool changed = !same_plans(again.plans, planned.plans) && !again.plans.empty();
      planned = std::move(again);
      if (!changed) break;
    }
  } else {
    planned = co_await plan_all(env, *targets, to, args.force);
  }
  work.emplace(Installation{env,
                            args.force,
                            UpgradeReport{std::move(planned.rows)},
                            std::nullopt,
                            {},
                            std::move(planned.plans)});
  co_return 0u;
}

/// Everything of the command but the flashes: the refusals of the options, --check, --list,
/// and the preparation of an installation, which sets `work`.
asio::awaitable<CommandResult> prepare(RunContext& context, const UpgradeArgs& args,
                                       std::optional<Installation>& work) {
  const RunTarget& t = context.target;
  const bool selector = t.address || !t.sn.empty() || t.device_type || t.handedness;
  if (args.all && selector) {
    co_return failure(
        CliError::make(CliErrorCode::ConflictingOptions,
                       "--all cannot be combined with --sn / --address / --handedness / --type"));
  }
  DeviceSelection selection = selection_of(context);
  if (args.check) co_return run_check(context, selection);
  if (args.list) co_return run_list(context, selection);
  if (!args.yes && context.mode != OutputMode::Human) {
    co_return failure(CliError::make(
        CliErrorCode::MissingYes,
        "refusing to upgrade without --yes in non-interactive output mode (--json/--jsonl)"));
  }
  if (t.handedness && !t.device_type) {
    co_return failure(
        CliError::make(CliErrorCode::MissingArgument,
                       "--handedness requires --type to identify the firmware target"));
  }
  FlashEnvironment env{selection, context.mode, std::nullopt, context.outcome};
  if (auto where = rescan_of(context.target)) env.rescan = std::any(*where);
  if (args.file) {
    CommandResult result = co_await prepare_local_file(selection, env, args, work);
    co_return result;
  }
  std::optional<std::string> to;
  if (args.to) {
    std::string_view stripped = *args.to;
    while (stripped.starts_with('v')) stripped.remove_prefix(1);
    if (!base::parse_version_loose(stripped)) {
      co_return failure(CliError::make(CliErrorCode::InvalidValue,
                                       fmt::format("invalid version '{}' (expected e.g. 0.11.0); "
                                                   "to flash a local file use --file <PATH>",
                                                   *args.to)));
    }
    to = std::string(stripped);
  }
  CommandResult result = co_await prepare_catalog(context, selection, env, args, to, work);
  co_return result;
}

}  // namespace

void write_json(base::json::Writer& writer, const UpgradeReport& report) {
  devices_document(writer, report.devices);
}

void write_json(base::json::Writer& writer, const CheckRow& row) {
  writer.begin_object();
  writer.key("sn");
  writer.string(row.sn);
  base::json::write_or_null(writer, "device_type", row.device_type);
  base::json::write_or_null(writer, "current_version", row.current_version);
  write_text_if_present(writer, "firmware_git_hash", row.firmware_git_hash);
  base::json::write_or_null(writer, "latest_version", row.latest_version);
  writer.key("status");
  writer.string(row.status);
  base::json::write_or_null(writer, "error", row.error);
  writer.end_object();
}
void write_json(base::json::Writer& writer, const UpgradeCheckReport& report) {
  devices_document(writer, report.devices);
}

void write_json(base::json::Writer& writer, const DeviceFirmwares& entry) {
  writer.begin_object();
  writer.key("sn");
  writer.string(entry.sn);
  base::json::write_or_null(writer, "current_version", entry.current_version);
  write_text_if_present(writer, "firmware_git_hash", entry.firmware_git_hash);
  base::json::write_or_null(writer, "error", entry.error);
  writer.key("firmwares");
  writer.begin_array();
  for (const auto& info : entry.firmwares) core::codec::write_json(writer, info);
  writer.end_array();
  writer.end_object();
}
void write_json(base::json::Writer& writer, const UpgradeListReport& report) {
  devices_document(writer, report.devices);
}

std::string human_text(const UpgradeReport& report) {
  std::size_t ok = 0, skipped = 0, failed = 0, cut = 0;
  bool detail = false;
  for (const auto& row : report.devices) {
    ok += row.status == "ok";
    skipped += row.status == "skipped";
    failed += row.status == "failed";
    cut += row.status == "interrupted";
    detail = detail || row.error || row.note;
  }
  std::string summary = fmt::format("{} upgraded", ok);
  if (skipped > 0)
    summary += paint_shown(Style{}.foreground(BasicColour::Yellow, false),
                           fmt::format(", {} skipped", skipped));
  if (failed > 0)
    summary += paint_shown(Style{}.foreground(BasicColour::Red, false),
                           fmt::format(", {} failed", failed));
  if (cut > 0)
    summary += paint_shown(Style{}.foreground(BasicColour::Yellow, false),
                           fmt::format(", {} interrupted", cut));
  Table table = new_table();
  std::vector<Cell> header = {"SN", "Status", "Before", "After", "Duration"};
  if (detail) header.push_back("Detail");
  table.set_header(header);
  for (const auto& row : report.devices) {
    std::vector<Cell> cells = {row.sn, status_cell(row.status),
                               version_cell(row.firmware_before, row.firmware_git_hash_before),
                               version_cell(row.firmware_after, row.firmware_git_hash_after),
                               seconds_or_dash(row.duration_s)};
    if (detail) {
      std::string text = row.error && row.note ? fmt::format("{} — {}", *row.error, *row.note)
                         : row.error           ? *row.error
                                               : text_or_dash(row.note);
      cells.push_back(text);
    }
    table.add_row(cells);
  }
  return fmt::format("{} ({} device(s))\n{}", summary, report.devices.size(), table.render());
}

std::string human_text(const UpgradeCheckReport& report) {
  std::size_t updates = 0;
  bool errors = false;
  for (const auto& row : report.devices) {
    updates += row.status == "update available";
    errors = errors || row.error;
  }
  Table table = new_table();
  std::vector<Cell> header = {"SN", "Device Type", "Current", "Latest", "Status"};
  if (errors) header.push_back("Error");
  table.set_header(header);
  for (const auto& row : report.devices) {
    std::vector<Cell> cells = {row.sn, text_or_dash(row.device_type),
                               version_cell(row.current_version, row.firmware_git_hash),
                               text_or_dash(row.latest_version), status_cell(row.status)};
    if (errors) cells.push_back(text_or_dash(row.error));
    table.add_row(cells);
  }
  return fmt::format("{}/{} device(s) have updates available\n{}", updates, report.devices.size(),
                     table.render());
}

std::string human_text(const UpgradeListReport& report) {
  std::string out;
  for (const auto& entry : report.devices) {
    if (!out.empty()) out += "\n";
    if (entry.error) {
      out += fmt::format("{}: failed — {}", visible_text(entry.sn), visible_text(*entry.error));
      continue;
    }
    out += fmt::format(
        "{} (current: {})\n", paint_shown(kAccentStyle, visible_text(entry.sn)),
        paint_shown(kAccentStyle,
                    entry.current_version
                        ? visible_text(version_cell(entry.current_version, entry.firmware_git_hash))
                        : std::string("unknown")));
    Table table = new_table();
    table.set_header({"Version", "Released", "Size", "Notes"});
    for (std::size_t i = 0; i < entry.firmwares.size(); ++i) {
      const FirmwareInfo& info = entry.firmwares[i];
      std::vector<std::string> marks;
      if (i == 0) marks.push_back("latest");
      if (entry.current_version && base::same_version(info.version, *entry.current_version))
        marks.push_back("current");
      std::string version = info.version;
      if (!marks.empty()) version += " (" + fmt::format("{}", fmt::join(marks, ", ")) + ")";
      table.add_row({version, date_part(info.manifest.release_date),
                     binary_size_text(info.file_size),
                     release_notes_summary(info.manifest.release_notes).value_or("")});
    }
    out += table.render();
  }
  return out;
}

std::string check_status(const std::optional<std::string>& current,
                         const std::optional<std::string>& latest) {
  if (!current || !latest) return "unknown";
  const auto order = base::compare_version_strings(*current, *latest);
  if (!order) return "unknown";
  if (*order == std::strong_ordering::less) return "update available";
  if (*order == std::strong_ordering::equal) return "up to date";
  return "ahead";
}

std::vector<std::string> plan_confirmation_lines(const std::vector<DevicePlan>& plans) {
  std::vector<std::string> lines;
  std::set<std::string> shown;
  for (const DevicePlan& plan : plans) {
    if (plan.empty()) continue;
    const FirmwareInfo& info = plan.back().firmware;
    if (!shown.insert(info.sha256).second) continue;
    lines.push_back(fmt::format(
        "firmware: {} ({}, released {})", paint_shown(kAccentStyle.for_stderr(), info.version),
        binary_size_text(info.file_size), date_part(info.manifest.release_date)));
    if (auto summary = release_notes_summary(info.manifest.release_notes))
      lines.push_back("  - " + *summary);
  }
  lines.emplace_back();
  lines.push_back(fmt::format("device(s) to upgrade ({}):", plans.size()));
  for (const DevicePlan& plan : plans) {
    if (plan.empty()) continue;
    bool downgrade = false;
    for (const auto& step : plan) downgrade = downgrade || step.downgrade;
    const std::string marker =
        downgrade ? "  " + paint_shown(Style{}.foreground(BasicColour::Red, false).for_stderr(),
                                       "⚠ DOWNGRADE")
                  : "";
    lines.push_back(
        fmt::format("  {} ({} → {}){}", visible_text(plan.front().query.sn),
                    visible_text(plan.front().current_version.value_or("unknown")),
                    paint_shown(kAccentStyle.for_stderr(), plan.back().firmware.version), marker));
  }
  return lines;
}

asio::awaitable<CommandResult> run_upgrade_command(RunContext& context, const UpgradeArgs& args) {
  if (args.action) {
    std::vector<std::string> given;
    if (args.check) given.push_back("--check");
    if (args.list) given.push_back("--list");
    if (args.to) given.push_back("--to");
    if (args.file) given.push_back("--file");
    if (args.all) given.push_back("--all");
    if (args.force) given.push_back("--force");
    if (!given.empty()) {
      co_return failure(CliError::make(CliErrorCode::OptionNotAccepted,
                                       fmt::format("`upgrade {}` does not accept upgrade flags: {}",
                                                   "rollback", fmt::join(given, ", "))));
    }
    CommandResult result = co_await run_rollback_command(context, args.yes);
    co_return result;
  }
  // Up to the first flash, a stop ends the command where it is, with nothing changed; the
  // flashes hear it themselves, so that the report tells what each device got.
  std::optional<Installation> work;
  auto preparing = prepare(context, args, work);
  auto until_stopped = run_until_ctrl_c(std::move(preparing), context);
  CommandResult prepared = co_await std::move(until_stopped);
  if (!work || !prepared || *prepared != 0) co_return prepared;
  CommandResult installed = co_await install(context, *work);
  co_return installed;
}

}  // namespace ovix::cli
