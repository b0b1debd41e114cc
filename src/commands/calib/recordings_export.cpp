/*
 * Copies the calibration runs that meet a date range from a recordings root into a staging
 * directory, and reports the copied runs and the failures as data that can be turned into JSON.
 * The root is scanned once; then `export_run` takes one directory at a time through path check,
 * manifest, date, lock and copy, and stops at the first step that rules the run out. Failures go
 * through the shared `Failures` object into the result instead of ending the collection, so one
 * bad run does not hide the others. The manifest is read once, and the same bytes are validated
 * and later written to staging. Source files are opened through `open_regular_inside`, which keeps
 * reads within the run's directory.
 */
#include "commands/calib/recordings_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "base/time/local_date.hpp"
#include "base/write_all.hpp"
#include "commands/calib/documents.hpp"
#include "commands/calib/recordings_manifest.hpp"
#include "platform/file.hpp"
#include "sdk/storage/run_lock.hpp"

namespace ovix::cli::calib {
namespace {

namespace fs = std::filesystem;
using std::chrono::year_month_day;

// Works in a single pass from left to right and does not search the inserted text again, so a
// replacement that contains `from` cannot loop. An empty `from` would match everywhere without
// advancing, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

std::string error_text(int error) { return std::strerror(error); }

// Canonical `path`, or the resolution error.
Result<fs::path, std::string> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  return c;
}

// Whether canonical `inner` lies strictly below canonical `outer`.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, not characters: /a/rec2 is not below /a/rec, although the text
  // begins the same. Equal paths give false, because `inner` must have a component left over.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// A file that is regular and no link, opened without following a link and checked again once
// open; the failure texts carry `what` ("manifest", "referenced file").
Result<int, std::string> open_regular_inside(const fs::path& file, const fs::path& run_dir,
                                             std::string_view what, std::string_view not_regular) {
  struct stat st {};
  // `lstat` looks at the last component itself, so a symbolic link is refused here even when it
  // points to a regular file.
  if (::lstat(file.c_str(), &st) != 0)
    return fail(fmt::format("cannot inspect {}: {}", what, error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(std::string(not_regular));
  // The check above does not cover links in the parent directories. Resolving the whole path does,
  // so a file reached through a linked subdirectory that leads outside the run is refused.
  auto canonical = canonical_of(file);
  if (!canonical) return fail(fmt::format("cannot resolve {}: {}", what, canonical.error()));
  if (!strictly_below(*canonical, run_dir))
    return fail(fmt::format("{} escapes the run directory", what));
  // The file may be replaced between the checks and this call. O_NOFOLLOW refuses a link put in
  // its place, and O_NONBLOCK keeps the open from hanging on a FIFO until a writer appears.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", what, error_text(errno)));
  // Inspects the open descriptor rather than the name, so the type checked is that of the file
  // that will be read.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return fail(std::string(not_regular));
  }
  // The descriptor passes to the caller, who must close it.
  return fd;
}

// Reads at most `limit` bytes of `fd`; more is an error.
Result<std::string, std::string> read_limited(int fd, std::size_t limit) {
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    if (n == 0) return out;
    // Tested before appending, so `out` never grows past `limit`; input of exactly `limit` bytes
    // is accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return fail(fmt::format("larger than {} bytes", limit));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as a time point.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t) {
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // The bounds test lets callers ask for positions past the end and get none, which the offset
    // parsing below relies on.
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The shortest valid text is 20 characters: 19 for date and time plus a "Z". This length also
  // makes the fixed indexes below valid.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
             mi = digits(14, 2), s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                            std::chrono::day(static_cast<unsigned>(*d))};
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    // Nanoseconds that the next digit is worth. For ".25" the sum is 2 * 100,000,000 + 5 *
    // 10,000,000 = 250,000,000 ns. After nine digits the scale reaches 0, so further digits are
    // accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      fraction += std::chrono::nanoseconds((t[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    // A successful `om` already means that at + 6 lies within the text, so reading the colon at at
    // + 3 stays in bounds.
    if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    // Signed minutes east of UTC, subtracted below: 12:00 at "+05:30" has an offset of 330 minutes
    // and gives 06:30 UTC, while "-05:30" gives 17:30 UTC.
    offset = std::chrono::minutes(*oh * 60 + *om) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != t.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(date);
  const auto local =
      days + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(local - offset +
                                                                           fraction);
}

// Reads `from` from its current position to the end and leaves it open for the caller. The
// destination is created with access for the owner only, and an existing file there is emptied
// first.
std::optional<std::string> copy_fd_to(int from, const fs::path& to) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return "cannot create destination file: " + error_text(errno);
  platform::File closing(out);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "copy failed: " + error_text(errno);
    if (n == 0) return std::nullopt;
    if (auto ec = base::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return "copy failed: " + ec.message();
    }
  }
}

}  // namespace

ExportFailureEntry calibration_failure_entry(std::string_view stage, const fs::path& root,
                                             const std::optional<fs::path>& path,
                                             std::string message,
                                             const std::optional<fs::path>& home) {
  // The replacements run from the longest path to the shortest. With home /home/u, a message
  // naming a file of run r1 first turns into "<calibration-recordings>/r1/manifest.json"; were the
  // home replaced first, the root's text would no longer be found in the message.
  ExportFailureEntry e;
  e.stage = std::string(stage);
  e.error = std::move(message);
  if (path) {
    e.path = recordings_relative_path(*path, root);
    // Only a path that is valid UTF-8 is searched for in the message; the same condition guards
    // the root and the home below.
    if (e.path && base::is_valid_utf8(path->string())) {
      replace_all(e.error, path->string(), "<calibration-recordings>/" + *e.path);
    }
  }
  if (base::is_valid_utf8(root.string()))
    replace_all(e.error, root.string(), "<calibration-recordings>");
  if (home && !home->empty() && base::is_valid_utf8(home->string()))
    replace_all(e.error, home->string(), "~");
  return e;
}

namespace {

constexpr std::string_view kManifestName = "manifest.json";

// Adds one failure entry of the collection, its texts relative to the root and the home.
struct Failures {
  // Holds references only, so the root, the home and the entry list must outlive this object.
  // Entries are appended straight to the caller's list.
  const fs::path& root;
  const std::optional<fs::path>& home;
  std::vector<ExportFailureEntry>& entries;

  void operator()(std::string_view stage, const std::optional<fs::path>& path,
                  std::string message) const {
    entries.push_back(calibration_failure_entry(stage, root, path, std::move(message), home));
  }
};

// The canonical root and its entries sorted by name; none (with a failure unless the root does
// not exist) when the root cannot be read.
std::optional<std::pair<fs::path, std::vector<fs::path>>> scan_root(const fs::path& root,
                                                                    const Failures& failure) {
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0) {
    // A root that does not exist just means that nothing has been recorded, so it yields no
    // failure entry.
    if (errno != ENOENT)
      failure("calibration_scan", root, "cannot read " + root.string() + ": " + error_text(errno));
    return std::nullopt;
  }
  auto canonical_root = canonical_of(root);
  if (!canonical_root) {
    failure("calibration_scan", root, canonical_root.error());
    return std::nullopt;
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  // Lists `root` as given, not its canonical form, so that entry paths begin with the same text
  // that failure entries make relative.
  fs::directory_iterator it(root, ec);
  // The error-code form of `increment` reports a failed step through `ec` instead of throwing.
  // Such an error discards the partial list below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    failure("calibration_scan", root, "cannot list " + root.string() + ": " + ec.message());
    return std::nullopt;
  }
  // Directory iteration has no defined order; sorting by name makes the order of runs and failures
  // repeatable.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return std::pair{std::move(*canonical_root), std::move(entries)};
}

// The canonical run directory, which must lie strictly below the canonical root.
std::optional<fs::path> run_directory(const fs::path& dir, const fs::path& canonical_root,
                                      const Failures& failure) {
  auto run_dir = canonical_of(dir);
  if (!run_dir) {
    failure("calibration_path", dir, run_dir.error());
    return std::nullopt;
  }
  // Both sides must be canonical here, since the comparison is by component and does not resolve
  // links or "..".
  if (!strictly_below(*run_dir, canonical_root)) {
    failure("calibration_path", dir, "run directory escapes the calibration recordings root");
    return std::nullopt;
  }
  return std::move(*run_dir);
}

// The run's manifest as read and as validated.
struct ReadManifest {
  // Kept beside the parsed form so that the exported manifest is byte for byte the one that was
  // validated, even if the file changes before the copy.
  std::string bytes;
  RunManifest manifest;
};

std::optional<ReadManifest> read_manifest(const fs::path& dir, const fs::path& run_dir,
                                          const Failures& failure) {
  const fs::path manifest_path = dir / kManifestName;
  auto opened =
      open_regular_inside(manifest_path, run_dir, "manifest", "manifest is not a regular file");
  if (!opened) {
    failure("calibration_manifest", manifest_path, std::move(opened.error()));
    return std::nullopt;
  }
  std::string bytes;
  {
    platform::File closing(*opened);
    auto read = read_limited(*opened, kMaxManifestBytes);
    if (!read) {
      failure("calibration_manifest", manifest_path, "cannot read manifest: " + read.error());
      return std::nullopt;
    }
    bytes = std::move(*read);
  }
  auto doc = base::json::parse(bytes);
  if (!doc) {
    failure("calibration_manifest", manifest_path, "invalid manifest: " + doc.error().text());
    return std::nullopt;
  }
  // The directory's name is passed along so that validation can take it into account beside the
  // document.
  auto manifest = validate_run_manifest(*doc, dir.filename().string());
  if (!manifest) {
    failure("calibration_manifest", manifest_path, std::move(manifest.error()));
    return std::nullopt;
  }
  return ReadManifest{std::move(bytes), std::move(*manifest)};
}

// The run's entry before the copy: its manifest's fields and its time basis.
CalibrationRunExportEntry run_entry(const RunManifest& m) {
  return {.run_id = m.run_id,
          .source = m.source,
          .status = m.status,
          .started_at = m.started_at,
          .ended_at = m.ended_at,
          .time_basis = "manifest"};
}

// Whether the run's local days meet `range`: those from the manifest's start to its end (in
// either order: a clock set back during the run may end it before it began), else the
// directory's modification time (then the entry's time basis says so). None after a failure.
std::optional<bool> dated_in_range(const fs::path& dir, const RunManifest& manifest,
                                   const ExportDateRange& range, CalibrationRunExportEntry& entry,
                                   const Failures& failure) {
  const auto started = parse_rfc3339(manifest.started_at);
  // Without an end time the run counts as its start day only. An end time that is present but
  // cannot be parsed leaves this empty, and the directory's time is then used even if the start is
  // valid.
  const auto ended = manifest.ended_at ? parse_rfc3339(*manifest.ended_at) : started;
  year_month_day first{}, last{};
  if (started && ended) {
    first = base::local_date(*started);
    last = base::local_date(*ended);
  } else {
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
      failure("calibration_time", dir,
              "manifest time is invalid and directory mtime failed: " + error_text(errno));
      return std::nullopt;
    }
    // The directory's time gives a single day, so first and last are the same.
    first = last =
        base::local_date(std::chrono::sys_seconds{std::chrono::seconds{dir_st.st_mtim.tv_sec}});
    entry.time_basis = "directory_mtime";
  }
  return base::days_meet(first, last, range.first, range.last);
}

// Writes the manifest as it was read; the failure's text otherwise.
std::optional<std::string> write_manifest_snapshot(const fs::path& to, std::string_view bytes) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write manifest snapshot: " + error_text(errno);
  platform::File closing(fd);
  if (auto ec = base::write_all(fd, bytes))
    return "cannot write manifest snapshot: " + ec.message();
  return std::nullopt;
}

// Copies one run-relative file that must stay inside the run; the failure's text otherwise.
std::optional<std::string> copy_referenced(const fs::path& dir, const fs::path& run_dir,
                                           const fs::path& destination, const std::string& rel) {
  // `rel` comes from the manifest's content, so it is checked before being joined to either
  // directory; joining an absolute path would replace the directory altogether.
  if (!is_plain_relative_path(rel)) return "unsafe run-relative path";
  auto source = open_regular_inside(dir / rel, run_dir, "referenced file",
                                    "referenced path is not a regular file");
  if (!source) return std::move(source.error());
  platform::File closing(*source);
  std::error_code ec;
  // A run-relative name may contain subdirectories, which staging does not have yet. Directories
  // that already exist are no error.
  fs::create_directories((destination / rel).parent_path(), ec);
  if (ec) return "cannot create destination directory: " + ec.message();
  return copy_fd_to(*source, destination / rel);
}

// Copies the manifest and the files it names into `destination`, adding each copied one to
// the entry; how many failed.
std::size_t copy_run_files(const fs::path& dir, const fs::path& run_dir,
                           const fs::path& destination, const ReadManifest& read,
                           CalibrationRunExportEntry& entry, const Failures& failure) {
  // The set drops duplicates, so a file named both as the full file and as a step file is copied
  // and counted once. It also fixes the copy order by name.
  std::set<std::string> files{std::string(kManifestName)};
  if (!read.manifest.full_file.empty()) files.insert(read.manifest.full_file);
  for (const auto& f : read.manifest.step_files) files.insert(f);
  std::size_t failed = 0;
  for (const std::string& rel : files) {
    // The manifest is written from memory, the others are copied from disk. A manifest that lists
    // its own name still takes the first way.
    auto error = rel == kManifestName ? write_manifest_snapshot(destination / rel, read.bytes)
                                      : copy_referenced(dir, run_dir, destination, rel);
    if (error) {
      ++failed;
      failure("calibration_copy", dir / rel, std::move(*error));
      // One file's failure does not stop the rest; the entry lists only what was copied in full.
      continue;
    }
    entry.files.push_back(rel);
  }
  return failed;
}

// One directory below the root: checked, read, dated, and when inside the range copied and
// counted into `section`.
void export_run(const fs::path& dir, const fs::path& canonical_root, const fs::path& staging,
                const ExportDateRange& range, const Failures& failure,
                CalibrationRecordingsExport& section) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // links and files pass
  // Counted before the checks, so this number includes runs that are later refused or fall outside
  // the range.
  ++section.discovered_runs;
  const auto run_dir = run_directory(dir, canonical_root, failure);
  if (!run_dir) return;
  const auto read = read_manifest(dir, *run_dir, failure);
  if (!read) return;
  CalibrationRunExportEntry entry = run_entry(read->manifest);
  const auto in_range = dated_in_range(dir, read->manifest, range, entry, failure);
  // Empty means that the date could not be determined and a failure is already recorded; false
  // just means outside the range, which is not a failure.
  if (!in_range || !*in_range) return;
  if (read->manifest.status == "recording") {
    // Still being written only while its writer holds the run's lock; else interrupted.
    auto held = sdk::run_lock_held(*run_dir);
    if (held) {
      entry.status = std::string(sdk::in_progress_status(*held));
    } else {
      // The run is still exported with the status from its manifest. This failure is not one of
      // the copy failures counted below, so by itself it does not keep the run out of
      // `exported_runs`.
      failure("calibration_manifest", dir / sdk::kRunLockFileName,
              "cannot inspect run lock: " + held.error().message());
    }
  }

  const fs::path destination = staging / read->manifest.run_id;
  {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) {
      failure("calibration_copy", dir,
              "cannot create " + destination.string() + ": " + ec.message());
      return;
    }
  }
  const std::size_t failed = copy_run_files(dir, *run_dir, destination, *read, entry, failure);
  if (failed != 0 && entry.files.empty()) {
    std::error_code ec;
    // `fs::remove` deletes a directory only when it is empty; an error here is ignored, as the
    // copy failures have already been recorded.
    fs::remove(destination, ec);
  }
  // Tests the manifest's status, not the entry's, which the lock check may have replaced: a run
  // whose manifest was never closed stays partial even if all its files were copied.
  entry.partial_snapshot = failed != 0 || read->manifest.status == "recording";
  ++section.selected_runs;
  // Partly copied runs count here but not in `exported_runs`. If one of three files fails,
  // `selected_runs` grows by 1, `exported_files` by 2 and `exported_runs` by 0.
  section.exported_files += entry.files.size();
  if (failed == 0) ++section.exported_runs;
  section.runs.push_back(std::move(entry));
}

}  // namespace

CollectedCalibrationRecordings collect_calibration_recordings(const fs::path& root,
                                                              const fs::path& staging,
                                                              const ExportDateRange& range,
                                                              const std::optional<fs::path>& home) {
  CollectedCalibrationRecordings out;
  // Bound to `out.failures`, so failures land in the result directly, including those recorded
  // before an early return.
  const Failures failure{root, home, out.failures};
  const auto scanned = scan_root(root, failure);
  if (!scanned) return out;
  const auto& [canonical_root, entries] = *scanned;
  for (const fs::path& dir : entries) {
    export_run(dir, canonical_root, staging, range, failure, out.section);
  }
  return out;
}

CollectedCalibrationRecordings collect_calibration_recordings(const fs::path& staging,
                                                              const ExportDateRange& range) {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one, since it would otherwise give a root relative to
  // the working directory. The failure carries no path because none could be formed.
  if (home == nullptr || *home == '\0') {
    CollectedCalibrationRecordings out;
    out.failures.push_back(
        {"calibration_scan", std::nullopt, "cannot resolve calibration recordings directory"});
    return out;
  }
  const fs::path root = fs::path(home) / ".ovix" / "calibration" / "recordings";
  return collect_calibration_recordings(root, staging, range, fs::path(home));
}

base::channel::OneshotReceiver<sdk::JobResult<CollectedCalibrationRecordings>>
start_calibration_recordings_export(fs::path staging, ExportDateRange range) {
  // The job owns its copies of the path and the range, so it does not depend on this function's
  // parameters, which are gone once it returns.
  std::function<CollectedCalibrationRecordings()> body = [staging = std::move(staging), range] {
    return collect_calibration_recordings(staging, range);
  };
  return sdk::start_blocking_job(std::move(body));
}

base::json::Value calibration_recordings_json(const CalibrationRecordingsExport& s) {
  base::json::Object o;
  o.insert("redacted", s.redacted);
  o.insert("data_class", s.data_class);
  o.insert("discovered_runs", s.discovered_runs);
  o.insert("selected_runs", s.selected_runs);
  o.insert("exported_runs", s.exported_runs);
  o.insert("exported_files", s.exported_files);
  base::json::Array runs;
  for (const auto& r : s.runs) {
    base::json::Object e;
    e.insert("run_id", r.run_id);
    e.insert("source", r.source);
    e.insert("status", r.status);
    e.insert("started_at", r.started_at);
    // The key is written even for a run without an end time, with null as its value, so the shape
    // of a run object stays the same.
    e.insert("ended_at", r.ended_at ? base::json::Value(*r.ended_at) : base::json::Value(nullptr));
    e.insert("time_basis", r.time_basis);
    e.insert("partial_snapshot", r.partial_snapshot);
    base::json::Array files;
    for (const auto& f : r.files) files.emplace_back(f);
    e.insert("files", std::move(files));
    runs.emplace_back(std::move(e));
  }
  o.insert("runs", std::move(runs));
  return base::json::Value(std::move(o));
}

base::json::Value export_failure_json(const ExportFailureEntry& f) {
  base::json::Object o;
  o.insert("stage", f.stage);
  // Unlike a run's `ended_at`, a missing path leaves the key out instead of writing null.
  if (f.path) o.insert("path", *f.path);
  o.insert("error", f.error);
  return base::json::Value(std::move(o));
}

}  // namespace ovix::cli::calib
