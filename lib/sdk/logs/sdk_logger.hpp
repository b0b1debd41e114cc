#pragma once

// The SDK's file logger: the process's one logger behind the logging facade (base/log/log.hpp).
//
// Records that pass the level filter are formatted into lines on the logging thread and
// offered, without waiting, to a queue of 2048 lines read by the thread "ovix-log-writer",
// which appends them to `sdk_<UTC date>.log` in the SDK log directory (see log_dir.hpp), moves
// to a new file at midnight UTC, keeps the seven newest "sdk_" files and pauses for a second at
// a time when the disk fails. Lines that do not fit into the queue are counted and reported by
// a later line "logging sink overloaded: <n> message(s) dropped". Logging never blocks and never
// fails.
//
// The process uses the free functions: `init_sdk_file_logging(Level::Info)` at start-up and
// `flush_sdk_log()` at shut-down and from the crash handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "sdk/logs/log_clock.hpp"

namespace ovix::sdk {

/// Capacity of the queue in front of the writer thread, in lines.
inline constexpr std::size_t kLogQueueCapacity = 2048;
/// Most lines the writer takes in one pass before it flushes.
inline constexpr std::size_t kLogPassSize = 1024;
/// Target of the logger's own records.
inline constexpr std::string_view kSdkLoggerTarget = "ovix_sdk::log::sdk_logger";

/// Installs the process's logger once (later calls do nothing) and writes its first two lines
/// ("SDK log file: <path>" and "Ovix SDK <version> (<commit>)"). `level` is the default
/// verbosity; `OVIX_LOG_FILTER` may replace it (see `build_sdk_filter`). With
/// `filter_zenoh_close_noise` (and no filter variable), refused Zenoh openings are not logged.
/// With `file_only`, nothing is written to the terminal, not even the logger's own failures;
/// otherwise records also go to standard error, coloured as `OVIX_LOG_STYLE` says. Never fails.
void init_sdk_logger(base::log::Level level, bool filter_zenoh_close_noise, bool file_only);

/// `init_sdk_logger(level, false, true)`: the command line's form.
void init_sdk_file_logging(base::log::Level level);

/// Waits until every line queued before the call is written and flushed, for at most about
/// one second (at once when the logger was never started), then flushes the device error-code
/// log through the hook set with `set_error_code_log_flush` (limit one second).
void flush_sdk_log();

/// Whether `init_sdk_logger` has run in this process.
bool sdk_logger_started() noexcept;

/// Flushes the device error-code log within a time limit. Set by the error-code log's writer.
using ErrorCodeLogFlush = void (*)(std::chrono::milliseconds limit);
void set_error_code_log_flush(ErrorCodeLogFlush flush) noexcept;

/// The level filter of the SDK logger. `filter_env` is the value of `OVIX_LOG_FILTER` (none
/// when unset): used when not blank and readable as directives, otherwise the default
/// directives of `level`: the level for every target; the Zenoh main, transport and link
/// targets at warn (at `level` when that is error or off); Zenoh's clock and publish-subscribe
/// dispatcher off; its runtime orchestrator at error.
base::log::Filter build_sdk_filter(base::log::Level level,
                                   const std::optional<std::string>& filter_env);

/// Whether a message of "zenoh_transport::unicast::establishment" is the noise of a refused
/// opening: it holds "Received a close message (reason GENERIC)" and "in response to an
/// OpenSyn", and the port of its destination (after "dst: ", up to a blank, ',' or '}', cut
/// before '?' or '#', after the last ':') reads as a decimal 16-bit number other than 7447.
bool is_zenoh_close_noise(std::string_view message) noexcept;

/// How one `SdkLogger` is built. Defaults give the process's logger.
struct SdkLoggerOptions {
  std::filesystem::path directory;
  base::log::Level level = base::log::Level::Info;
  bool filter_zenoh_close_noise = false;
  /// No terminal output; failures are not reported.
  bool file_only = true;
  /// Value of `OVIX_LOG_FILTER`; none when unset.
  std::optional<std::string> filter_env;
  /// Colour the terminal output's level field.
  bool terminal_colored = false;
  /// Terminal output (when not file only) and failure reports go to this descriptor.
  int terminal_fd = 2;
  const LogClock* clock = &LogClock::system();
  /// Tests: leave the writer thread unstarted until `start_writer`, so that the queue fills.
  bool defer_writer = false;
};

/// One SDK logger with its writer thread. The process has one (`init_sdk_logger`); tests build
/// their own.
class SdkLogger final : public base::log::Logger {
 public:
  explicit SdkLogger(SdkLoggerOptions options);
  /// Writes what is queued, then ends the writer thread.
  ~SdkLogger() override;
  SdkLogger(const SdkLogger&) = delete;
  SdkLogger& operator=(const SdkLogger&) = delete;

  bool enabled(const base::log::Metadata& metadata) const noexcept override;
  void log(const base::log::Record& record) noexcept override;

  /// Waits until the writer has written and flushed everything queued before the call, or
  /// until `limit` has passed. True when acknowledged.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(1)) noexcept;

  /// Logs "SDK log file: <path>" and "Ovix SDK <version> (<commit, 8 characters>)" at info
  /// under `kSdkLoggerTarget`, when the filter lets them through.
  void log_start_lines() noexcept;

  void start_writer();

  const base::log::Filter& filter() const noexcept;
  /// The file of the day the logger started.
  const std::filesystem::path& start_file() const noexcept;
  /// Lines dropped since the writer last took the count.
  std::uint64_t pending_drops() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ovix::sdk
