#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.hpp"
#include "sdk/logs/log_clock.hpp"
#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {

/// The SDK log's files: one per UTC day, `<directory>/sdk_<YYYY-MM-DD>.log`, appended through a
/// 64 KiB buffer. Owned by the log writer thread alone (no locking).
///
/// A failure to open, write or flush closes the file and pauses the writer for one second:
/// lines offered during the pause are lost; the next file opened afterwards first gets the
/// line "... SDK file logging resumed after an interruption. Some messages may have been
/// lost.". Unless quiet, the first failure of a series is reported on `report_fd` as
/// "\nFailed to <open|write|flush> SDK log file <path>: <reason>. Retrying after 1 second.\n".
/// A destination that is not a regular file (a directory, a symbolic link) is never written
/// through: its reason is "SDK log destination must be a regular file".
class SdkLogFileWriter {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  SdkLogFileWriter(std::filesystem::path directory, bool quiet,
                   const LogClock& clock = LogClock::system(), int report_fd = 2);
  ~SdkLogFileWriter();
  SdkLogFileWriter(const SdkLogFileWriter&) = delete;
  SdkLogFileWriter& operator=(const SdkLogFileWriter&) = delete;

  /// `<directory>/sdk_<day>.log`.
  std::filesystem::path file_path(DayKey day) const;

  /// Makes the file of `day` the open one (closing another day's file). False while paused or
  /// when opening failed.
  bool ensure_open(DayKey day);

  /// Appends one line (with its line feed) to the file of `day`. False when the line was lost
  /// (paused, or the file could not be opened or written). When the file had to be opened for
  /// this line, it is flushed at once and the directory's old "sdk_" files are cleaned (the
  /// seven newest kept, the new file among them). An empty line writes nothing.
  bool write_line(DayKey day, std::string_view line);

  /// Writes the buffer out. False when no file is open or the write failed.
  bool flush();

  bool is_open() const noexcept { return file_.is_open(); }
  /// Whether a failure is pending (the retry deadline is set).
  bool paused() const noexcept { return retry_at_.has_value(); }

 private:
  bool append(std::string_view bytes);
  void fail(std::string_view operation, std::string_view reason, bool refused = false);

  std::filesystem::path directory_;
  bool quiet_;
  const LogClock& clock_;
  int report_fd_;
  std::optional<DayKey> day_;
  platform::File file_;
  std::string buffer_;
  std::optional<SteadyTime> retry_at_;
};

}  // namespace ovix::sdk
