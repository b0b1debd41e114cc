#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "output/cli_error.hpp"
#include "output/error_code.hpp"

namespace ovix::cli {

// The operation log: one JSON line when a command starts and one when it finishes, appended to
// "cli_<local date>.jsonl" in the command line's log directory.

/// Where the operation log takes the time from; tests give a fixed one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

/// The system's real-time clock.
const Clock& system_clock();

/// `time` in UTC as RFC 3339 with the offset "+00:00"; the fraction of the second is left out
/// when zero, else written with 3, 6 or 9 digits, the fewest that hold it exactly
/// ("2026-12-20T08:15:00.250+00:00").
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
/// The same in local time with the local offset ("2026-12-20T09:15:00.012500+01:00"; never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point time);

/// "command" of a line; `exit_code`, `duration_s` and `error` only in "finished".
struct CommandLayer {
  std::vector<std::string> argv;
  std::optional<int> exit_code;
  std::optional<double> duration_s;
  std::optional<std::string> error;
};

/// "device": the device the command worked on.
struct DeviceLayer {
  std::string sn;
  std::string device_type;
};

/// "event": the operation the command described. Written as "op", the fields in key order,
/// "result" when set, and "truncated": true only when the result was shortened.
struct EventLayer {
  std::string op;
  base::json::Object fields;
  std::optional<base::json::Value> result;
  bool truncated = false;
};

/// One line of the operation log.
struct Event {
  int schema_version = 1;
  std::string ts;
  std::string phase;  ///< "started" or "finished"
  CommandLayer command;
  std::optional<DeviceLayer> device;
  std::optional<EventLayer> event;
};

/// Writes `event` with its members in declaration order.
void write_json(base::json::Writer& writer, const Event& event);
/// The compact JSON text of `event`, without a line break.
std::string event_line(const Event& event);

/// Result values longer than this (as compact JSON) are shortened.
inline constexpr std::size_t kResultLimit = 65536;

/// `value` as the operation log stores it: unchanged when its compact text is at most
/// `kResultLimit` bytes, else a string of the longest leading part of that text whose JSON
/// string literal (quotes and escapes counted) fits in the limit, cut at a character
/// boundary; `truncated` tells which.
struct StoredResult {
  base::json::Value value;
  bool truncated = false;
};
StoredResult shorten_result(base::json::Value value);

/// `directory` / ("cli_" + local date of `now` + ".jsonl").
std::filesystem::path join_operation_log_file(const std::filesystem::path& directory,
                                              std::chrono::system_clock::time_point now);

/// The path of today's operation log in `log_dir`, or none without a log directory. Computed
/// once per run, before the "started" line, so that both lines of a run go to one file.
std::optional<std::filesystem::path> operation_log_path(
    const std::optional<std::filesystem::path>& log_dir, const Clock& clock = system_clock());

/// Deletes old operation logs in a directory, keeping the current file (the log cleaner of
/// the SDK's storage with the prefix "cli_" and 7 files kept).
using LogCleaner = std::function<void(const std::filesystem::path& directory,
                                      const std::filesystem::path& current)>;

/// The program's cleaner: the 7 newest "cli_" files of `directory` stay, `current` among them.
void keep_recent_operation_logs(const std::filesystem::path& directory,
                                const std::filesystem::path& current);

/// Appends `event` as one line to `path` (creating the folder and the file), in one write.
/// When the file was empty before, runs `cleaner` on its folder. Never fails: without a path,
/// or when anything goes wrong, prints the warning "failed to write operation log: " and the
/// reason on standard error, and the line is lost.
void append_operation_log_event(const std::optional<std::filesystem::path>& path,
                                const Event& event, const LogCleaner& cleaner = {});

/// The run's shared record from which the "finished" line is built. Commands set the device
/// they worked on, the operation they performed and its result from any thread; every
/// operation takes the lock once.
class OperationContext {
 public:
  explicit OperationContext(const Clock& clock = system_clock()) : clock_(&clock) {}

  /// Replaces the device identity; the last pair wins.
  void set_device(std::string_view sn, std::string_view device_type);
  /// Opens an operation, discarding any earlier one and its result.
  void set_operation(std::string_view op, base::json::Object fields);
  /// Stores the open operation's result, shortened as `shorten_result` says; without an open
  /// operation the value is dropped.
  void set_result(base::json::Value value);
  /// The error code the command reported in its own output.
  void record_error_code(CliErrorCode code);
  std::optional<CliErrorCode> recorded_error_code() const;
  /// The failure text of a command that reported its own failure (in its report, with an
  /// exit code) instead of returning an error: the finished line carries it.
  void record_error_text(std::string text);
  /// Both of the above, from the error the command reported.
  void record_error(const CliError& error);
  std::optional<std::string> recorded_error_text() const;

  /// The "started" line: the time now and the raw arguments.
  Event started_event(std::span<const std::string> argv) const;
  /// The "finished" line: the raw arguments, the exit code (above 255 or negative logged as
  /// 1), the elapsed time, the failure text when the run failed, and the device and
  /// operation recorded.
  Event finished_event(std::span<const std::string> argv, int exit_code,
                       std::chrono::nanoseconds elapsed,
                       const std::optional<std::string>& error) const;

 private:
  const Clock* clock_;
  mutable std::mutex mutex_;
  std::optional<DeviceLayer> device_;
  std::optional<EventLayer> operation_;
  std::optional<CliErrorCode> error_code_;
  std::optional<std::string> error_text_;
};

}  // namespace ovix::cli
