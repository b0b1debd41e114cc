#include "commands/logs/logs_export.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/interrupt.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "cli/progress.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "cli/unless_interrupted.hpp"
#include "commands/calib/recordings_export.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/data_dir.hpp"
#include "commands/doctor/checkup.hpp"
#include "commands/doctor/report.hpp"
#include "commands/logs/log_sources.hpp"
#include "commands/logs/device_logs.hpp"
#include "commands/logs/hand_snapshot.hpp"
#include "commands/logs/logs_list.hpp"
#include "commands/logs/recordings_export.hpp"
#include "doctor/host_snapshot.hpp"
#include "doctor/log_export.hpp"
#include "doctor/zip_directory.hpp"
#include "logging/cli_logging.hpp"
#include "output/report.hpp"
#include "output/style.hpp"
#include "output/value_format.hpp"
#include "sdk/logs/flash_export.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;
using ::ovix::doctor::LogDate;

constexpr std::uint64_t kSizeWarningBytes = 314'572'800;

/// A fresh private temporary folder, removed with everything in it when the object goes.
struct TempTree {
  fs::path path;
  TempTree() = default;
  TempTree(TempTree&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
  TempTree& operator=(TempTree&&) = delete;
  ~TempTree() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<TempTree, std::string> make_temp_tree() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string name = (base / "ovix-logs-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return fail(std::string(std::strerror(errno)));  // 0700
  TempTree tree;
  tree.path = name;
  return tree;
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

struct DeviceRecord {
  std::string sn;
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

struct Failure {
  std::string stage;
  std::optional<std::string> path;
  std::string error;
};

void write_failures(base::json::Writer& w, const std::vector<Failure>& failures) {
  w.begin_array();
  for (const Failure& f : failures) {
    w.begin_object();
    w.key("stage");
    w.string(f.stage);
    w.key("path");
    if (f.path) {
      w.string(*f.path);
    } else {
      w.null();
    }
    w.key("error");
    w.string(f.error);
    w.end_object();
  }
  w.end_array();
}

void write_string_list(base::json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

void write_calibration_section(base::json::Writer& w, const calib::CalibrationRecordingsExport& s) {
  w.begin_object();
  w.key("redacted");
  w.boolean(s.redacted);
  w.key("data_class");
  w.string(s.data_class);
  w.key("discovered_runs");
  w.integer(s.discovered_runs);
  w.key("selected_runs");
  w.integer(s.selected_runs);
  w.key("exported_runs");
  w.integer(s.exported_runs);
  w.key("exported_files");
  w.integer(s.exported_files);
  w.key("runs");
  w.begin_array();
  for (const calib::CalibrationRunExportEntry& run : s.runs) {
    w.begin_object();
    w.key("run_id");
    w.string(run.run_id);
    w.key("source");
    w.string(run.source);
    w.key("status");
    w.string(run.status);
    w.key("started_at");
    w.string(run.started_at);
    w.key("ended_at");
    if (run.ended_at) {
      w.string(*run.ended_at);
    } else {
      w.null();
    }
    w.key("time_basis");
    w.string(run.time_basis);
    w.key("partial_snapshot");
    w.boolean(run.partial_snapshot);
    w.key("files");
    write_string_list(w, run.files);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

Result<void, std::string> write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail(std::string(std::strerror(errno)));
  return {};
}

CommandResult fatal(std::string text) { return fail(sdk_error_failure(std::move(text))); }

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
  out += fmt::format("Text sources: {}\n", accent(fmt::format("{}", fmt::join(r.text_sources, ", "))));
  out += fmt::format("Include dumps: {}\n", accent(r.include_dump ? "yes" : "no"));
  out += fmt::format("Discovered: {}, selected: {}, exported: {}\n", accent(std::to_string(r.discovered)),
                     accent(std::to_string(r.selected)), accent(std::to_string(r.exported)));
  out += fmt::format("\nLogs: {}\n", paint_shown(r.logs_summary == "ok" ? kSuccessStyle : kDimStyle, r.logs_summary));
  out += fmt::format("\nSnapshot: {}\n", paint_shown(kSuccessStyle, r.snapshot_status));
  out += fmt::format("Diagnosis: {}\n",
                     paint_shown(r.diagnosis_summary == "ok" ? kSuccessStyle : kDimStyle, r.diagnosis_summary));
  if (r.device_snapshots != 0 || r.flash_logs != 0) {
    out += fmt::format("Device state: {} snapshot(s), {} flash log(s)\n", accent(std::to_string(r.device_snapshots)),
                       accent(std::to_string(r.flash_logs)));
  }
  if (r.recordings != 0) {
    out += fmt::format("Recordings: {} run(s), raw data (not redacted)\n", accent(std::to_string(r.recordings)));
  }
  if (r.failures != 0) {
    out += fmt::format("{} failures: {}\n", paint_shown(kErrorStyle, std::to_string(r.failures)),
                       paint_shown(kDimStyle, "see manifest.json for details"));
    for (const std::string& item : r.failed_items) out += fmt::format("  - {}\n", item);
  }
  out += fmt::format("\nOutput: {} ({})\n", paint_shown(kStrongAccentStyle, r.output_path), accent(r.output_size));
  for (const std::string& warning : r.warnings) {
    out += fmt::format("{} {}\n", paint_shown(kWarningStyle, "warning:"), warning);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write_json(base::json::Writer& w, const ExportRenderReport& r) {
  w.begin_object();
  w.key("log_directory");
  w.string(r.log_directory);
  w.key("date_range");
  w.string(r.date_range);
  w.key("text_sources");
  write_string_list(w, r.text_sources);
  w.key("include_dump");
  w.boolean(r.include_dump);
  w.key("discovered");
  w.integer(r.discovered);
  w.key("selected");
  w.integer(r.selected);
  w.key("exported");
  w.integer(r.exported);
  w.key("snapshot_status");
  w.string(r.snapshot_status);
  w.key("diagnosis_summary");
  w.string(r.diagnosis_summary);
  w.key("device_snapshots");
  w.integer(r.device_snapshots);
  w.key("flash_logs");
  w.integer(r.flash_logs);
  w.key("recordings");
  w.integer(r.recordings);
  w.key("output_path");
  w.string(r.output_path);
  w.key("output_size");
  w.string(r.output_size);
  w.key("failures");
  w.integer(r.failures);
  w.key("failed_items");
  write_string_list(w, r.failed_items);
  w.key("logs_summary");
  w.string(r.logs_summary);
  w.key("warnings");
  write_string_list(w, r.warnings);
  w.key("exported_at");
  w.string(r.exported_at);
  w.end_object();
}

CommandResult run_logs_export(RunContext& context, const ExportArgs& args) {
  const OutputMode mode = context.mode;
  const bool human = mode == OutputMode::Human;
  // 1-3. Log directory, dates, sources.
  auto log_dir = cli_log_dir();
  if (!log_dir) return fatal(log_dir.error().message);
  const LogDate today = local_today();
  const long long days = static_cast<long long>(args.days.value_or(1));
  const LogDate from{std::chrono::sys_days{today} - std::chrono::days{days - 1}};
  auto parsed = parse_log_sources(args.source, "export");
  if (!parsed) return fail(CliError::make(CliErrorCode::InvalidValue, parsed.error()));
  std::vector<std::string> source_words;
  if (args.source.empty()) {
    source_words = {"sdk", "studio", "stderr", "cli"};
  } else {
    for (const std::string& s : args.source) source_words.push_back(base::ascii_lower(s));
  }
  const LogSourceSet chosen =
      parsed->empty() ? LogSourceSet{LogSource::Sdk, LogSource::Stderr, LogSource::Studio, LogSource::Cli} : *parsed;

  // 4-5. The files.
  std::vector<std::string> warnings;
  ::ovix::doctor::LogQuery query;
  query.directory = *log_dir;
  query.from = from;
  query.to = today;
  query.source_filter_enabled = true;
  for (LogSource s : chosen) query.sources.insert(::ovix::doctor::LogSource::from_prefix(to_string(s)));
  std::vector<::ovix::doctor::LogFileEntry> selected;
  std::uint64_t discovered = 0;
  if (auto found = ::ovix::doctor::discover_log_files(query)) {
    discovered = found->size();
    for (auto& f : *found) {
      if (!f.is_binary) selected.push_back(std::move(f));
    }
  } else {
    warnings.push_back("failed to scan log directory: " + found.error().message);
  }
  if (args.with_dump) {
    ::ovix::doctor::LogQuery dumps = query;
    dumps.source_filter_enabled = false;
    dumps.sources.clear();
    if (auto found = ::ovix::doctor::discover_log_files(dumps)) {
      for (auto& f : *found) {
        if (f.is_binary) selected.push_back(std::move(f));
      }
    } else {
      warnings.push_back("failed to scan dump directory: " + found.error().message);
    }
  }

  // 6-8. Host snapshot, staging, the bundle's name.
  StatusSpinner snapshot_spinner = start_status_spinner(!human, "collecting host snapshot");
  const ::ovix::doctor::HostSnapshot snapshot = ::ovix::doctor::collect_redacted_host_snapshot();
  stop_status_spinner(snapshot_spinner);
  // A stop signal ends the export between its steps; the staging folders go with their owners.
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  auto staging = make_temp_tree();
  if (!staging) return fatal("failed to create staging directory: " + staging.error());
  const std::string machine = snapshot.system.machine_id.value_or("");
  const std::string env_id = machine.empty() ? std::string("unknown") : sdk::file_safe_name(machine.substr(0, 6));
  const std::string file_name = fmt::format("ovix-logs-{}-{}.zip", env_id, local_time_text("%Y%m%d-%H%M%S"));
  auto bundle = resolve_bundle_path(args.output, file_name);
  if (!bundle) return fatal(bundle.error());

  // 9-12. The text logs.
  StatusSpinner log_spinner = start_status_spinner(
      !human, fmt::format("exporting {} log file(s) \u2014 this may take a moment", selected.size()));
  auto log_staging = make_temp_tree();
  if (!log_staging) return fatal("failed to create log staging directory: " + log_staging.error());
  ::ovix::doctor::ExportSummary summary;
  if (!selected.empty()) {
    ::ovix::doctor::ExportOptions options;
    options.parallel = selected.size() >= 2;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    options.jobs = static_cast<unsigned>(std::min<std::size_t>(cores, selected.size()));
    options.output = log_staging->path / "out";
    options.include_binary = args.with_dump;
    options.pseudonymize = true;
    auto exported = ::ovix::doctor::export_logs(selected, options);
    if (!exported) {
      stop_status_spinner(log_spinner);
      return fatal("log export failed: " + exported.error().message);
    }
    summary = std::move(*exported);
    std::error_code ec;
    if (fs::exists(options.output / "logs", ec)) {
      fs::rename(options.output / "logs", staging->path / "logs", ec);
      if (ec) {
        stop_status_spinner(log_spinner);
        return fatal("failed to move logs into staging: " + ec.message());
      }
    }
  }
  stop_status_spinner(log_spinner);
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));

  // 13-16. The doctor's checkup and the devices.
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
  if (!collected) return fail(CommandFailure(interrupted_connect_error()));
  if (!*collected) return fatal("host facts task panicked: " + collected->error());
  const cli::doctor::HostFacts facts = std::move(**collected);
  cli::doctor::Checkup checkup;
  checkup.environment = facts.environment;
  if (facts.discovery) checkup.devices.push_back({"Generic", std::nullopt, {*facts.discovery}});
  std::optional<std::string> diagnosis_error;
  if (facts.scan_error) diagnosis_error = *facts.scan_error;
  // The devices: those the selectors name, else every device the discovery found.
  struct Planned {
    TargetRef target;
    std::optional<std::uint16_t> type;
  };
  std::vector<Planned> planned;
  if (cli::doctor::has_target_filter(context.target)) {
    auto resolved = resolve_targets(selection);
    if (!resolved) {
      if (resolved.error().reason != CliErrorCode::NoDevice) diagnosis_error = resolved.error().message;
    } else {
      for (TargetRef& t : *resolved) planned.push_back({std::move(t), std::nullopt});
    }
  } else {
    for (const FoundDevice& d : facts.discovered.value_or(std::vector<FoundDevice>{})) {
      planned.push_back({{TargetRef::Kind::Serial, d.serial_number}, d.device_type});
    }
  }
  const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
  std::vector<DeviceRecord> records;
  for (const Planned& p : planned) {
    DeviceRecord record;
    const TargetRef& target = p.target;
    const cli::doctor::DeviceDiagnosis diagnosis = cli::doctor::diagnose_device(selection, target, p.type);
    // Ctrl+C during a connect ends the export (its staging folder removed) as interrupted.
    if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
    record.sn = diagnosis.serial.empty() ? target.text : diagnosis.serial;
    if (!diagnosis.nodes) {
      record.connect_error = diagnosis.nodes.error().message;
      records.push_back(std::move(record));
      continue;
    }
    cli::doctor::add_device_section(checkup, diagnosis);
    if (cli::doctor::list_verdict(*diagnosis.nodes) == cli::doctor::ItemVerdict::fail) record.diagnosis_failed_checks = true;
    // The second-generation hand's snapshot; the glove and that hand keep a flash log.
    const std::uint16_t type = diagnosis.device_type.value_or(p.type.value_or(0));
    const bool dumpable = type == 2;
    if (type == 1 || type == 2) {
      const fs::path devices = staging->path / "devices";
      std::error_code ec;
      fs::create_directories(devices, ec);
      if (ec) {
        const std::string text =
            fmt::format("failed to create devices directory {}: {}", devices.string(), ec.message());
        if (dumpable) record.snapshot_error = text;
        record.flash_error = text;
      } else if (auto session = open_device_session(selection, target, "logs-export", false)) {
        if (dumpable) {
          if (auto snapshot = dump_hand2_logs(session->device)) {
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
        FlashOutcome flash = export_device_flash_log(session->device, devices, record.sn, stamp, interrupted);
        record.flash_path = flash.path;
        record.flash_unsupported = flash.unsupported;
        record.flash_error = flash.error;
        close_device_session(*session);
        if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
      } else {
        if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
        if (dumpable) record.snapshot_error = session.error().message;
        record.flash_error = session.error().message;
      }
    }
    records.push_back(std::move(record));
  }
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  const cli::doctor::ItemReport diagnosis_report = cli::doctor::render_doctor_report(checkup, false);

  // 17-18. Recordings.
  const calib::ExportDateRange range{from, today};
  const calib::CollectedCalibrationRecordings calibration =
      calib::collect_calibration_recordings(staging->path / "calibration-recordings", range);
  std::optional<fs::path> recordings_dir;
  if (auto data = ovix_data_dir()) recordings_dir = *data / "recordings";
  const RecordingsExportResult recordings = export_recordings(args.recordings, recordings_dir, staging->path);

  // 19-20. Host snapshot and diagnosis files.
  if (auto ok = write_text_file(staging->path / "host_snapshot.json", ::ovix::doctor::host_snapshot_json(snapshot)); !ok) {
    return fatal("failed to write host_snapshot.json: " + ok.error());
  }
  {
    std::string text;
    base::json::Writer w(text, base::json::Style::Pretty);
    cli::doctor::write_json(w, diagnosis_report);
    if (auto ok = write_text_file(staging->path / "doctor_diagnosis.json", text); !ok) {
      return fatal("failed to write doctor_diagnosis.json: " + ok.error());
    }
  }
  const std::string exported_at = local_time_text("%Y-%m-%dT%H:%M:%S%z");

  // The failures, in their order.
  std::vector<Failure> failures;
  for (const ::ovix::doctor::LogExportFailure& f : summary.failures) {
    failures.push_back({f.stage, f.file_name ? std::optional<std::string>(f.file_name->generic_string()) : std::nullopt,
                        f.message});
  }
  if (diagnosis_error) failures.push_back({"diagnosis", std::nullopt, *diagnosis_error});
  bool device_trouble = false;
  for (const DeviceRecord& r : records) {
    auto add = [&](const char* stage, const std::optional<std::string>& error) {
      if (!error) return;
      failures.push_back({stage, std::nullopt, fmt::format("device {}: {}", r.sn, *error)});
      device_trouble = true;
    };
    add("device_connect", r.connect_error);
    add("device_diagnosis", r.diagnosis_error);
    add("flash", r.flash_error);
    add("device_snapshot", r.snapshot_error);
    if (r.snapshot_path && r.snapshot_failures != 0) {
      failures.push_back({"device_snapshot_fields", bundle_relative(*r.snapshot_path, staging->path),
                          fmt::format("device {}: {} field(s) failed to collect \u2014 see device snapshot failures",
                                      r.sn, r.snapshot_failures)});
      device_trouble = true;
    }
    if (r.diagnosis_failed_checks) {
      failures.push_back({"device_diagnosis_checks", std::nullopt,
                          fmt::format("device {}: diagnosis has failing checks", r.sn)});
      device_trouble = true;
    }
  }
  for (const auto& f : calibration.failures) failures.push_back({f.stage, f.path, f.error});
  for (const auto& f : recordings.failures) failures.push_back({f.stage, f.path, f.error});

  // 21. The manifest.
  {
    std::string text;
    base::json::Writer w(text, base::json::Style::Pretty);
    w.begin_object();
    w.key("schema_version");
    w.integer(3u);
    w.key("env_id");
    w.string(env_id);
    w.key("exported_at");
    w.string(exported_at);
    w.key("date_range");
    w.begin_object();
    w.key("from");
    w.string(::ovix::doctor::format_log_date(from));
    w.key("to");
    w.string(::ovix::doctor::format_log_date(today));
    w.end_object();
    w.key("log_sources");
    write_string_list(w, source_words);
    w.key("collections");
    w.begin_object();
    w.key("host_snapshot");
    w.begin_object();
    w.key("redacted");
    w.boolean(true);
    w.key("path");
    w.string("host_snapshot.json");
    w.end_object();
    w.key("doctor_diagnosis");
    w.begin_object();
    w.key("redacted");
    w.boolean(false);
    w.key("path");
    w.string("doctor_diagnosis.json");
    w.end_object();
    w.key("text_and_dump_bin_log");
    w.begin_object();
    w.key("redacted");
    w.boolean(true);
    w.key("include_dump_bin");
    w.boolean(args.with_dump);
    w.key("files");
    w.begin_array();
    for (const ::ovix::doctor::ExportedLogFile& f : summary.exported) {
      w.begin_object();
      w.key("path");
      w.string(bundle_relative(staging->path / f.relative_path, staging->path));
      w.key("kind");
      w.string(f.kind);
      w.key("size_bytes");
      w.integer(f.size_bytes);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    w.key("device_snapshots");
    w.begin_object();
    w.key("redacted");
    w.boolean(false);
    w.key("devices");
    w.begin_array();
    for (const DeviceRecord& r : records) {
      if (!r.snapshot_path) continue;
      w.begin_object();
      w.key("sn");
      w.string(r.sn);
      w.key("device_type");
      w.string("ovix_hand_2");
      w.key("path");
      w.string(bundle_relative(*r.snapshot_path, staging->path));
      w.end_object();
    }
    w.end_array();
    w.end_object();
    w.key("flash_logs");
    w.begin_object();
    w.key("redacted");
    w.boolean(false);
    w.key("devices");
    w.begin_array();
    std::vector<std::string> unsupported;
    for (const DeviceRecord& r : records) {
      if (r.flash_unsupported) unsupported.push_back(r.sn);
      if (!r.flash_path) continue;
      w.begin_object();
      w.key("sn");
      w.string(r.sn);
      w.key("path");
      w.string(bundle_relative(*r.flash_path, staging->path));
      w.end_object();
    }
    w.end_array();
    if (!unsupported.empty()) {
      w.key("unsupported_devices");
      write_string_list(w, unsupported);
    }
    w.end_object();
    w.key("calibration_recordings");
    write_calibration_section(w, calibration.section);
    if (!args.recordings.empty()) {
      w.key("recordings");
      w.begin_object();
      w.key("redacted");
      w.boolean(false);
      w.key("data_class");
      w.string(recordings.section.data_class);
      w.key("selected_runs");
      w.integer(recordings.section.selected_runs);
      w.key("exported_runs");
      w.integer(recordings.section.exported_runs);
      w.key("exported_files");
      w.integer(recordings.section.exported_files);
      w.key("runs");
      w.begin_array();
      for (const RecordingRunExportEntry& run : recordings.section.runs) {
        w.begin_object();
        w.key("run_id");
        w.string(run.run_id);
        w.key("status");
        w.string(run.status);
        w.key("complete");
        w.boolean(run.complete);
        w.key("files");
        write_string_list(w, run.files);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_object();
    w.key("failures");
    write_failures(w, failures);
    w.end_object();
    if (auto ok = write_text_file(staging->path / "manifest.json", text); !ok) {
      return fatal("failed to write manifest.json: " + ok.error());
    }
  }

  // 22-23. The ZIP.
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  StatusSpinner pack_spinner = start_status_spinner(!human, "Packing the support package");
  std::error_code ec;
  if (bundle->has_parent_path()) fs::create_directories(bundle->parent_path(), ec);
  if (ec) {
    stop_status_spinner(pack_spinner);
    return fatal("failed to create output directory: " + ec.message());
  }
  auto zipped = ::ovix::doctor::zip_directory(staging->path, *bundle, 6);
  stop_status_spinner(pack_spinner);
  if (!zipped) return fatal("failed to create zip bundle: " + zipped.error().message);
  if (interrupted()) {
    // Stopped while packing: the run ends as interrupted, and leaves no bundle it does not report.
    fs::remove(*bundle, ec);
    return fail(CommandFailure(interrupted_connect_error()));
  }
  const auto size = fs::file_size(*bundle, ec);
  const std::uint64_t bytes = ec ? zipped->bytes : static_cast<std::uint64_t>(size);
  if (auto warning = bundle_size_warning(bytes)) warnings.push_back(*warning);

  // 24. The report.
  ExportRenderReport report;
  report.log_directory = path_text(*log_dir);
  report.date_range = fmt::format("{} .. {}", ::ovix::doctor::format_log_date(from), ::ovix::doctor::format_log_date(today));
  report.text_sources = source_words;
  report.include_dump = args.with_dump;
  report.discovered = discovered;
  report.selected = selected.size();
  report.exported = summary.exported.size();
  if (diagnosis_error) {
    report.diagnosis_summary = "failed: " + *diagnosis_error;
  } else if (records.empty()) {
    report.diagnosis_summary = "skipped (no device found)";
  } else if (device_trouble) {
    report.diagnosis_summary = "completed (with failures)";
  } else {
    report.diagnosis_summary = "ok";
  }
  for (const DeviceRecord& r : records) {
    report.flash_logs += r.flash_path ? 1 : 0;
    report.device_snapshots += r.snapshot_path ? 1 : 0;
  }
  const std::uint64_t requested = args.recordings.size();
  report.recordings = requested > recordings.failures.size() ? requested - recordings.failures.size() : 0;
  report.output_path = path_text(*bundle);
  report.output_size = format_export_size(bytes);
  report.failures = failures.size();
  for (const Failure& f : failures) {
    report.failed_items.push_back(f.path ? fmt::format("{} ({}): {}", f.stage, *f.path, f.error)
                                         : fmt::format("{}: {}", f.stage, f.error));
  }
  report.logs_summary = summary.exported.empty() ? "skipped (no log files exported)" : "ok";
  report.warnings = std::move(warnings);
  report.exported_at = exported_at;
  if (auto shown = render_report(mode, report); !shown) return fatal(shown.error().message);
  return failures.empty() ? 0u : 1u;
}

}  // namespace ovix::cli::logs
