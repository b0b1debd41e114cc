/*
 * Carries log records from the threads that log them to the terminal and the daily file. The
 * calling thread filters and formats a record and offers the line to a bounded queue without
 * waiting for room; one writer thread takes lines in batches, writes both sinks and flushes them
 * after each batch. A line that finds no room is only counted, and the writer later reports the
 * count in the log itself. Flush requests travel through the same queue, so they are answered
 * after the lines queued before them. The last part starts a single logger for the process and
 * publishes it through an atomic pointer.
 */
#include "sdk/logs/sdk_logger.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "base/channel/flush_request.hpp"
#include "base/log/route.hpp"
#include "base/log/style.hpp"
#include "base/log/zenoh_targets.hpp"
#include "base/thread_name.hpp"
#include "base/version.hpp"
#include "base/write_all.hpp"
#include "sdk/logs/build_commit.hpp"
#include "sdk/logs/log_cleaner.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/logs/log_file_writer.hpp"
#include "sdk/logs/log_line.hpp"
#include "sdk/logs/log_queue.hpp"

namespace ovix::sdk {

using base::log::Level;
using base::log::Route;

namespace {

// The result is a view into `text`, so it must not outlive it. Text made only of blanks gives an
// empty view.
std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

/// A queued line, or a flush request (`flush` set, no bytes).
struct LogItem {
  std::string bytes;
  // Set from the record's own time, so a line logged just before midnight goes to the old day's
  // file even when it is written after midnight.
  DayKey day = 0;
  Route route = Route::Both;
  std::optional<base::channel::FlushRequest> flush;
};

/// Standard error (or a test's descriptor) behind a 64 KiB buffer; optionally colours the
/// level field of each line.
class TerminalSink {
 public:
  TerminalSink(int fd, bool colored) : fd_(fd), colored_(colored) { buffer_.reserve(kSize); }

  void write(std::string_view line) {
    // Colouring adds 9 bytes to a line (5 before the level, 4 after), which the 16 covers. A line
    // too large for the buffer is still appended after the flush, and the buffer grows to hold it.
    if (buffer_.size() + line.size() + 16 > kSize) flush();
    // These are the columns of append_log_line: bracket at 0, time at 1 to 19, blank at 20, level
    // at 21 to 25. Text of another shape passes through uncoloured.
    if (colored_ && line.size() > 26 && line[0] == '[' && line[20] == ' ') {
      buffer_.append(line.substr(0, 21));
      buffer_.append(color_of(line.substr(21, 5)));
      buffer_.append(line.substr(21, 5));
      buffer_.append("\x1b[0m");
      buffer_.append(line.substr(26));
    } else {
      buffer_.append(line);
    }
  }
  // The buffer is emptied whether or not the write succeeded, so a broken terminal cannot make it
  // grow without end.
  void flush() {
    (void)base::write_all(fd_, buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kSize = 65536;
  // Needs a non-empty label, since it reads the first letter; write() passes five characters.
  static std::string_view color_of(std::string_view label) {
    switch (label[0]) {
      case 'E':
        return "\x1b[31m";
      case 'W':
        return "\x1b[33m";
      case 'I':
        return "\x1b[32m";
      case 'D':
        return "\x1b[34m";
      default:
        return "\x1b[36m";
    }
  }

  int fd_;
  bool colored_;
  std::string buffer_;
};

// Comparing with max - a avoids the overflow it tests for: with a = max - 1 and b = 5, 5 > 1 holds
// and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Shared by the logging threads and the writer thread. Logging threads read the options and
// filter, offer to the queue and raise `dropped`; since the writer thread refers to this object,
// it must outlive that thread.
struct SdkLogger::State {
  SdkLoggerOptions options;
  base::log::Filter filter;
  bool suppress_zenoh_close = false;
  internal::LogQueue<LogItem> queue{kLogQueueCapacity};
  // Lines lost since the writer last took the count; it takes it by swapping in zero.
  std::atomic<std::uint64_t> dropped{0};
  std::filesystem::path start_file;
  // Owned by the writer thread once it runs.
  std::unique_ptr<SdkLogFileWriter> file;
  // Null in file-only mode.
  std::unique_ptr<TerminalSink> terminal;
  std::thread writer;

  void run_writer();
};

// Each round takes a batch, writes it, reports drops, flushes both sinks and then answers the
// flush requests. It sleeps briefly after a batch, parks when the queue is empty, and ends once
// the senders are closed and the queue is drained.
void SdkLogger::State::run_writer() {
  base::name_this_thread("ovix-log-writer");
  const LogClock& clock = *options.clock;
  std::vector<LogItem> batch;
  batch.reserve(kLogPassSize);
  // Flush requests answered once the pass that took them is written and flushed.
  std::vector<base::channel::FlushRequest> waiting;
  // The item that ended a park; it belongs to the next batch.
  std::optional<LogItem> kept;
  // Drops already taken out of `dropped` but not yet known to have reached the file.
  std::uint64_t unreported = 0;

  auto write_line = [&](const LogItem& item) {
    if (terminal && item.route != Route::FileOnly) terminal->write(item.bytes);
    // Without a terminal, a terminal-only line goes to the file instead of vanishing.
    if (item.route != Route::TerminalOnly || !terminal) file->write_line(item.day, item.bytes);
  };

  for (;;) {
    batch.clear();
    // Goes in first because it left the queue before anything still in it. It also makes the batch
    // non-empty, so try_pop_some cannot report the end before this item is written.
    if (kept) {
      batch.push_back(std::move(*kept));
      kept.reset();
    }
    const bool open = queue.try_pop_some(batch, kLogPassSize);
    try {
      for (LogItem& item : batch) {
        if (item.flush) {
          waiting.push_back(std::move(*item.flush));
        } else {
          write_line(item);
        }
      }
      if (!batch.empty()) {
        // The exchange reads and clears in one step, so a drop counted meanwhile lands in the next
        // report. For example, 3 unreported and 2 fresh give a line saying 5; if the file fails, 5
        // is carried over.
        const std::uint64_t fresh = dropped.exchange(0, std::memory_order_relaxed);
        const std::uint64_t total = saturating_add(unreported, fresh);
        bool reported = true;
        // Both sinks get the number dropped since the last report that reached the file; until
        // one does, every active pass repeats it with what was dropped since.
        if (total != 0) {
          const SysTime now = clock.utc_now();
          const std::string line = overloaded_line(now, total);
          if (terminal) terminal->write(line);
          reported = file->write_line(utc_day(now), line);
        }
        if (terminal) terminal->flush();
        const bool flushed = file->flush();
        // Both results count: a successful write_line may only have reached the buffer, and the
        // flush can still fail.
        unreported = (reported && flushed) ? 0 : total;
      }
    } catch (const std::exception&) {
      // Out of memory: the rest of this pass is lost; the thread goes on.
    }
    // Runs after a caught exception too, so a caller whose request was already taken is not left
    // waiting. The answer means that the pass has ended, not that the file accepted the bytes.
    if (!batch.empty()) {
      for (auto& request : waiting) request.done();
      waiting.clear();
    }

    // `open` is false only with an empty batch, so nothing taken is left unwritten here.
    if (!open) break;
    if (!batch.empty()) {
      // A burst is written a pass at a time: the pause lets its next lines gather.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // A pause brought nothing: the thread parks until the next item, so that a process that
    // logs a line now and then does not wake this thread every millisecond in between.
    kept = queue.pop_wait();
    if (!kept) break;
  }

  // A pass cut short by an exception skipped its own flushes, so bytes may still be buffered.
  if (terminal) terminal->flush();
  file->flush();
  for (auto& request : waiting) request.done();
}

// A filter text that is absent, blank or fails to parse leads to the built-in rules below.
base::log::Filter build_sdk_filter(Level level, const std::optional<std::string>& filter_env) {
  if (filter_env && !trim(*filter_env).empty()) {
    if (auto parsed = base::log::Filter::parse(*filter_env)) return std::move(*parsed);
  }
  namespace zt = base::log::zenoh_targets;
  // Levels that compare at or above Warn become Warn; lower ones pass unchanged, so a stricter
  // `level` also holds for these zenoh targets.
  const Level capped = level >= Level::Warn ? Level::Warn : level;
  return base::log::Filter({
      {"", level},
      {std::string(zt::kMain), capped},
      {std::string(zt::kTransport), capped},
      {std::string(zt::kLink), capped},
      {std::string(zt::kClock), Level::Off},
      {std::string(zt::kDispatcher), Level::Off},
      {std::string(zt::kRuntime), Level::Error},
  });
}

// True means the message may be discarded, so whatever does not parse as expected returns false
// and is kept. With both phrases present, "dst: tcp/host:50123?a=b}" is cut at the brace, then at
// the question mark, and the text after the last colon gives port 50123: noise. The same message
// with port 7447 is kept.
bool is_zenoh_close_noise(std::string_view message) noexcept {
  if (message.find("Received a close message (reason GENERIC)") == std::string_view::npos ||
      message.find("in response to an OpenSyn") == std::string_view::npos) {
    return false;
  }
  constexpr std::string_view kDst = "dst: ";
  const auto at = message.find(kDst);
  if (at == std::string_view::npos) return false;
  std::string_view destination = message.substr(at + kDst.size());
  const auto end = destination.find_first_of(" \t\r\n\f\v,}");
  if (end != std::string_view::npos) destination = destination.substr(0, end);
  const auto query = destination.find_first_of("?#");
  if (query != std::string_view::npos) destination = destination.substr(0, query);
  // The last colon is the one before the port; an IPv6 host has colons of its own.
  const auto colon = destination.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port_text = destination.substr(colon + 1);
  // At most five digits keeps the sum at or below 99999, so it cannot overflow before the range
  // check.
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return false;
  return port != 7447;
}

SdkLogger::SdkLogger(SdkLoggerOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.filter = build_sdk_filter(s.options.level, s.options.filter_env);
  // A variable that is set, even to blanks, turns the suppression off, although build_sdk_filter
  // treats blanks as no filter.
  s.suppress_zenoh_close = s.options.filter_zenoh_close_noise && !s.options.filter_env;
  // The writer keeps a reference to the clock, so the clock must outlive this logger. File-only
  // mode also makes the file writer quiet.
  s.file = std::make_unique<SdkLogFileWriter>(s.options.directory, s.options.file_only,
                                              *s.options.clock, s.options.terminal_fd);
  const DayKey today = utc_day(s.options.clock->utc_now());
  s.start_file = s.file->file_path(today);
  // The result can be ignored: after a failure the writer tries again with a line that comes once
  // the pause is over.
  s.file->ensure_open(today);
  if (!s.options.file_only) {
    s.terminal = std::make_unique<TerminalSink>(s.options.terminal_fd, s.options.terminal_colored);
  }
  // Must come last, because the new thread uses the file and the terminal without a lock.
  if (!s.options.defer_writer) start_writer();
}

// Closing the senders lets the writer drain the queue and leave its loop; the join keeps the state
// alive until then. If the writer never ran, lines still queued are discarded.
SdkLogger::~SdkLogger() {
  state_->queue.close_senders();
  if (state_->writer.joinable()) state_->writer.join();
}

// Does nothing when the thread already runs. The lambda refers to the State on the heap.
void SdkLogger::start_writer() {
  State& s = *state_;
  if (s.writer.joinable()) return;
  try {
    s.writer = std::thread([&s] { s.run_writer(); });
  } catch (const std::exception& e) {
    if (!s.options.file_only) {
      (void)base::write_all(
          s.options.terminal_fd,
          fmt::format("ovix-sdk: log writer thread failed to start ({}); SDK logging is disabled\n",
                      e.what()));
    }
    // With no thread to empty the queue, later offers are refused as closed: log() counts them as
    // dropped and flush requests do not sit unanswered.
    s.queue.close_receiver();
  }
}

bool SdkLogger::enabled(const base::log::Metadata& metadata) const noexcept {
  return state_->filter.enabled(metadata.level, metadata.target);
}

// Runs on the caller's thread and lets no exception out. Records removed as noise or by the filter
// are not counted as dropped; only a line that could not be built or queued is.
void SdkLogger::log(const base::log::Record& record) noexcept {
  State& s = *state_;
  if (s.suppress_zenoh_close &&
      record.target.starts_with(base::log::zenoh_targets::kEstablishment) &&
      is_zenoh_close_noise(record.message)) {
    return;
  }
  // Read once, so the printed time and the day that picks the file agree even around midnight.
  const SysTime time = s.options.clock->utc_now();
  const Route route = base::log::route_for_target(record.target);
  if (!s.filter.enabled(record.level, record.target)) return;
  try {
    LogItem item{format_log_line(time, record.level, record.message), utc_day(time), route,
                 std::nullopt};
    if (s.queue.try_push(std::move(item)) == internal::LogQueue<LogItem>::Push::Queued) return;
  } catch (const std::exception&) {
    // Out of memory: the line is lost like a line that did not fit.
  }
  s.dropped.fetch_add(1, std::memory_order_relaxed);
}

// The request queues behind the lines this thread logged before it, so its answer comes after the
// writer has handled them.
bool SdkLogger::flush(std::chrono::milliseconds limit) noexcept {
  return base::channel::await_flush(limit, [this](base::channel::FlushRequest request) {
    LogItem item;
    item.flush.emplace(std::move(request));
    return state_->queue.offer_flush(std::move(item));
  });
}

void SdkLogger::log_start_lines() noexcept {
  // Spares building the texts when they would be filtered out.
  if (!enabled({Level::Info, kSdkLoggerTarget})) return;
  try {
    log({Level::Info, kSdkLoggerTarget, "SDK log file: " + state_->start_file.string()});
    log({Level::Info, kSdkLoggerTarget,
         fmt::format("Ovix SDK {} ({})", kSdkVersion, sdk_short_commit())});
  } catch (const std::exception&) {
  }
}

const base::log::Filter& SdkLogger::filter() const noexcept { return state_->filter; }

const std::filesystem::path& SdkLogger::start_file() const noexcept { return state_->start_file; }

// Leaves out drops the writer has already taken, even if their report has not reached the file
// yet.
std::uint64_t SdkLogger::pending_drops() const noexcept {
  return state_->dropped.load(std::memory_order_relaxed);
}

// ---- The process's logger ----

namespace {

// If the start throws, call_once leaves the flag unset and a later call tries again.
std::once_flag g_start_once;
std::atomic<SdkLogger*> g_process_logger{nullptr};
std::atomic<ErrorCodeLogFlush> g_error_code_flush{nullptr};

// Returns a copy, since a later change to the environment may invalidate getenv's pointer. A
// variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void start_process_logger(Level level, bool filter_zenoh_close_noise, bool file_only) {
  const std::filesystem::path directory = sdk_log_dir();
  SdkLoggerOptions options;
  options.directory = directory;
  options.level = level;
  options.filter_zenoh_close_noise = filter_zenoh_close_noise;
  options.file_only = file_only;
  options.filter_env = env_value(base::log::kFilterEnv);
  if (!file_only) {
    options.terminal_colored = base::log::stderr_colored(base::log::style_from_env());
  }
  // Lives for the whole process: records may be logged until the last thread ends.
  auto* logger = new SdkLogger(std::move(options));
  // The release store pairs with the acquire loads below, so a thread that sees the pointer also
  // sees the finished logger.
  g_process_logger.store(logger, std::memory_order_release);
  base::log::set_logger(logger);
  // Taken from the filter, not from `level`, because the environment may have replaced the
  // built-in rules.
  base::log::set_max_level(logger->filter().max_level());
  clean_log_dir(directory, {"sdk_"}, kDefaultLogKeep, logger->start_file());
  logger->log_start_lines();
}

}  // namespace

// Once a start has succeeded, later calls change nothing, whatever their arguments. Calls made
// during the start wait for it to finish.
void init_sdk_logger(Level level, bool filter_zenoh_close_noise, bool file_only) {
  try {
    std::call_once(g_start_once,
                   [&] { start_process_logger(level, filter_zenoh_close_noise, file_only); });
  } catch (const std::exception&) {
    // Out of memory at start-up: the process runs without file logging.
  }
}

void init_sdk_file_logging(Level level) { init_sdk_logger(level, false, true); }

// Already true shortly before the logger is installed with set_logger.
bool sdk_logger_started() noexcept {
  return g_process_logger.load(std::memory_order_acquire) != nullptr;
}

// The latest call wins; null removes the hook.
void set_error_code_log_flush(ErrorCodeLogFlush flush) noexcept {
  g_error_code_flush.store(flush, std::memory_order_release);
}

// The two limits add up, so a call may take about two seconds. The hook runs even when no logger
// was started.
void flush_sdk_log() {
  if (SdkLogger* logger = g_process_logger.load(std::memory_order_acquire)) {
    logger->flush(std::chrono::seconds(1));
  }
  if (ErrorCodeLogFlush flush = g_error_code_flush.load(std::memory_order_acquire)) {
    flush(std::chrono::seconds(1));
  }
}

}  // namespace ovix::sdk
