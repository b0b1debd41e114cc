#include "commands/upgrade/rollback_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "base/json/value.hpp"
#include "cli/confirm.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "cli/target.hpp"
#include "client/manager/client_manager.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "commands/common/device_kind.hpp"
#include "commands/upgrade/firmware_report.hpp"
#include "core/codec/toml_library.hpp"
#include "core/compact/compact.hpp"
#include "output/report.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "sdk/upgrade/rollback_checks.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::cli {
namespace {

using namespace sdk::rollback_stage;

constexpr std::uint16_t kRollbackKind = 2;  // only the second-generation hand rolls back
constexpr std::string_view kMarkers[] = {"MasterStateUnknown", "Rollback outcome unconfirmed",
                                         "Health check failed"};

std::string unconfirmed_text(std::string_view sn, std::string_view detail) {
  return fmt::format(
      "rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch back "
      "to the original "
      "version). Verify first with `ovix device list --sn {}` to read the actual firmware version. "
      "({})",
      sn, detail);
}

std::optional<std::string> toml_text(const toml::table& doc, std::string_view table,
                                     std::string_view key) {
  const auto* inner = doc.get_as<toml::table>(table);
  if (!inner) return std::nullopt;
  if (const auto* value = inner->get_as<std::string>(key)) return value->get();
  return std::nullopt;
}

/// The error with its causes, outer first, joined by ": ".
std::string error_chain_text(const sdk::SdkError& error) { return error.message(); }

CliError rollback_not_supported(std::string_view kind) {
  return CliError::make(CliErrorCode::NotApplicable,
                        fmt::format("device type '{}' does not support rollback", kind));
}

/// Opens the run's one device. Whether its kind rolls back is this command's own check, made
/// on what the device reports: a device named by address is connected without the selectors'
/// kind check, and a serial number of another kind is told so before anything is sent.
Result<DeviceSession, CliError> open_rollback_device(const DeviceSelection& selection) {
  for (const std::string& sn : selection.target.sn) {
    const DeviceKindInfo* kind = device_kind_for_serial(sn);
    if (kind != nullptr && kind->type_code != kRollbackKind)
      return fail(rollback_not_supported(kind->name));
  }
  if (!selection.target.address) return open_session_for_target(selection, "cli");
  DeviceSelection unchecked = selection;
  unchecked.spec = nullptr;
  const TargetRef target{TargetRef::Kind::Address, *selection.target.address};
  ProgressBar spinner = start_spinner_with_str(selection.mode, "connecting...");
  auto session = open_device_session(unchecked, target, "cli", true);
  spinner.finish_and_clear();
  return session;
}

/// A connect that the device stopped answering, or whose link was lost, says that the rollback
/// did not begin: nothing was sent that changes the firmware.
CliError connect_failure_before_rollback(CliError error) {
  using Code = CliErrorCode;
  if (error.reason == Code::NoResponse || error.reason == Code::RequestTimeout ||
      error.reason == Code::ConnectionLost)
    error.message += "; the rollback did not begin, the firmware is unchanged";
  return error;
}

/// `inner`, with the test build's report seam (when set) run first at each report.
sdk::ProgressCallback hooked(sdk::ProgressCallback inner) {
  const auto& seam = test_seams().rollback_report;
  if (!seam) return inner;
  return [&seam, inner = std::move(inner)](const sdk::FeedbackEvent& e) {
    const auto state = progress_byte(e, "state");
    const auto percent = progress_byte(e, "percent");
    if (state) seam(*state, percent ? *percent : -1);
    inner(e);
  };
}

}  // namespace

std::optional<client::DiscoveryOptions> rescan_of(const RunTarget& target) {
  if (!target.address) return std::nullopt;
  const std::string& address = *target.address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned port = 0;
  if (std::sscanf(address.c_str() + colon + 1, "%u", &port) != 1 || port == 0 || port > 65535)
    return std::nullopt;
  client::DiscoveryOptions where;
  const std::string ip = address.substr(0, colon);
  where.interfaces = std::vector<std::pair<std::string, std::string>>{
      {"direct", ip.starts_with("127.") ? std::string("127.0.0.1") : std::string("0.0.0.0")}};
  where.broadcast_target = ip;
  where.port = static_cast<std::uint16_t>(port);
  where.serial_roots = {"/nonexistent-sys", "/nonexistent-dev"};
  return where;
}

void write_json(base::json::Writer& writer, const RollbackReport& report) {
  writer.begin_object();
  writer.key("sn");
  writer.string(report.sn);
  writer.key("status");
  writer.string(report.status);
  base::json::write_or_null(writer, "firmware_before", report.firmware_before);
  base::json::write_or_null(writer, "firmware_after", report.firmware_after);
  base::json::write_or_null(writer, "duration_s", report.duration_s);
  base::json::write_or_null(writer, "error", report.error);
  writer.end_object();
}

std::string human_text(const RollbackReport& report) {
  Table table = new_table();
  table.set_header({"SN", "Status", "Before", "After", "Duration", "Detail"});
  table.add_row({report.sn, status_cell(report.status), text_or_dash(report.firmware_before),
                 text_or_dash(report.firmware_after), seconds_or_dash(report.duration_s),
                 text_or_dash(report.error)});
  return table.render();
}

std::string display_version(std::string_view version) {
  if (version.empty() || version.starts_with('v')) return std::string(version);
  return "v" + std::string(version);
}

std::pair<std::string, std::string> classify_rollback_failure(std::string_view sn,
                                                              std::string_view error,
                                                              bool uncertain) {
  bool doubt = uncertain;
  for (std::string_view marker : kMarkers)
    doubt = doubt || error.find(marker) != std::string_view::npos;
  if (doubt) return {"unknown", unconfirmed_text(sn, error)};
  return {"failed", std::string(error)};
}

RollbackOutcomeReading read_rollback_outcome(std::string_view text) {
  RollbackOutcomeReading out;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return out;
  }
  if (const auto* duration = doc.get_as<std::int64_t>("duration_ms"))
    out.duration_ms = duration->get();
  out.firmware_after = toml_text(doc, "after", "firmware_version");
  out.slave_versions_before = toml_text(doc, "before", "slave_version_hex");
  out.slave_versions_after = toml_text(doc, "after", "slave_version_hex");
  return out;
}

sdk::ProgressCallback rollback_progress_callback(std::string sn, std::shared_ptr<ProgressBar> bar,
                                                 std::shared_ptr<RollbackProgress> progress) {
  return [sn = std::move(sn), bar = std::move(bar),
          progress = std::move(progress)](const sdk::FeedbackEvent& e) {
    if (e.name != "upgrade" && e.name != "rollback") return;
    if (const auto percent = progress_byte(e, "percent")) {
      if (*percent >= kMasterSent) progress->uncertain.store(true);
      if (*percent >= kMasterSent &&
          progress_byte(e, "state") == static_cast<std::uint8_t>(sdk::UpgradeState::Writing))
        progress->master_unanswered.store(true);
      bar->set_position(*percent);
    }
    std::string text;
    if (const auto it = e.values.find("message"); it != e.values.end()) {
      if (auto message = core::compact_decode<std::string>(it->second.bytes))
        text = std::move(*message);
    }
    // A wait of the hand's own (modules that took the command and have not begun) is said on
    // standard error in every output form: no bar may be shown, and it may last minutes.
    if (text.starts_with(kWaitingForModulesToBegin))
      (void)write_above_live_drawing(fmt::format("{}: {}\n", sn, text));
    if (text.empty()) {
      if (const auto state = progress_byte(e, "state")) {
        text = std::string(sdk::to_string(static_cast<sdk::UpgradeState>(*state)));
      }
    }
    bar->set_message(fmt::format("{}: {}", sn, text));
  };
}

namespace {

/// The report of a finished rollback: "ok" with the firmware it reads back, "unknown" without
/// it, else the failure classified. `reading` is what the device's outcome document says.
RollbackReport rollback_report(const auto& done, const std::string& sn, const std::string& before,
                               bool uncertain, std::chrono::steady_clock::time_point started,
                               RollbackOutcomeReading& reading) {
  RollbackReport report;
  report.sn = sn;
  report.firmware_before = before;
  if (!done) {
    auto [status, error] = classify_rollback_failure(sn, error_chain_text(done.error()), uncertain);
    report.status = std::move(status);
    report.error = std::move(error);
    return report;
  }
  const auto* document = std::get_if<sdk::TextActionOutcome>(&*done);
  if (document) reading = read_rollback_outcome(document->text);
  if (reading.firmware_after) {
    report.status = "ok";
    report.firmware_after = display_version(*reading.firmware_after);
    report.duration_s =
        reading.duration_ms && *reading.duration_ms >= 0
            ? static_cast<std::uint64_t>(*reading.duration_ms) / 1000
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count());
  } else {
    report.status = "unknown";
    report.error = unconfirmed_text(
        sn, "the SDK reported success but the post-rollback firmware version was not read back");
  }
  return report;
}

/// The report of a rollback the stop cut short: "interrupted", with where it stood by what its
/// progress reported. Before its change was taken (`progress` never held) nothing was changed;
/// cut short while the modules rolled back, or after them while the master was not yet told,
/// they are on their backup and the master is not; once the master was told, its switch is
/// unconfirmed, and the report says how far the restart had come, unless the master's answer
/// was lost (`master_unanswered`): then nothing said it took the switch.
RollbackReport interrupted_report(const std::string& sn, const std::string& before,
                                  const ActionState& progress, bool master_unanswered) {
  RollbackReport report;
  report.sn = sn;
  report.status = "interrupted";
  report.firmware_before = before;
  const int state = progress.state.load();
  const int percent = progress.percent.load();
  const auto verify = fmt::format("Verify with `ovix device list --sn {}`", sn);
  if (!progress.held()) {
    report.error = "stopped before the rollback began; the firmware is unchanged";
  } else if (state == static_cast<int>(sdk::UpgradeState::Writing) && percent < kMasterNext) {
    report.error = fmt::format(
        "stopped while the modules rolled back: they were told to switch to their backup "
        "firmware, and the master was not switched (it still runs {}). {}",
        before, verify);
  } else if (state == static_cast<int>(sdk::UpgradeState::Writing) && percent < kMasterTold) {
    report.error = fmt::format(
        "stopped after the modules were rolled back to their backup firmware, before the master "
        "was told to switch: the master was not switched (it still runs {}). {}",
        before, verify);
  } else if (master_unanswered) {
    report.error = unconfirmed_text(
        sn,
        "stopped after the master was told to switch; its answer never came, and its switch "
        "was not confirmed");
  } else if (state == static_cast<int>(sdk::UpgradeState::Writing)) {
    report.error = unconfirmed_text(
        sn, "stopped after the master was told to switch, before its switch was confirmed");
  } else if (state == static_cast<int>(sdk::UpgradeState::WaitingForReboot)) {
    report.error = unconfirmed_text(
        sn,
        "stopped after the master took the switch, while the hand restarted; its firmware was "
        "not read back");
  } else {
    report.error = unconfirmed_text(
        sn,
        "stopped after the master took the switch and the hand came back from its restart, "
        "before its firmware was read back");
  }
  return report;
}

/// The rollback's result in the operation log, with its error text.
void record_rollback_result(RunContext& context, const RollbackReport& report,
                            const RollbackOutcomeReading& reading) {
  base::json::Object detail;
  detail.insert("scope", "full");
  detail.insert("status", report.status);
  if (report.firmware_before) detail.insert("firmware_before", *report.firmware_before);
  if (report.firmware_after) detail.insert("firmware_after", *report.firmware_after);
  if (reading.slave_versions_before || reading.slave_versions_after) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
      return v ? base::json::Value(*v) : base::json::Value(nullptr);
    };
    base::json::Object versions;
    versions.insert("before", text_or_null(reading.slave_versions_before));
    versions.insert("after", text_or_null(reading.slave_versions_after));
    detail.insert("slave_versions", std::move(versions));
  }
  if (report.error) detail.insert("error", *report.error);
  context.outcome->set_operation("rollback", {});
  base::json::Object result;
  result.insert("rollback", std::move(detail));
  context.outcome->set_result(std::move(result));
  if (report.error) context.outcome->record_error_text(*report.error);
}

}  // namespace

asio::awaitable<CommandResult> run_rollback_command(RunContext& context, bool yes) {
  if (!yes && context.mode != OutputMode::Human) {
    co_return fail(CommandFailure(CliError::make(
        CliErrorCode::MissingYes,
        "refusing to roll back without --yes in non-interactive output mode (--json/--jsonl)")));
  }
  const DeviceSelection selection = selection_of(context);
  auto opened = open_rollback_device(selection);
  if (!opened)
    co_return fail(CommandFailure(connect_failure_before_rollback(std::move(opened.error()))));
  DeviceSession& session = *opened;
  const auto end_with = [&session](CliError error) -> CommandResult {
    close_device_session(session);
    return fail(CommandFailure(std::move(error)));
  };
  if (auto shared = shared_zenoh_session_error(session)) co_return end_with(std::move(*shared));

  const sdk::OvixDevice device = session.device;
  const std::string sn = device.serial_number();
  const std::optional<std::string> version = connected_firmware_version(device);
  const std::uint16_t type_code = device.connection() ? device.connection()->device_type_code() : 0;
  const std::string kind =
      version ? std::string(device_kind_name(type_code)) : std::string("unknown");
  if (!version || type_code != kRollbackKind) co_return end_with(rollback_not_supported(kind));
  context.outcome->set_device(sn, kind);
  const std::string before = display_version(*version);
  if (!yes) {
    const std::vector<std::string> lines = {
        fmt::format("device: {} ({})", paint_shown(kAccentStyle.for_stderr(), sn), kind),
        fmt::format("current firmware: {}", paint_shown(kAccentStyle.for_stderr(), before)),
        fmt::format("action: roll back the device to its backup firmware  {}",
                    paint_shown(kWarningStyle.for_stderr(),
                                "⚠ target version unknown until rollback completes"))};
    if (auto go = confirm_lines(lines); !go) co_return end_with(std::move(go.error()));
  }

  // A stop that came before the rollback: it does not begin.
  if (interrupted()) co_return end_with(interrupted_connect_error());

  auto bar = std::make_shared<ProgressBar>(
      start_progress_bar(context.mode, 100, fmt::format("{}: preparing", sn)));
  auto told = std::make_shared<RollbackProgress>();
  auto state = std::make_shared<ActionState>(FirmwareChange::Rollback);
  const auto started = std::chrono::steady_clock::now();
  sdk::ExecuteBuilder builder(device, "rollback");
  builder.on_progress(hooked(noting_state(rollback_progress_callback(sn, bar, told), state)));
  if (auto where = rescan_of(context.target)) builder.extra(*where);
  auto action = std::move(builder).run();
  // Once the modules are told to roll back, the rest runs on under the procedure's own
  // time-outs (each wait of it has one), a further stop still cutting it short.
  auto until = firmware_action_until_stopped(
      std::move(action), std::chrono::steady_clock::time_point::max(), state, kFinishingRollback);
  const FirmwareActionEnd end = co_await std::move(until);
  bar->finish_and_clear();

  RollbackOutcomeReading reading;
  // A stop cuts the rollback's waits short: a failure it then reports is the stop's doing. Once
  // the modules were told to switch to their backup, the rollback runs on to its end instead,
  // unless a further stop cuts it short.
  const bool cut = end.stopped && (!end.result || !*end.result);
  const RollbackReport report =
      cut ? interrupted_report(sn, before, *state, told->master_unanswered.load())
          : rollback_report(*end.result, sn, before, told->uncertain.load(), started, reading);
  release_restarted_device(selection, session);

  record_rollback_result(context, report, reading);

  const auto printed = emit_report(context.mode, report);
  if (cut) co_return ended_by_stop(context);
  if (!printed) co_return fail(CommandFailure(printed.error().message));
  co_return report.status == "ok" ? 0u : 1u;
}

}  // namespace ovix::cli
