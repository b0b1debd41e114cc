/*
 * Answers the log directory and log listing commands. A listing turns its arguments into one
 * query, scans the directory, sorts what was found, makes a row of each file and hands the
 * finished report to render_report together with the output mode; human_text supplies the table
 * and write_json the document. Rows keep the date as a value, and only the document and the table
 * turn it into text. A failure on the way becomes a failed command result, while finding no files
 * is a normal report with exit code 0.
 */
#include "commands/logs/logs_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/test_seams.hpp"
#include "base/order/listing_order.hpp"
#include "base/text/utf8.hpp"
#include "base/time/local_date.hpp"
#include "cli/table.hpp"
#include "commands/logs/log_sources.hpp"
#include "core/codec/json_write_impl.hpp"
#include "logging/cli_logging.hpp"
#include "output/report.hpp"
#include "output/style.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;
using ::ovix::doctor::LogDate;

// Other leaves the switch and becomes a Named key that carries its own text, so such sources can
// be ordered by name; the fixed kinds need no text.
base::order::LogSourceKey source_key(const ::ovix::doctor::LogSource& s) {
  using K = ::ovix::doctor::LogSource::Kind;
  using O = base::order::LogSourceKind;
  switch (s.kind) {
    case K::Device:
      return {O::Device, {}};
    case K::Sdk:
      return {O::Sdk, {}};
    case K::StderrStream:
      return {O::Stderr, {}};
    case K::Studio:
      return {O::Studio, {}};
    case K::Cli:
      return {O::Cli, {}};
    case K::Other:
      break;
  }
  return {O::Named, s.other};
}

::ovix::doctor::LogSource doctor_source(LogSource s) {
  // Converts through the prefix text, so what to_string gives must be a prefix that from_prefix
  // maps to the same source.
  return ::ovix::doctor::LogSource::from_prefix(to_string(s));
}

/// The `logs list` document: the report with each file's date as "YYYY-MM-DD" after its source.
struct LogFileDocument {
  std::string source;
  std::string date;
  std::string file_name;
  std::string kind;
  std::uint64_t size_bytes = 0;
};
OVIX_FIELDS(LogFileDocument, source, date, file_name, kind, size_bytes);

struct LogListDocument {
  std::string directory;
  std::string date_range;
  std::optional<std::uint32_t> days;  ///< null for all time
  std::uint64_t total = 0;
  std::uint64_t shown = 0;
  std::vector<LogFileDocument> files;
};
OVIX_FIELDS(LogListDocument, directory, date_range, days, total, shown, files);

LogListDocument list_document(const LogListReport& r) {
  LogListDocument d{r.directory, r.date_range, r.days, r.total, r.shown, {}};
  for (const LogFileRow& row : r.files) {
    // Filled by position: the first four members are all strings, so a swapped pair would still
    // compile and put values under the wrong keys.
    d.files.push_back({row.source, ::ovix::doctor::format_log_date(row.date), row.file_name,
                       row.kind, row.size_bytes});
  }
  return d;
}

}  // namespace

std::chrono::sys_seconds logs_now() {
  // Rounds down, so dropping the fraction never moves the time into the next day.
  return std::chrono::floor<std::chrono::seconds>(
      test_seams().now.value_or(std::chrono::system_clock::now()));
}

std::string path_text(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

std::string human_text(const LogDirReport& report) { return report.path; }

void write_json(base::json::Writer& w, const LogDirReport& report) {
  core::codec::write_json(w, report);
}

std::string log_size_text(std::uint64_t bytes) {
  // 1024 bytes stay "1024 B"; 1025 / 1024 rounds to "1.0 KiB".
  if (bytes < 1025) return fmt::format("{} B", bytes);
  // MiB is the largest unit, so 5 GiB reads "5120.0 MiB".
  if (bytes >= 1'048'577) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
}

std::vector<std::string> log_table_header() { return {"Date", "Source", "Type", "File", "Size"}; }

std::string human_text(const LogListReport& r) {
  const std::string window =
      r.days ? fmt::format("(last {} day(s))", *r.days) : std::string("(all time)");
  std::string out = fmt::format("Log directory: {}\n", paint_shown(kAccentStyle, r.directory));
  out += fmt::format("Date range: {} {}\n", paint_shown(kAccentStyle, r.date_range),
                     paint_shown(kDimStyle, window));
  out += fmt::format("Total files: {}  (shown: {})\n",
                     paint_shown(kAccentStyle, std::to_string(r.total)),
                     paint_shown(kAccentStyle, std::to_string(r.shown)));
  if (r.files.empty()) {
    out += paint_shown(kDimStyle, "hint:") + " no log files found\n";
    return out;
  }
  Table table = new_table();
  std::vector<Cell> header;
  for (const std::string& h : log_table_header()) header.emplace_back(h);
  table.set_header(std::move(header));
  for (const LogFileRow& row : r.files) {
    // The cells must follow the order of log_table_header, which differs from the member order of
    // LogFileRow.
    table.add_row({::ovix::doctor::format_log_date(row.date), row.source, row.kind, row.file_name,
                   log_size_text(row.size_bytes)});
  }
  out += table.render();
  return out;
}

void write_json(base::json::Writer& w, const LogListReport& r) {
  core::codec::write_json(w, list_document(r));
}

LogFileRow log_file_row(const ::ovix::doctor::LogFileEntry& file) {
  LogFileRow row;
  row.source = std::string(file.source.text());
  row.file_name = file.file_name;
  row.kind = file.is_binary ? "dump" : "log";
  std::error_code ec;
  const auto size = fs::file_size(file.path, ec);
  // The file can vanish after the scan; the returned size is then not usable, so the row shows 0
  // and the listing goes on.
  row.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  row.date = file.date;
  return row;
}

void sort_log_files(std::vector<::ovix::doctor::LogFileEntry>& files) {
  std::stable_sort(
      files.begin(), files.end(),
      [](const ::ovix::doctor::LogFileEntry& a, const ::ovix::doctor::LogFileEntry& b) {
        if (a.date != b.date) return a.date > b.date;
        const auto ka = source_key(a.source);
        const auto kb = source_key(b.source);
        // Asked both ways round: if neither source comes before the other they rank equal, and the
        // file name decides. Returning the first answer alone would leave files of one source and
        // day unordered by name.
        if (base::order::log_source_before(ka, kb)) return true;
        if (base::order::log_source_before(kb, ka)) return false;
        return base::order::text_before(a.file_name, b.file_name);
      });
}

CommandResult run_logs_path(RunContext& context) {
  auto dir = cli_log_dir();
  if (!dir) return fail(sdk_error_failure(dir.error().message));
  if (auto shown = render_report(context.mode, LogDirReport{path_text(*dir)}); !shown) {
    return fail(sdk_error_failure(shown.error().message));
  }
  return 0u;
}

CommandResult run_logs_list(RunContext& context, const LogsListArgs& args) {
  auto dir = cli_log_dir();
  if (!dir) return fail(sdk_error_failure(dir.error().message));
  ::ovix::doctor::LogQuery query;
  // The clock is read once, so the query's moment and today's date cannot fall on different sides
  // of midnight.
  query.now = logs_now();
  const LogDate today = base::local_date(*query.now);
  query.directory = *dir;
  query.to = today;
  query.from = args.days ? base::days_before(today, *args.days) : base::earliest_date();
  auto sources = parse_log_sources(args.source, "list");
  if (!sources) {
    // A bad source value is reported as InvalidValue, unlike the directory and scan failures, and
    // before any scan starts.
    return fail(CliError::make(CliErrorCode::InvalidValue, sources.error()));
  }
  // Without --source: every text source (communication dumps are not listed).
  const LogSourceSet chosen = sources->empty() ? LogSourceSet{LogSource::Sdk, LogSource::Stderr,
                                                              LogSource::Studio, LogSource::Cli}
                                               : *sources;
  // The chosen set is never empty here, so the filter always has at least one source to match.
  query.source_filter_enabled = true;
  for (LogSource s : chosen) query.sources.insert(doctor_source(s));
  auto found = ::ovix::doctor::discover_log_files(query);
  if (!found) {
    return fail(sdk_error_failure("failed to scan log directory: " + found.error().message));
  }
  sort_log_files(*found);
  LogListReport report;
  report.directory = path_text(*dir);
  // With no day limit the text names only the end, because query.from then holds the earliest
  // date, not one the user chose.
  report.date_range = args.days
                          ? fmt::format("{} .. {}", ::ovix::doctor::format_log_date(query.from),
                                        ::ovix::doctor::format_log_date(today))
                          : fmt::format("up to {}", ::ovix::doctor::format_log_date(today));
  report.days = args.days;
  report.total = found->size();
  for (const ::ovix::doctor::LogFileEntry& f : *found) report.files.push_back(log_file_row(f));
  // Each found file gives one row, so shown equals total.
  report.shown = report.files.size();
  if (auto shown = render_report(context.mode, report); !shown) {
    return fail(sdk_error_failure(shown.error().message));
  }
  return 0u;
}

}  // namespace ovix::cli::logs
