#include "commands/logs/logs_export.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "app/test_seams.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/time/local_date.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "cli/unless_interrupted.hpp"
#include "commands/calib/recordings_export.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/data_dir.hpp"
#include "commands/doctor/checkup.hpp"
#include "commands/doctor/report.hpp"
#include "commands/logs/device_logs.hpp"
#include "commands/logs/export_manifest.hpp"
#include "commands/logs/hand_snapshot.hpp"
#include "commands/logs/log_sources.hpp"
#include "commands/logs/logs_list.hpp"
#include "commands/logs/recordings_export.hpp"
#include "core/codec/json_write_impl.hpp"
#include "doctor/host_snapshot.hpp"
#include "doctor/log_export.hpp"
#include "doctor/zip_directory.hpp"
#include "logging/cli_logging.hpp"
#include "output/diagnostics.hpp"
#include "output/report.hpp"
#include "output/style.hpp"
#include "output/value_format.hpp"
#include "platform/output_stream.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/device_log/flash_export.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;
using ::ovix::doctor::LogDate;

constexpr std::uint64_t kSizeWarningBytes = 314'572'800;

/// A fresh private folder in the temporary folder, removed with everything in it when the
/// object goes; a killed run's is swept by the next export.
Result<platform::ScratchFolder, std::string> make_temp_tree() {
  auto tree = platform::make_scratch_folder(platform::temp_folder(), "ovix-logs-");
  if (!tree) return fail(tree.error().message());
  return std::move(*tree);
}

std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

/// A path below `root` as "/"-separated text, or "" when it is not below it.
std::string bundle_relative(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return {};
  std::string text = rel.generic_string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

/// What one device gave: its files in the staging folder and, per step, what failed.
struct DeviceRecord {
  std::string sn;  ///< as the device reports it, else the target's text
  std::optional<std::string> connect_error;
  std::optional<std::string> diagnosis_error;
  std::optional<std::string> flash_error;
  std::optional<std::string> snapshot_error;
  std::optional<fs::path> snapshot_path;
  std::uint64_t snapshot_failures = 0;
  bool diagnosis_failed_checks = false;
  std::optional<fs::path> flash_path;
  bool flash_unsupported = false;
};

Result<void, std::string> write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail(std::string(std::strerror(errno)));
  return {};
}

/// The failure that ends the export: an `sdk_error` with `text`.
tl::unexpected<CommandFailure> fatal(std::string text) {
  return fail(sdk_error_failure(std::move(text)));
}

/// A stop signal ends the export between its steps (and at a device's connect) as interrupted;
/// the staging folders go with their owners.
tl::unexpected<CommandFailure> stopped() {
  return fail(CommandFailure(interrupted_connect_error()));
}

/// What the export covers: the local days `from` to `to` of the log directory, and the text
/// log sources (all four when none are named) with their names as the user gave them, lowered.
struct ExportScope {
  fs::path log_dir;
  std::chrono::sys_seconds now{};  ///< the moment asked at; `to` is its local date
  LogDate from{};
  LogDate to{};
  std::vector<std::string> source_words;
  LogSourceSet sources;
};

Result<ExportScope, CommandFailure> export_scope(const ExportArgs& args) {
  auto log_dir = cli_log_dir();
  if (!log_dir) return fatal(log_dir.error().message);
  ExportScope scope;
  scope.log_dir = std::move(*log_dir);
  scope.now = logs_now();
  scope.to = base::local_date(scope.now);
  // N days end today: they begin N - 1 days before it.
  const std::uint64_t days = std::max<std::uint64_t>(args.days.value_or(1), 1);
  scope.from = base::days_before(scope.to, days - 1);
  auto parsed = parse_log_sources(args.source, "export");
  if (!parsed) return fail(CliError::make(CliErrorCode::InvalidValue, parsed.error()));
  if (args.source.empty()) {
    scope.source_words = {"sdk", "studio", "stderr", "cli"};
  } else {
    for (const std::string& s : args.source) scope.source_words.push_back(base::ascii_lower(s));
  }
  scope.sources = parsed->empty() ? LogSourceSet{LogSource::Sdk, LogSource::Stderr,
                                                 LogSource::Studio, LogSource::Cli}
                                  : *parsed;
  return scope;
}

/// The text logs of the scope's sources and days and, with dumps, every dump file of the days;
/// `discovered` counts the files of the sources. A directory that cannot be scanned is a warning.
struct SelectedLogs {
  std::vector<::ovix::doctor::LogFileEntry> files;
  std::uint64_t discovered = 0;
};

SelectedLogs select_log_files(const ExportScope& scope, bool with_dump,
                              std::vector<std::string>& warnings) {
  ::ovix::doctor::LogQuery query;
  query.directory = scope.log_dir;
  query.from = scope.from;
  query.to = scope.to;
  query.now = scope.now;
  query.source_filter_enabled = true;
  for (LogSource s : scope.sources)
    query.sources.insert(::ovix::doctor::LogSource::from_prefix(to_string(s)));
  SelectedLogs selected;
  if (auto found = ::ovix::doctor::discover_log_files(query)) {
    selected.discovered = found->size();
    for (auto& f : *found) {
      if (!f.is_binary) selected.files.push_back(std::move(f));
    }
  } else {
    warnings.push_back("failed to scan log directory: " + found.error().message);
  }
  if (!with_dump) return selected;
  ::ovix::doctor::LogQuery dumps = query;
  dumps.source_filter_enabled = false;
  dumps.sources.clear();
  if (auto found = ::ovix::doctor::discover_log_files(dumps)) {
    for (auto& f : *found) {
      if (f.is_binary) selected.files.push_back(std::move(f));
    }
  } else {
    warnings.push_back("failed to scan dump directory: " + found.error().message);
  }
  return selected;
}

/// The bundle's name, "ovix-logs-<env id>-<local time>.zip", where the environment id is the
/// first six characters of the redacted machine id made file-safe ("unknown" without one).
struct BundleName {
  std::string env_id;
  std::string file_name;
};

BundleName bundle_name(const ::ovix::doctor::HostSnapshot& snapshot) {
  const std::string machine = snapshot.system.machine_id.value_or("");
  BundleName name;
  name.env_id =
      machine.empty() ? std::string("unknown") : sdk::file_safe_name(machine.substr(0, 6));
  name.file_name =
      fmt::format("ovix-logs-{}-{}.zip", name.env_id, local_time_text("%Y%m%d-%H%M%S"));
  return name;
}

/// Exports the selected files redacted (dumps copied) into a staging folder of their own, one
/// worker per file up to the cores, and moves its "logs" tree into `staging`.
Result<::ovix::doctor::ExportSummary, CommandFailure> stage_text_logs(
    const std::vector<::ovix::doctor::LogFileEntry>& selected, bool with_dump,
    const fs::path& staging) {
  auto log_staging = make_temp_tree();
  if (!log_staging) return fatal("failed to create log staging directory: " + log_staging.error());
  if (selected.empty()) return ::ovix::doctor::ExportSummary{};
  ::ovix::doctor::ExportOptions options;
  options.parallel = selected.size() >= 2;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  options.jobs = static_cast<unsigned>(std::min<std::size_t>(cores, selected.size()));
  options.output = log_staging->path() / "out";
  options.include_binary = with_dump;
  options.pseudonymize = true;
  auto exported = ::ovix::doctor::export_logs(selected, options);
  if (!exported) return fatal("log export failed: " + exported.error().message);
  std::error_code ec;
  if (fs::exists(options.output / "logs", ec)) {
    fs::rename(options.output / "logs", staging / "logs", ec);
    if (ec) return fatal("failed to move logs into staging: " + ec.message());
  }
  return std::move(*exported);
}

/// A device to diagnose: a target the selectors name, or a device the discovery found (with
/// the type it announced).
struct PlannedDevice {
  TargetRef target;
  std::optional<std::uint16_t> type;
};

/// The devices the selectors name, else every device the discovery found. A failed resolution
/// other than "no device" becomes the diagnosis' error.
std::vector<PlannedDevice> plan_devices(const RunContext& context, const DeviceSelection& selection,
                                        const cli::doctor::HostFacts& facts,
                                        std::optional<std::string>& diagnosis_error) {
  std::vector<PlannedDevice> planned;
  if (cli::doctor::has_target_filter(context.target)) {
    auto resolved = resolve_targets(selection);
    if (!resolved) {
      if (resolved.error().reason != CliErrorCode::NoDevice)
        diagnosis_error = resolved.error().message;
    } else {
      for (TargetRef& t : *resolved) planned.push_back({std::move(t), std::nullopt});
    }
  } else {
    for (const FoundDevice& d : facts.discovered.value_or(std::vector<FoundDevice>{})) {
      planned.push_back({{TargetRef::Kind::Serial, d.serial_number}, d.device_type});
    }
  }
  return planned;
}

/// Over a session of its own, the second-generation hand's snapshot (when `dumpable`) and the
/// device's flash log, written into `devices`; what fails is noted in `record`. False when a
/// stop signal came.
bool collect_device_files(const DeviceSelection& selection, const TargetRef& target, bool dumpable,
                          const fs::path& devices, const std::string& stamp, DeviceRecord& record) {
  std::error_code ec;
  fs::create_directories(devices, ec);
  if (ec) {
    const std::string text =
        fmt::format("failed to create devices directory {}: {}", devices.string(), ec.message());
    if (dumpable) record.snapshot_error = text;
    record.flash_error = text;
    return true;
  }
  auto session = open_device_session(selection, target, "logs-export", false);
  if (!session) {
    if (interrupted()) return false;
    if (dumpable) record.snapshot_error = session.error().message;
    record.flash_error = session.error().message;
    return true;
  }
  if (dumpable) {
    auto snapshot = dump_hand2_logs(session->device, interrupted);
    if (interrupted()) {
      close_device_session(*session);
      return false;
    }
    if (snapshot) {
      if (auto written = write_device_snapshot(devices, *snapshot, record.sn, stamp)) {
        record.snapshot_path = *written;
        record.snapshot_failures = snapshot->failures.size();
      } else {
        record.snapshot_error = written.error();
      }
    } else {
      record.snapshot_error = snapshot.error();
    }
  }
  FlashOutcome flash =
      export_device_flash_log(session->device, devices, record.sn, stamp, interrupted);
  record.flash_path = flash.path;
  record.flash_unsupported = flash.unsupported;
  record.flash_error = flash.error;
  close_device_session(*session);
  return !interrupted();
}

/// Diagnoses one device into `checkup`; a glove or a second-generation hand also gives its
/// files. Fails only when a stop signal came.
Result<DeviceRecord, CommandFailure> examine_device(const DeviceSelection& selection,
                                                    const PlannedDevice& p, const fs::path& staging,
                                                    const std::string& stamp,
                                                    cli::doctor::Checkup& checkup) {
  DeviceRecord record;
  const cli::doctor::DeviceDiagnosis diagnosis =
      cli::doctor::diagnose_device(selection, p.target, p.type);
  if (interrupted()) return stopped();
  record.sn = diagnosis.serial.empty() ? p.target.text : diagnosis.serial;
  if (!diagnosis.nodes) {
    record.connect_error = diagnosis.nodes.error().message;
    return record;
  }
  cli::doctor::add_device_section(checkup, diagnosis);
  if (cli::doctor::list_verdict(*diagnosis.nodes) == cli::doctor::ItemVerdict::Fail)
    record.diagnosis_failed_checks = true;
  const std::uint16_t type = diagnosis.device_type.value_or(p.type.value_or(0));
  if (type != 1 && type != 2) return record;
  if (!collect_device_files(selection, p.target, type == 2, staging / "devices", stamp, record))
    return stopped();
  return record;
}

/// The doctor's checkup of the host and of each device, and what the devices gave.
struct DeviceSurvey {
  cli::doctor::Checkup checkup;
  std::optional<std::string> diagnosis_error;
  std::vector<DeviceRecord> records;
};

Result<DeviceSurvey, CommandFailure> survey_devices(const RunContext& context,
                                                    const fs::path& staging) {
  DeviceSelection selection = selection_of(context);
  selection.spec = command_spec_for("ovix doctor");
  // The host facts' discovery (a scan, then a probe of each device found) is waited for unless
  // Ctrl+C comes first, which ends the export (its staging folder removed) as interrupted.
  // The diagnosis travels beside host_snapshot.json and masks the MAC addresses as it does.
  std::function<cli::doctor::HostFacts()> collect = [selection] {
    cli::doctor::HostFactOptions options;
    options.mask_mac_addresses = true;
    return cli::doctor::collect_host_facts(selection, options);
  };
  auto collected = run_unless_interrupted(std::move(collect));
  if (!collected) return stopped();
  if (!*collected) return fatal("host facts task panicked: " + collected->error());
  const cli::doctor::HostFacts facts = std::move(**collected);
  DeviceSurvey survey;
  survey.checkup.environment = facts.environment;
  if (facts.discovery)
    survey.checkup.devices.push_back({"Generic", std::nullopt, {*facts.discovery}});
  if (facts.scan_error) survey.diagnosis_error = *facts.scan_error;
  const std::vector<PlannedDevice> planned =
      plan_devices(context, selection, facts, survey.diagnosis_error);
  const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
  for (const PlannedDevice& p : planned) {
    auto record = examine_device(selection, p, staging, stamp, survey.checkup);
    if (!record) return fail(std::move(record.error()));
    survey.records.push_back(std::move(*record));
  }
  if (interrupted()) return stopped();
  return survey;
}

/// What the collecting steps left in the staging folder.
struct Gathered {
  SelectedLogs logs;
  ::ovix::doctor::ExportSummary summary;
  DeviceSurvey devices;
  calib::CollectedCalibrationRecordings calibration;
  RecordingsExportResult recordings;
};

/// host_snapshot.json and doctor_diagnosis.json.
Result<void, CommandFailure> write_host_files(const fs::path& staging,
                                              const ::ovix::doctor::HostSnapshot& snapshot,
                                              const cli::doctor::ItemReport& diagnosis) {
  if (auto ok = write_text_file(staging / "host_snapshot.json",
                                ::ovix::doctor::host_snapshot_json(snapshot));
      !ok) {
    return fatal("failed to write host_snapshot.json: " + ok.error());
  }
  std::string text;
  base::json::Writer w(text, base::json::Style::Pretty);
  cli::doctor::write_json(w, diagnosis);
  if (auto ok = write_text_file(staging / "doctor_diagnosis.json", text); !ok) {
    return fatal("failed to write doctor_diagnosis.json: " + ok.error());
  }
  return {};
}

/// The failure entries of one device; whether it has any.
bool add_device_failures(const DeviceRecord& r, const fs::path& staging,
                         std::vector<ExportFailureEntry>& failures) {
  bool trouble = false;
  auto add = [&](const char* stage, const std::optional<std::string>& error) {
    if (!error) return;
    failures.push_back({stage, std::nullopt, fmt::format("device {}: {}", r.sn, *error)});
    trouble = true;
  };
  add("device_connect", r.connect_error);
  add("device_diagnosis", r.diagnosis_error);
  add("flash", r.flash_error);
  add("device_snapshot", r.snapshot_error);
  if (r.snapshot_path && r.snapshot_failures != 0) {
    failures.push_back(
        {"device_snapshot_fields", bundle_relative(*r.snapshot_path, staging),
         fmt::format("device {}: {} field(s) failed to collect \u2014 see device snapshot failures",
                     r.sn, r.snapshot_failures)});
    trouble = true;
  }
  if (r.diagnosis_failed_checks) {
    failures.push_back({"device_diagnosis_checks", std::nullopt,
                        fmt::format("device {}: diagnosis has failing checks", r.sn)});
    trouble = true;
  }
  return trouble;
}

/// Every failure in the manifest's order: the log export's, the diagnosis', each device's, the
/// calibration recordings', the managed recordings'; `device_trouble` when a device has one.
struct ExportFailures {
  std::vector<ExportFailureEntry> entries;
  bool device_trouble = false;
};

ExportFailures collect_failures(const Gathered& g, const fs::path& staging) {
  ExportFailures failures;
  auto& out = failures.entries;
  for (const ::ovix::doctor::LogExportFailure& f : g.summary.failures) {
    out.push_back(
        {f.stage,
         f.file_name ? std::optional<std::string>(f.file_name->generic_string()) : std::nullopt,
         f.message});
  }
  if (g.devices.diagnosis_error)
    out.push_back({"diagnosis", std::nullopt, *g.devices.diagnosis_error});
  for (const DeviceRecord& r : g.devices.records) {
    if (add_device_failures(r, staging, out)) failures.device_trouble = true;
  }
  for (const auto& f : g.calibration.failures) out.push_back(f);
  for (const auto& f : g.recordings.failures) out.push_back(f);
  return failures;
}

ExportManifest export_manifest(const ExportScope& scope, const ExportArgs& args,
                               const std::string& env_id, const std::string& exported_at,
                               const Gathered& g, const fs::path& staging,
                               const ExportFailures& failures) {
  ExportManifest m;
  m.env_id = env_id;
  m.exported_at = exported_at;
  m.date_range = {::ovix::doctor::format_log_date(scope.from),
                  ::ovix::doctor::format_log_date(scope.to)};
  m.log_sources = scope.source_words;
  ManifestCollections& c = m.collections;
  c.text_and_dump_bin_log.include_dump_bin = args.with_dump;
  for (const ::ovix::doctor::ExportedLogFile& f : g.summary.exported) {
    c.text_and_dump_bin_log.files.push_back(
        {bundle_relative(staging / f.relative_path, staging), f.kind, f.size_bytes});
  }
  std::vector<std::string> unsupported;
  for (const DeviceRecord& r : g.devices.records) {
    if (r.snapshot_path)
      c.device_snapshots.devices.push_back(
          {r.sn, "ovix_hand_2", bundle_relative(*r.snapshot_path, staging)});
    if (r.flash_unsupported) unsupported.push_back(r.sn);
    if (r.flash_path)
      c.flash_logs.devices.push_back({r.sn, bundle_relative(*r.flash_path, staging)});
  }
  if (!unsupported.empty()) c.flash_logs.unsupported_devices = std::move(unsupported);
  c.calibration_recordings = g.calibration.section;
  if (!args.recordings.empty()) c.recordings = g.recordings.section;
  m.failures = failures.entries;
  return m;
}

/// Packs `staging` into a temporary beside `bundle` (its folder made first), then puts it at
/// `bundle` and gives its size. Putting it there is the export's change: a stop before it (one
/// that ends the packing too) leaves what was at the path as it was and no temporary; once it
/// has begun, the bundle is put in place and reported, whatever stop comes meanwhile. A FIFO or
/// a device at `bundle` gets the bundle's bytes instead of being replaced; a stop ends that
/// stream (the wait for a FIFO's reader too), and what went in by then is said in a warning.
Result<std::uint64_t, CommandFailure> pack_bundle(const fs::path& staging, const fs::path& bundle,
                                                  bool human) {
  if (interrupted()) return stopped();
  StatusSpinner pack_spinner = start_status_spinner(!human, "Packing the support package");
  std::error_code ec;
  if (bundle.has_parent_path()) fs::create_directories(bundle.parent_path(), ec);
  if (ec) {
    stop_status_spinner(pack_spinner);
    return fatal("failed to create output directory: " + ec.message());
  }
  auto packed = ::ovix::doctor::pack_directory(staging, bundle, 6, interrupted);
  stop_status_spinner(pack_spinner);
  if (!packed && interrupted()) return stopped();
  if (!packed) return fatal("failed to create zip bundle: " + packed.error().message);
  if (const auto& at = test_seams().bundle_packed) at();
  if (!begin_change()) return stopped();
  if (const auto& at = test_seams().bundle_placing) at();
  auto placed = packed->place(interrupted);
  if (!placed && placed.error().code == std::errc::operation_canceled) {
    print_warning(placed.error().message);
    return stopped();
  }
  if (!placed) return fatal("failed to create zip bundle: " + placed.error().message);
  return placed->bytes;
}

/// How the diagnosis went: failed, skipped without devices, completed with failures, or ok.
std::string diagnosis_summary(const DeviceSurvey& devices, bool device_trouble) {
  if (devices.diagnosis_error) return "failed: " + *devices.diagnosis_error;
  if (devices.records.empty()) return "skipped (no device found)";
  if (device_trouble) return "completed (with failures)";
  return "ok";
}

ExportRenderReport export_report(const ExportScope& scope, const ExportArgs& args,
                                 const Gathered& g, const ExportFailures& failures,
                                 const fs::path& bundle, std::uint64_t bytes) {
  ExportRenderReport report;
  report.log_directory = path_text(scope.log_dir);
  report.date_range = fmt::format("{} .. {}", ::ovix::doctor::format_log_date(scope.from),
                                  ::ovix::doctor::format_log_date(scope.to));
  report.text_sources = scope.source_words;
  report.include_dump = args.with_dump;
  report.discovered = g.logs.discovered;
  report.selected = g.logs.files.size();
  report.exported = g.summary.exported.size();
  report.diagnosis_summary = diagnosis_summary(g.devices, failures.device_trouble);
  for (const DeviceRecord& r : g.devices.records) {
    report.flash_logs += r.flash_path ? 1 : 0;
    report.device_snapshots += r.snapshot_path ? 1 : 0;
  }
  const std::uint64_t requested = args.recordings.size();
  const std::uint64_t refused = g.recordings.failures.size();
  report.recordings = requested > refused ? requested - refused : 0;
  report.output_path = path_text(bundle);
  report.output_size = format_export_size(bytes);
  report.failures = failures.entries.size();
  for (const ExportFailureEntry& f : failures.entries) {
    report.failed_items.push_back(f.path ? fmt::format("{} ({}): {}", f.stage, *f.path, f.error)
                                         : fmt::format("{}: {}", f.stage, f.error));
  }
  report.logs_summary = g.summary.exported.empty() ? "skipped (no log files exported)" : "ok";
  return report;
}
}  // namespace

std::optional<std::string> bundle_size_warning(std::uint64_t bytes) {
  if (bytes <= kSizeWarningBytes) return std::nullopt;
  return std::string("bundle exceeds 300 MB \u2014 consider using --days to narrow the range");
}

Result<fs::path, std::string> resolve_bundle_path(const std::optional<std::string>& output,
                                                  const std::string& file_name) {
  if (!output) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(ec.message());
    return cwd / file_name;
  }
  std::error_code ec;
  if (output->ends_with('/') || output->ends_with('\\') || fs::is_directory(*output, ec)) {
    return fs::path(*output) / file_name;
  }
  return fs::path(*output);
}

std::string human_text(const ExportRenderReport& r) {
  auto accent = [](std::string_view t) { return paint_shown(kAccentStyle, t); };
  std::string out;
  out += fmt::format("\nLog directory: {}\n", accent(r.log_directory));
  out += fmt::format("Date range: {}\n", accent(r.date_range));
  out +=
      fmt::format("Text sources: {}\n", accent(fmt::format("{}", fmt::join(r.text_sources, ", "))));
  out += fmt::format("Include dumps: {}\n", accent(r.include_dump ? "yes" : "no"));
  out += fmt::format("Discovered: {}, selected: {}, exported: {}\n",
                     accent(std::to_string(r.discovered)), accent(std::to_string(r.selected)),
                     accent(std::to_string(r.exported)));
  out += fmt::format("\nLogs: {}\n", paint_shown(r.logs_summary == "ok" ? kSuccessStyle : kDimStyle,
                                                 r.logs_summary));
  out += fmt::format("\nSnapshot: {}\n", paint_shown(kSuccessStyle, r.snapshot_status));
  out += fmt::format(
      "Diagnosis: {}\n",
      paint_shown(r.diagnosis_summary == "ok" ? kSuccessStyle : kDimStyle, r.diagnosis_summary));
  if (r.device_snapshots != 0 || r.flash_logs != 0) {
    out += fmt::format("Device state: {} snapshot(s), {} flash log(s)\n",
                       accent(std::to_string(r.device_snapshots)),
                       accent(std::to_string(r.flash_logs)));
  }
  if (r.recordings != 0) {
    out += fmt::format("Recordings: {} run(s), raw data (not redacted)\n",
                       accent(std::to_string(r.recordings)));
  }
  if (r.failures != 0) {
    out += fmt::format("{} failures: {}\n", paint_shown(kErrorStyle, std::to_string(r.failures)),
                       paint_shown(kDimStyle, "see manifest.json for details"));
    for (const std::string& item : r.failed_items) out += fmt::format("  - {}\n", item);
  }
  out += fmt::format("\nOutput: {} ({})\n", paint_shown(kStrongAccentStyle, r.output_path),
                     accent(r.output_size));
  for (const std::string& warning : r.warnings) {
    out += fmt::format("{} {}\n", paint_shown(kWarningStyle, "warning:"), warning);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write_json(base::json::Writer& w, const ExportRenderReport& r) {
  core::codec::write_json(w, r);
}

CommandResult run_logs_export(RunContext& context, const ExportArgs& args) {
  const bool human = context.mode == OutputMode::Human;
  auto scope = export_scope(args);
  if (!scope) return fail(std::move(scope.error()));
  std::vector<std::string> warnings;
  Gathered g;
  g.logs = select_log_files(*scope, args.with_dump, warnings);

  StatusSpinner snapshot_spinner = start_status_spinner(!human, "collecting host snapshot");
  const ::ovix::doctor::HostSnapshot snapshot = ::ovix::doctor::collect_redacted_host_snapshot();
  stop_status_spinner(snapshot_spinner);
  if (interrupted()) return stopped();
  auto staging = make_temp_tree();
  if (!staging) return fatal("failed to create staging directory: " + staging.error());
  const BundleName name = bundle_name(snapshot);
  auto bundle = resolve_bundle_path(args.output, name.file_name);
  if (!bundle) return fatal(bundle.error());
  if (const auto refusal = platform::output_refusal(platform::output_place(*bundle))) {
    return fail(CliError::make(
        CliErrorCode::InvalidValue,
        fmt::format("cannot write the bundle to {}: {}", path_text(*bundle), *refusal)));
  }

  StatusSpinner log_spinner = start_status_spinner(
      !human,
      fmt::format("exporting {} log file(s) \u2014 this may take a moment", g.logs.files.size()));
  auto summary = stage_text_logs(g.logs.files, args.with_dump, staging->path());
  stop_status_spinner(log_spinner);
  if (!summary) return fail(std::move(summary.error()));
  g.summary = std::move(*summary);
  if (interrupted()) return stopped();

  auto devices = survey_devices(context, staging->path());
  if (!devices) return fail(std::move(devices.error()));
  g.devices = std::move(*devices);
  const cli::doctor::ItemReport diagnosis_report =
      cli::doctor::render_doctor_report(g.devices.checkup, false);
  g.calibration = calib::collect_calibration_recordings(
      staging->path() / "calibration-recordings", calib::ExportDateRange{scope->from, scope->to});
  std::optional<fs::path> recordings_dir;
  if (auto data = ovix_data_dir()) recordings_dir = *data / "recordings";
  g.recordings = export_recordings(args.recordings, recordings_dir, staging->path());

  if (auto written = write_host_files(staging->path(), snapshot, diagnosis_report); !written) {
    return fail(std::move(written.error()));
  }
  const std::string exported_at = local_time_text("%Y-%m-%dT%H:%M:%S%z");
  const ExportFailures failures = collect_failures(g, staging->path());
  const ExportManifest manifest =
      export_manifest(*scope, args, name.env_id, exported_at, g, staging->path(), failures);
  if (auto ok = write_text_file(staging->path() / "manifest.json", manifest_json(manifest)); !ok) {
    return fatal("failed to write manifest.json: " + ok.error());
  }

  auto bytes = pack_bundle(staging->path(), *bundle, human);
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto warning = bundle_size_warning(*bytes)) warnings.push_back(*warning);
  ExportRenderReport report = export_report(*scope, args, g, failures, *bundle, *bytes);
  report.warnings = std::move(warnings);
  report.exported_at = exported_at;
  if (auto shown = render_report(context.mode, report); !shown) return fatal(shown.error().message);
  return failures.entries.empty() ? 0u : 1u;
}

}  // namespace ovix::cli::logs
