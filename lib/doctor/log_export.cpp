/*
 * Finds log files by their name and date and exports them, redacted, into one output that replaces
 * the previous one as a whole. Discovery splits each name into source, date and extension and
 * keeps those that meet the query. For the export, each file is first copied to a staging folder,
 * then redacted (or, if binary, copied) into a scratch tree beside the output; the workers share
 * only a result vector with one slot per file. After all of them are done, the tree is renamed
 * into place, with the old output held as a backup until that has worked.
 */
#include "doctor/log_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>

#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "base/time/local_date.hpp"
#include "doctor/redaction.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;

// errno values belong to the generic category, which lets callers compare the code with std::errc.
IoError sys_error(int error) {
  return IoError::of(std::error_code(error, std::generic_category()));
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

/// One plain name: not empty, not "." or "..", without a separator of either platform.
bool plain_name(std::string_view name) {
  // The explicit length 3 is needed: without it the view would end before the NUL, and a name with
  // an embedded NUL would pass.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

/// The name, when it is a relative path of plain names (and "." components).
std::optional<fs::path> reportable_name(std::string_view name) {
  const fs::path p(name);
  if (name.empty() || p.is_absolute() || p.has_root_name()) return std::nullopt;
  for (const auto& part : p) {
    if (part == ".") continue;
    // A trailing slash makes the path's last component empty, so "a/" is refused while "./a" is
    // accepted.
    if (part.empty() || part == ".." || !plain_name(part.native())) return std::nullopt;
  }
  return p;
}

LogExportFailure failure(std::string stage, const IoError& error, const LogFileEntry& entry) {
  // The message is redacted because system or library text can quote paths, and a file name that
  // is not reportable is left out instead of being shown.
  return {std::move(stage), redact_log_text(error.message, true), reportable_name(entry.file_name)};
}

/// Copies the whole of `in` (as long as it is now) into `out`.
std::error_code copy_bytes(int in, int out) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::error_code(errno, std::generic_category());
  auto left = static_cast<std::uint64_t>(st.st_size);
  // Within the kernel first (no copy through this process); where the two files cannot be
  // copied that way (other file systems on older kernels, special files), through a buffer.
  while (left > 0) {
    // The null offsets make the call use and advance the two descriptors' own positions. If it
    // breaks off partway, the buffer loop below therefore goes on at the right byte with `left`
    // still correct. One request is capped at 1 GiB; the loop covers longer files.
    const ssize_t n =
        ::copy_file_range(in, nullptr, out, nullptr, std::min<std::uint64_t>(left, 1u << 30), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return {};  // shrank meanwhile: what there is
    left -= static_cast<std::uint64_t>(n);
  }
  if (left == 0) return {};
  std::vector<char> buffer(64 * 1024);
  while (left > 0) {
    const ssize_t n = ::read(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) break;  // shrank meanwhile: what there is
    std::size_t done = 0;
    // A write may take less than it was given: of 65536 bytes read, 40000 may go out first, and
    // the next call starts at byte 40000 with the other 25536.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::error_code(errno, std::generic_category());
      done += static_cast<std::size_t>(w);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

/// Copies the regular file `from` (not through a link) to a new file `to` (its folders made).
Result<void, IoError> copy_file_exclusive(const fs::path& from, const fs::path& to) {
  // Opened before any folder is made, so an unreadable source leaves nothing behind at the target.
  auto in = platform::open_for_read(from);
  if (!in) return fail(IoError::of(in.error()));
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(IoError::of(ec));
  auto out = platform::open_for_write(to, platform::ExistingFile::Fail);
  if (!out) return fail(IoError::of(out.error()));
  if (auto e = copy_bytes(in->fd(), out->fd())) {
    // The exclusive open above proves that this call created the file, so removing it cannot
    // delete an earlier one. No partial copy is left under the final name.
    out->close();
    ::unlink(to.c_str());
    return fail(IoError::of(e));
  }
  return {};
}

}  // namespace

// --- sources and dates -------------------------------------------------------------------

LogSource LogSource::from_prefix(std::string_view prefix) {
  using K = Kind;
  if (prefix == "device") return {K::Device, {}};
  if (prefix == "sdk") return {K::Sdk, {}};
  if (prefix == "stderr") return {K::StderrStream, {}};
  if (prefix == "studio") return {K::Studio, {}};
  if (prefix == "cli") return {K::Cli, {}};
  // An unknown prefix is kept word for word, so that text() gives it back and two unknown sources
  // stay distinct.
  return {K::Other, std::string(prefix)};
}

std::string_view LogSource::text() const {
  switch (kind) {
    case Kind::Device:
      return "device";
    case Kind::Sdk:
      return "sdk";
    case Kind::StderrStream:
      return "stderr";
    case Kind::Studio:
      return "studio";
    case Kind::Cli:
      return "cli";
    case Kind::Other:
      break;
  }
  // For Kind::Other the view points into this object and is valid only as long as `other` lives
  // unchanged; the other kinds return literals.
  return other;
}

std::strong_ordering operator<=>(const LogSource& a, const LogSource& b) {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  // compare gives an int of any size; comparing it with 0 turns its sign into the ordering. The
  // text matters only when the kinds are equal.
  return a.other.compare(b.other) <=> 0;
}

std::optional<LogDate> parse_log_date(std::string_view t) {
  // The fixed positions and the digit check come first, so that num() can do its arithmetic
  // without checks of its own: "2024-02-29" gives 2024, 2 and 29.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const LogDate date{std::chrono::year(num(0, 4)),
                     std::chrono::month(static_cast<unsigned>(num(5, 2))),
                     std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  // Digits alone do not make a date: 2023-02-29 passes the checks above and is refused here.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string format_log_date(LogDate date) {
  // The zero padding keeps the text at ten characters, the form parse_log_date accepts, and makes
  // these folder names sort by date for four-digit years.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

NameDateClock name_date_clock(const LogSource& source) {
  switch (source.kind) {
    case LogSource::Kind::Cli:
    case LogSource::Kind::Device:
      return NameDateClock::Local;
    case LogSource::Kind::Other:
      // "device_text" is not a prefix known to from_prefix, so it arrives as Other and has to be
      // told apart by its text.
      return source.other == "device_text" ? NameDateClock::Local : NameDateClock::Utc;
    case LogSource::Kind::Sdk:
    case LogSource::Kind::StderrStream:
    case LogSource::Kind::Studio:
      break;
  }
  return NameDateClock::Utc;
}

bool name_date_within(LogDate date, NameDateClock clock,
                      std::optional<std::chrono::sys_seconds> last_write,
                      std::chrono::sys_seconds now, LogDate from, LogDate to) {
  LogDate first = date;
  LogDate last = date;
  if (clock == NameDateClock::Utc) {
    // The local date moves on with time (a clock set back across midnight aside), so the local
    // dates of the day's first and last seconds bound those it touches.
    const std::chrono::sys_seconds start{std::chrono::sys_days{date}};
    first = base::local_date(start);
    // One second before the next midnight, since midnight itself belongs to the next day. With
    // local time 8 hours ahead, the UTC day 2024-03-10 runs from 08:00 on the 10th to 07:59:59 on
    // the 11th, so it touches both dates.
    last = base::local_date(start + std::chrono::days{1} - std::chrono::seconds{1});
  }
  // A file still written after its named day covers the days up to its last write: one named for
  // the 10th and written on the 12th also matches a query for the 11th. A time later than `now` is
  // ignored, and max keeps the range from shrinking.
  if (last_write && *last_write <= now) last = std::max(last, base::local_date(*last_write));
  return base::days_meet(first, last, from, to);
}

std::optional<fs::path> default_log_dir() {
  auto home = sdk::resolve_home_dir();
  if (!home) return std::nullopt;
  return *home / ".ovix" / "logs";
}

Result<std::vector<LogFileEntry>, IoError> discover_log_files(const LogQuery& query) {
  std::vector<LogFileEntry> out;
  // Taken once, so that every file in this run is judged against the same moment.
  const std::chrono::sys_seconds now = query.now.value_or(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::error_code ec;
  fs::directory_iterator it(query.directory, ec);
  if (ec) return fail(IoError::of(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(IoError::of(ec));
    std::error_code status_ec;
    // symlink_status looks at the entry itself, so a link to a regular file is passed over.
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // The last underscore separates the date, since a prefix may contain some itself:
    // "device_text_2024-03-10.log" gives "device_text" and the date. In "sdk_2024-03-10.log.gz"
    // the part after it is "2024-03-10.log", which is too long, so the file is skipped.
    const auto underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) continue;
    const std::string_view prefix = stem.substr(0, underscore);
    const std::string_view date_text = stem.substr(underscore + 1);
    if (prefix.empty() || ext.empty() || date_text.size() != 10) continue;
    const auto date = parse_log_date(date_text);
    if (!date) continue;
    LogSource source = LogSource::from_prefix(prefix);
    // The separate flag tells "no filter" from an empty set: with the filter on and no sources,
    // nothing matches.
    if (query.source_filter_enabled && !query.sources.contains(source)) continue;
    struct stat st {};
    std::optional<std::chrono::sys_seconds> last_write;
    // If the entry has gone or cannot be read, last_write stays empty and the name's date alone
    // decides.
    if (::lstat(it->path().c_str(), &st) == 0)
      last_write = std::chrono::sys_seconds{std::chrono::seconds{st.st_mtim.tv_sec}};
    if (!name_date_within(*date, name_date_clock(source), last_write, now, query.from, query.to))
      continue;
    out.push_back(
        LogFileEntry{it->path(), name, std::string(ext), std::move(source), *date, ext == "bin"});
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop; without this
  // check a half-read folder would pass for a complete one.
  if (ec) return fail(IoError::of(ec));
  // Directory order is unspecified. Names are unique within one folder, so the name as the last
  // key makes the order fully determined.
  std::sort(out.begin(), out.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    if (a.date != b.date) return a.date < b.date;
    if (a.source != b.source) return a.source < b.source;
    return a.file_name < b.file_name;
  });
  return out;
}

// --- export ------------------------------------------------------------------------------

Result<fs::path, IoError> copy_into_staging(const fs::path& staging, const LogFileEntry& entry) {
  // The name is joined to the staging path below; a separator or ".." in it would lead out of that
  // folder.
  if (!plain_name(entry.file_name)) {
    return fail(IoError::refusal(std::errc::invalid_argument,
                                 "log filename must be a single normal path component"));
  }
  auto in = platform::open_for_read(entry.path);
  if (!in) return fail(IoError::of(in.error()));
  const std::string& name = entry.file_name;
  const auto dot = name.rfind('.');
  // A dot at the very start does not begin an extension: a second ".bin" becomes ".bin_1".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  // The exclusive open both tests and claims a name in one step, so parallel workers cannot take
  // the same one. A second "sdk_2024-03-10.log" becomes "sdk_2024-03-10_1.log"; any error other
  // than an existing file ends the search.
  for (std::uint64_t n = 0;; ++n) {
    const fs::path candidate = staging / (n == 0 ? name : fmt::format("{}_{}{}", stem, n, ext));
    auto out = platform::open_for_write(candidate, platform::ExistingFile::Fail);
    if (!out) {
      if (out.error() == std::errc::file_exists) continue;
      return fail(IoError::of(out.error()));
    }
    if (auto e = copy_bytes(in->fd(), out->fd())) {
      out->close();
      ::unlink(candidate.c_str());
      return fail(IoError::of(e));
    }
    return candidate;
  }
}

std::variant<ExportedLogFile, LogExportFailure> export_log_file(const LogFileEntry& entry,
                                                                const fs::path& staging,
                                                                const fs::path& export_root,
                                                                const ExportOptions& options) {
  auto staged = copy_into_staging(staging, entry);
  if (!staged) return failure("staging", staged.error(), entry);
  // Built from the entry's own name, not the staged one, so a suffix such as "_1" does not reach
  // the export: logs/2024-03-10/sdk_2024-03-10.log.
  const fs::path relative = fs::path("logs") / format_log_date(entry.date) / entry.file_name;
  const fs::path destination = export_root / relative;
  if (entry.is_binary) {
    auto copied = copy_file_exclusive(*staged, destination);
    if (!copied) return failure("redaction", copied.error(), entry);
  } else {
    auto redacted = redact_file(*staged, destination, options.pseudonymize);
    if (!redacted) return failure("redaction", redacted.error(), entry);
  }
  // Done with the copy: its pages go back now, not when the whole area goes at the end.
  ::unlink(staged->c_str());
  std::error_code ec;
  const auto size = fs::file_size(destination, ec);
  if (ec) return failure("export", IoError::of(ec), entry);
  return ExportedLogFile{relative, entry.is_binary ? "dump" : "log", size};
}

Result<void, IoError> replace_with_backup(const fs::path& staging, const fs::path& output,
                                          const RenameFn& rename) {
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  std::optional<fs::path> backup;
  std::error_code ec;
  const auto status = fs::symlink_status(output, ec);
  if (!ec && fs::exists(status)) {
    auto made = platform::create_temp_dir(parent, ".ovix-output-backup-");
    if (!made) return fail(IoError::of(made.error()));
    // The folder was made only to obtain an unused name in the output's own directory, where a
    // rename stays on one file system. It is removed again because a plain file cannot be renamed
    // onto a folder, and the old output may be either.
    if (::rmdir(made->c_str()) != 0) return fail(sys_error(errno));
    if (auto e = rename(output, *made)) return fail(IoError::of(e));
    backup = *made;
  }
  // The old output had to move away first: a folder cannot be renamed onto one that still has
  // contents.
  if (auto e = rename(staging, output)) {
    if (!backup) return fail(IoError::of(e));
    // Puts the old output back under its name. If that fails as well, the backup stays on disk and
    // the message gives its path, the only way for the user to find it.
    if (auto restore = rename(*backup, output)) {
      return fail(IoError::refusal(
          std::errc::io_error,
          fmt::format("rename failed: {}; additionally failed to restore backup at {}: {}",
                      e.message(), backup->string(), restore.message())));
    }
    return fail(IoError::of(e));
  }
  if (backup) {
    std::error_code removal;
    fs::remove_all(*backup, removal);
    // The new output is already in place, so a leftover backup is logged and the export still
    // counts as a success.
    if (removal) {
      OVIX_LOG_WARN("ovix_doctor::log_export",
                    "Exported successfully to {}, but failed to clean up previous backup (manual "
                    "deletion: {}): {}",
                    output.string(), backup->string(), removal.message());
    }
  }
  return {};
}

Result<ExportSummary, IoError> export_logs(const std::vector<LogFileEntry>& files,
                                           const ExportOptions& options) {
  const fs::path& output = options.output;
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(IoError::of(ec));
  if (platform::entry_kind(output) == platform::EntryKind::Symlink) {
    return fail(IoError::refusal(std::errc::invalid_argument,
                                 "log export output must not be a symbolic link"));
  }

  std::vector<const LogFileEntry*> selected;
  for (const auto& f : files) {
    if (!f.is_binary || options.include_binary) selected.push_back(&f);
  }
  // The output is replaced as a whole: it must not hold the logs being exported.
  const fs::path canonical_output = fs::weakly_canonical(output, ec);
  if (ec) return fail(IoError::of(ec));
  for (const auto* f : selected) {
    std::error_code c;
    const fs::path where = fs::weakly_canonical(f->path.parent_path(), c);
    if (!c && platform::path_within(where, canonical_output)) {
      return fail(IoError::refusal(std::errc::invalid_argument,
                                   "log export output must not contain the exported logs"));
    }
  }

  // Held while in use: a killed export's folders are swept by the next one.
  auto tree = platform::make_scratch_folder(parent, ".ovix-logs-export-");
  if (!tree) return fail(IoError::of(tree.error()));

  ExportSummary summary;
  summary.output = output;
  summary.selected = selected.size();
  // With nothing selected, an existing output is left as it is.
  if (selected.empty()) return summary;

  // No more workers than files, and at least one even if `jobs` is 0: 3 files with 8 jobs give 3
  // workers.
  const unsigned workers = options.parallel ? static_cast<unsigned>(std::min<std::size_t>(
                                                  selected.size(), std::max(1u, options.jobs)))
                                            : 1u;

  // The staged copies are not yet redacted, so they are kept apart from the tree that becomes the
  // output.
  auto copies = platform::make_scratch_folder(platform::temp_folder(), "ovix-logs-");
  if (!copies) return fail(IoError::of(copies.error()));

  // Sized up front and not resized afterwards: each task writes only its own slot, so no lock is
  // needed, and the results keep the order of the selection.
  std::vector<std::variant<ExportedLogFile, LogExportFailure>> results(selected.size());
  if (workers <= 1) {
    for (std::size_t i = 0; i < selected.size(); ++i) {
      results[i] = export_log_file(*selected[i], copies->path(), tree->path(), options);
    }
  } else {
    try {
      // Starting threads can throw, hence the try block. The pool is declared inside it, so it is
      // stopped and joined before `results` and the folders that the tasks refer to go away.
      asio::thread_pool pool(workers);
      for (std::size_t i = 0; i < selected.size(); ++i) {
        asio::post(pool, [&, i] {
          results[i] = export_log_file(*selected[i], copies->path(), tree->path(), options);
        });
      }
      // Waits for the tasks; the results may be read only after this.
      pool.join();
    } catch (const std::exception& e) {
      return fail(IoError::refusal(std::errc::resource_unavailable_try_again, e.what()));
    }
  }
  for (auto& r : results) {
    if (auto* done = std::get_if<ExportedLogFile>(&r)) {
      summary.exported.push_back(std::move(*done));
    } else {
      // A file that fails is reported in the summary and does not stop the rest.
      summary.failures.push_back(std::move(std::get<LogExportFailure>(r)));
    }
  }
  // Makes the summary's order independent of the order in which the files were passed in.
  std::sort(summary.exported.begin(), summary.exported.end(),
            [](const ExportedLogFile& a, const ExportedLogFile& b) {
              return a.relative_path < b.relative_path;
            });

  if (auto placed = replace_with_backup(tree->path(), output, rename_path); !placed) {
    return fail(placed.error());
  }
  // Only after the rename has succeeded does the scratch handle give up the folder, which is now
  // the output; on the error returns above it still holds it.
  tree->release();
  return summary;
}

}  // namespace ovix::doctor
