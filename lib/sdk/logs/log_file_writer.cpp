/*
 * Appends log lines to one file per day through a memory buffer and pauses for a second after a
 * failure. A line first makes sure the right day's file is open, then goes to the buffer; the
 * first line after an opening is flushed at once and old files are cleaned. Errors end in `fail`,
 * which closes the file and sets `retry_at_`, the mark of an outage until a later opening
 * succeeds. The methods take no lock.
 */
#include "sdk/logs/log_file_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/write_all.hpp"
#include "sdk/logs/log_cleaner.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/logs/log_line.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kNotRegular = "SDK log destination must be a regular file";

std::string reason_of(std::error_code ec) {
  if (ec == platform::FileErrc::NotRegularFile) return std::string(kNotRegular);
  return ec.message();
}

}  // namespace

SdkLogFileWriter::SdkLogFileWriter(std::filesystem::path directory, bool quiet,
                                   const LogClock& clock, int report_fd)
    : directory_(std::move(directory)), quiet_(quiet), clock_(clock), report_fd_(report_fd) {
  // `append` never lets the buffer grow past this size, so it does not reallocate later.
  buffer_.reserve(kBufferSize);
}

SdkLogFileWriter::~SdkLogFileWriter() { flush(); }

std::filesystem::path SdkLogFileWriter::file_path(DayKey day) const {
  return directory_ / ("sdk_" + format_day(day) + ".log");
}

void SdkLogFileWriter::fail(std::string_view operation, std::string_view reason, bool refused) {
  // A retry time still set means the outage was already reported, so repeated failures stay
  // silent. Lines still in the buffer are lost.
  const bool first = !retry_at_.has_value();
  file_.close();
  buffer_.clear();
  retry_at_ = clock_.steady_now() + std::chrono::seconds(1);
  // A refused destination (a link, a FIFO, a linked folder) is told even in quiet mode: the
  // user must learn why nothing is logged.
  if (first && (!quiet_ || refused)) {
    const std::filesystem::path where = day_ ? file_path(*day_) : directory_;
    (void)base::write_all(
        report_fd_, fmt::format("\nFailed to {} SDK log file {}: {}. Retrying after 1 second.\n",
                                operation, where.string(), reason));
  }
}

bool SdkLogFileWriter::ensure_open(DayKey day) {
  if (retry_at_ && clock_.steady_now() < *retry_at_) return false;
  if (day_ != day) {
    if (file_.is_open()) {
      // The old day's lines must reach the old file before `day_` changes; a failure here also
      // names its file from `day_`.
      const bool flushed = flush();
      file_.close();
      if (!flushed) return false;
    }
    day_ = day;
  }
  if (file_.is_open()) return true;

  const std::filesystem::path path = file_path(day);
  if (auto dir = ensure_log_dir(directory_); !dir) {
    fail("open", dir.error().message, dir.error().kind == LogDirUnusable::Kind::Symlink);
    return false;
  }
  auto opened = platform::open_for_append(path);
  if (!opened) {
    fail("open", reason_of(opened.error()), opened.error() == platform::FileErrc::NotRegularFile);
    return false;
  }
  file_ = std::move(*opened);
  buffer_.clear();
  // Still set from the last failure, so the resumed line precedes the new lines. Clearing it only
  // afterwards keeps a failure here part of the same outage.
  if (retry_at_) {
    if (!append(resumed_line(clock_.utc_now()))) return false;
  }
  retry_at_.reset();
  return true;
}

bool SdkLogFileWriter::append(std::string_view bytes) {
  // A line that does not fit pushes out the held bytes first, which keeps the order: with room for
  // 100, 90 held and 20 arriving, the 90 are written and the 20 are kept.
  if (buffer_.size() + bytes.size() > kBufferSize && !buffer_.empty()) {
    if (auto ec = file_.write_all(buffer_)) {
      fail("write", reason_of(ec));
      return false;
    }
    buffer_.clear();
  }
  // The step above has emptied the buffer by now, so writing directly cannot overtake earlier
  // lines.
  if (bytes.size() >= kBufferSize) {
    if (auto ec = file_.write_all(bytes)) {
      fail("write", reason_of(ec));
      return false;
    }
    return true;
  }
  buffer_.append(bytes);
  return true;
}

bool SdkLogFileWriter::write_line(DayKey day, std::string_view line) {
  if (line.empty()) return false;
  // Must be read before `ensure_open`, which changes both the file and the day.
  const bool was_open = file_.is_open() && day_ == day;
  if (!ensure_open(day)) return false;
  if (!append(line)) return false;
  if (!was_open) {
    if (!flush()) return false;
    // Runs after each opening, so at a change of day and after an outage; the file just opened is
    // passed as current and is not deleted.
    clean_log_dir(directory_, {"sdk_"}, kDefaultLogKeep, file_path(day));
  }
  return true;
}

bool SdkLogFileWriter::flush() {
  if (!file_.is_open()) return false;
  if (buffer_.empty()) return true;
  if (auto ec = file_.write_all(buffer_)) {
    fail("flush", reason_of(ec));
    return false;
  }
  buffer_.clear();
  return true;
}

}  // namespace ovix::sdk
