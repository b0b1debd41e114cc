/*
 * Builds the list of recording runs from the directories under one root and prints it as JSON or
 * as a table. The command turns a number of days into a cutoff instant, the collector reads each
 * run's manifest and, for unfinished runs, its lock, and the renderer gets the finished report
 * through the JSON and human text functions. A run that cannot be read becomes a failure text
 * beside the rows instead of ending the listing, and such texts decide the exit code at the end.
 */
#include "commands/record/history.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>
#include <type_traits>

#include "base/json/write.hpp"
#include "base/order/listing_order.hpp"
#include "base/text/utf8.hpp"
#include "cli/table.hpp"
#include "commands/record/run_directory.hpp"
#include "core/codec/json_write.hpp"
#include "output/report.hpp"
#include "output/value_format.hpp"
#include "sdk/storage/run_lock.hpp"

namespace ovix::cli::record {
namespace {

namespace fs = std::filesystem;
using docs::RecordingStatus;

// The failure's outermost message alone (its causes left out).
std::string outermost(const CommandFailure& failure) {
  return failure.chain.empty() ? std::string() : link_text(failure.chain.front());
}

// Each element as its document form, in order.
template <class T>
void write_list(base::json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& each : list) {
    // Plain strings go straight to the writer; the document types have a codec overload that
    // writes their object form.
    if constexpr (std::is_same_v<T, std::string>) {
      w.string(each);
    } else {
      core::codec::write_json(w, each);
    }
  }
  w.end_array();
}

void write_row(base::json::Writer& w, const HistoryRow& row) {
  w.begin_object();
  w.key("run_id");
  w.string(row.run_id);
  w.key("preset");
  w.string(row.preset);
  w.key("started_at");
  w.string(row.started_at);
  w.key("duration_s");
  // Both optional values keep their key and are written as null when absent, so a row has the same
  // keys whatever the run recorded.
  if (row.duration_s) {
    w.number(*row.duration_s);
  } else {
    w.null();
  }
  base::json::write_or_null(w, "size_bytes", row.size_bytes);
  w.key("status");
  w.string(row.status);
  w.key("path");
  w.string(row.path);
  w.key("devices");
  write_list(w, row.devices);
  w.key("channels");
  write_list(w, row.channels);
  w.key("failures");
  write_list(w, row.failures);
  w.end_object();
}

// "%Y-%m-%d %H:%M" in the text's own offset, or the text unchanged when it is no date-time.
std::string started_cell(const std::string& started_at) {
  const auto instant = base::order::rfc3339_instant_ns(started_at);
  if (!instant) return started_at;
  // The wall time of the text itself: its first 16 characters are "YYYY-MM-DDTHH:MM".
  std::string cell = started_at.substr(0, 16);
  // Index 10 is the "T" between date and time: "2026-11-23T10:15:30+08:00" becomes "2026-11-23
  // 10:15", with no conversion to UTC or local time.
  cell[10] = ' ';
  return cell;
}

std::string unreadable_count(std::size_t n) {
  return fmt::format("{} recording manifest(s) could not be read", n);
}

}  // namespace

void write_json(base::json::Writer& w, const HistoryReport& report) {
  w.begin_object();
  w.key("recordings");
  w.begin_array();
  for (const auto& row : report.recordings) write_row(w, row);
  w.end_array();
  w.key("failures");
  write_list(w, report.failures);
  w.end_object();
}

std::string human_text(const HistoryReport& report) {
  // With no rows there is no table at all: the text is either the empty message or, when runs
  // failed to read, their count, so that unreadable runs are not passed off as none.
  if (report.recordings.empty()) {
    return report.failures.empty() ? std::string("No recordings found.")
                                   : unreadable_count(report.failures.size());
  }
  Table table = new_table();
  std::vector<Cell> header;
  for (const char* title : {"ID", "Preset", "Started", "Duration", "Size", "Status"}) {
    header.emplace_back(style_bold(title));
  }
  table.set_header(std::move(header));
  for (const auto& row : report.recordings) {
    table.add_row({row.run_id, row.preset, started_cell(row.started_at),
                   row.duration_s ? format_duration(*row.duration_s) : std::string("—"),
                   row.size_bytes ? format_byte_size(*row.size_bytes) : std::string("—"),
                   status_cell(row.status)});
  }
  std::string text = table.render();
  if (!report.failures.empty()) text += "\n" + unreadable_count(report.failures.size());
  return text;
}

// Each directory entry ends as a row, as a failure text, or as nothing when it is no directory or
// started before the cutoff. The checks go from cheap to costly: the lock is looked at only for
// runs that passed the cutoff and are marked unfinished.
Result<HistoryReport, CommandFailure> collect_recording_history(const fs::path& root,
                                                                std::optional<__int128> cutoff_ns) {
  HistoryReport report;
  std::error_code error;
  (void)fs::status(root, error);
  if (error || !fs::exists(root, error)) return report;  // no recordings yet
  fs::directory_iterator it(root, error);
  if (error) return fail(CommandFailure(error.message()));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      report.failures.push_back(error.message());
      break;  // the listing cannot go on past an entry it cannot read
    }
    const fs::path dir = it->path();
    std::error_code kind_error;
    // A link to a directory is therefore listed like a run directory, under the link's own path.
    const bool is_dir = fs::is_directory(dir, kind_error);  // links followed
    if (kind_error) {
      report.failures.push_back(kind_error.message());
      continue;
    }
    if (!is_dir) continue;
    auto manifest = read_manifest(dir);
    if (!manifest) {
      report.failures.push_back(outermost(manifest.error()));
      continue;
    }
    if (cutoff_ns) {
      const auto started = base::order::rfc3339_instant_ns(manifest->started_at);
      // A start time that cannot be parsed is kept whatever the cutoff, since it cannot be shown
      // to be too old; a run started exactly at the cutoff stays too.
      if (started && *started < *cutoff_ns) continue;
    }
    std::string status(core::enum_name(manifest->status));
    // These two states are what a recorder leaves behind if it dies, so the manifest alone cannot
    // tell a live run from an abandoned one. The other states are shown as stored.
    if (manifest->status == RecordingStatus::Preparing ||
        manifest->status == RecordingStatus::Recording) {
      auto held = recording_lock_active(dir);
      if (!held) {
        report.failures.push_back(fmt::format("failed to inspect recording lock in {}: {}",
                                              dir.string(), held.error().text()));
        // Without knowing the lock's state neither "recording" nor "interrupted" could be stated,
        // so the run gets no row.
        continue;
      }
      status = sdk::in_progress_status(*held);
    }
    HistoryRow row;
    // The manifest's strings and lists are moved out from here on; whatever needs its start time
    // or status must come before.
    row.run_id = std::move(manifest->run_id);
    row.preset = std::move(manifest->preset);
    row.started_at = std::move(manifest->started_at);
    row.duration_s = manifest->recording.duration_s;
    row.size_bytes = manifest->recording.size_bytes;
    row.status = std::move(status);
    row.path = base::decode_utf8_lossy(dir.string());
    row.devices = std::move(manifest->devices);
    row.channels = std::move(manifest->channels);
    row.failures = std::move(manifest->failures);
    report.recordings.push_back(std::move(row));
  }
  // Directory iteration has no specified order, so the order shown comes from this sort alone. The
  // comparison works on the start text, and rows with equal texts keep the order in which they
  // were found.
  base::order::stable_sort_by(
      report.recordings, [](const HistoryRow& row) -> std::string_view { return row.started_at; },
      base::order::history_row_before);
  return report;
}

CommandResult list_recording_history(OutputMode mode, std::optional<std::uint32_t> days) {
  auto root = recordings_root();
  if (!root) return fail(std::move(root.error()));
  std::optional<__int128> cutoff;
  if (days) {
    // Every u32 number of days fits: 2^32 days back is about 3.7e23 ns, far inside 128 bits.
    const __int128 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The cast comes before the product because 32-bit arithmetic would wrap from 49,711 days on
    // (49,711 * 86,400 > 2^32). One day gives 86,400,000,000,000 ns.
    cutoff = now - static_cast<__int128>(*days) * 86'400 * 1'000'000'000;
  }
  auto report = collect_recording_history(*root, cutoff);
  if (!report) return fail(std::move(report.error()));
  if (auto printed = render_report(mode, *report); !printed) {
    return fail(CommandFailure(printed.error().message));
  }
  // The report has been printed by now, so exit code 1 means an incomplete list, not a missing
  // one.
  return report->failures.empty() ? 0u : 1u;
}

}  // namespace ovix::cli::record
