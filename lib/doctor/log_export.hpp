#pragma once

// The program's log files: where they live, which belong to given days and writers, and their
// export into a tree that is safe to send to support. Every text log is redacted, binary dumps
// are copied only on request, each file lands under "logs/<YYYY-MM-DD>/<name>", and the
// finished tree replaces the output in one rename (a replaced output is restored when that
// rename fails).

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "doctor/io_error.hpp"

namespace ovix::doctor {

/// Which part of the system wrote a log file, from its name's prefix. Ordered as declared,
/// `other` last and by its text.
struct LogSource {
  enum class Kind : std::uint8_t { Device, Sdk, StderrStream, Studio, Cli, Other };
  Kind kind = Kind::Other;
  std::string other;  ///< the prefix, for `other` only

  /// Exact, case-sensitive: "device", "sdk", "stderr", "studio", "cli", else `other`.
  static LogSource from_prefix(std::string_view prefix);
  /// The prefix ("device", ..., or the held text).
  std::string_view text() const;

  friend bool operator==(const LogSource&, const LogSource&) = default;
  friend std::strong_ordering operator<=>(const LogSource& a, const LogSource& b);
};

using LogDate = std::chrono::year_month_day;

/// "YYYY-MM-DD" as a calendar date (exactly ten characters, digits where digits belong).
std::optional<LogDate> parse_log_date(std::string_view text);
/// The date as "YYYY-MM-DD".
std::string format_log_date(LogDate date);

/// Which clock the date in a log file's name was read from.
enum class NameDateClock : std::uint8_t { Local, Utc };

/// The clock of `source`'s file names: UTC for the SDK log ("sdk", one file per UTC day); the
/// local date for the operation log ("cli") and the device logs ("device", "device_text"). The
/// files of other programs ("studio", "stderr", any other prefix) count as UTC: a UTC day
/// overlaps the local day of the same date, so they are taken whenever a local reading would
/// take them, and at most one neighbouring day more.
NameDateClock name_date_clock(const LogSource& source);

/// Whether a file whose name carries `date`, read from `clock`, and last written at
/// `last_write` (its modification time, when known) holds lines of the local days `from` to
/// `to` (inclusive), asked at `now`. Its days run from those of its name (a local date itself;
/// a UTC date the local days its UTC day, 00:00 to 24:00 UTC, touches in the process's time
/// zone) to the local date of its last write when that is later: a file kept open across
/// midnight goes on being written under the name of the day it was opened. A last write after
/// `now` (a clock that was wrong, a restored copy) tells nothing of the file's days and is not
/// taken. Counted in seconds: any stamp a file system keeps is read without overflow.
bool name_date_within(LogDate date, NameDateClock clock,
                      std::optional<std::chrono::sys_seconds> last_write,
                      std::chrono::sys_seconds now, LogDate from, LogDate to);

struct LogQuery {
  bool source_filter_enabled = false;
  std::set<LogSource> sources;  ///< consulted only with the filter on
  std::filesystem::path directory;
  /// The local days asked for, both inclusive; a file is kept as `name_date_within` says.
  LogDate from{};
  LogDate to{};
  /// The moment the days are asked at (none: the system clock's, when the files are read).
  std::optional<std::chrono::sys_seconds> now;
};

struct LogFileEntry {
  std::filesystem::path path;
  std::string file_name;
  std::string extension;
  LogSource source;
  LogDate date{};
  bool is_binary = false;  ///< the extension is exactly "bin"
};

struct ExportOptions {
  bool parallel = false;
  unsigned jobs = 1;  ///< most workers; 0 counts as 1
  std::filesystem::path output;
  bool include_binary = false;
  bool pseudonymize = false;
};

struct ExportedLogFile {
  std::filesystem::path relative_path;  ///< "logs" / "YYYY-MM-DD" / file name
  std::string kind;                     ///< "log" (redacted text) or "dump" (copied binary)
  std::uint64_t size_bytes = 0;
};

struct LogExportFailure {
  std::string stage;                               ///< "staging", "redaction" or "export"
  std::string message;                             ///< always redacted, with pseudonyms
  std::optional<std::filesystem::path> file_name;  ///< when it is a plain relative name
};

struct ExportSummary {
  std::filesystem::path output;
  std::vector<ExportedLogFile> exported;   ///< by relative path
  std::vector<LogExportFailure> failures;  ///< in the order of the selected files
  std::uint64_t selected = 0;
};

/// The home directory's ".ovix/logs" (the home as `sdk::resolve_home_dir` finds it); none
/// without a home.
std::optional<std::filesystem::path> default_log_dir();

/// The regular files of `query.directory` (not recursive; links and folders skipped) named
/// "<prefix>_<YYYY-MM-DD>.<ext>" within the days (as `name_date_within` says, with the file's
/// modification time and the query's moment) and sources, by date, source and name. Each entry's
/// `date` is its name's, whichever clock it was read from.
Result<std::vector<LogFileEntry>, IoError> discover_log_files(const LogQuery& query);

/// Copies `entry` (never through a link; a regular file only; as long as it was when opened)
/// into `staging` under its name or, on a clash, "<stem>_<n><ext>". The name must be one
/// plain component ("log filename must be a single normal path component").
Result<std::filesystem::path, IoError> copy_into_staging(const std::filesystem::path& staging,
                                                         const LogFileEntry& entry);

/// One file: staged, then redacted (text) or copied (binary) into `export_root`.
std::variant<ExportedLogFile, LogExportFailure> export_log_file(
    const LogFileEntry& entry, const std::filesystem::path& staging,
    const std::filesystem::path& export_root, const ExportOptions& options);

/// Exports `files` into a new tree that replaces `options.output` as a whole. Refused: an
/// output that is a symbolic link, and an output that holds a selected file (it would be
/// replaced by its own export).
Result<ExportSummary, IoError> export_logs(const std::vector<LogFileEntry>& files,
                                           const ExportOptions& options);

/// rename(2)'s shape, so that a failing rename can be tried.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;

/// Puts the tree `staging` in place at `output`: an existing output is first moved to
/// ".ovix-output-backup-" + six letters or digits beside it, removed after the rename and
/// restored when the rename fails.
Result<void, IoError> replace_with_backup(const std::filesystem::path& staging,
                                          const std::filesystem::path& output,
                                          const RenameFn& rename);

}  // namespace ovix::doctor
