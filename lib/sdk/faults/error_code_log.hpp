#pragma once

// The device error-code log: `error_codes.log` in the SDK log directory, shared by every
// process that uses that directory. One writer thread per process appends whole lines under an
// exclusive lock on "error_codes.log.lock" and moves a full file (50 MiB) to
// "error_codes.log.1". Each line goes to the file of the SDK log directory of the moment it is
// written, so a directory set later moves the lines that follow.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/channel/flush_request.hpp"
#include "base/channel/queue.hpp"
#include "base/log/level.hpp"
#include "sdk/faults/error_codes.hpp"

namespace ovix::sdk {

inline constexpr std::uint64_t kErrorCodeLogLimit = 52'428'800;
inline constexpr std::size_t kErrorCodeQueueCapacity = 256;

inline constexpr std::string_view kErrorCodesTarget = "ovix_sdk::error_codes";
inline constexpr std::string_view kErrorCodesFileOnlyTarget = "ovix_sdk::error_codes::file_only";
inline constexpr std::string_view kErrorCodesTerminalTarget =
    "ovix_sdk::error_codes::terminal_only";

/// The SDK log directory joined with "error_codes.log".
std::filesystem::path error_code_log_path();

/// One file line: "[" local time "%Y-%m-%dT%H:%M:%S" " " level in capitals left-aligned in five
/// columns " ovix_sdk] " message "\n". Control characters of the message are escaped.
std::string error_code_file_line(const std::tm& local_time, Level level, std::string_view message);

/// Appends one line to `log` as the writer does: creates the folder, locks "<log>.lock"
/// (appending without the lock when it cannot be had), moves the file to "<log>.1" when its
/// size plus the line would exceed `limit`, appends. Failures lose the line silently. Neither
/// file may be a symbolic link.
void append_error_code_line(const std::filesystem::path& log, std::string_view line,
                            std::uint64_t limit);

/// A line for the writer and the log file it belongs to.
struct QueuedErrorCodeLine {
  std::filesystem::path log;
  std::string text;
};

/// A message of the writer's queue: a line to append, or a flush request to answer.
using ErrorCodeWriterMessage = std::variant<QueuedErrorCodeLine, base::channel::FlushRequest>;

/// The writer thread's loop: appends each line to its own file with `limit`; ends when every
/// sender is gone.
void run_error_code_writer(base::channel::QueueReceiver<ErrorCodeWriterMessage> receiver,
                           std::uint64_t limit);

/// Logs `message` under `ovix_sdk::error_codes` (or its `file_only` target) when that level is
/// enabled, then offers the file line, for `error_code_log_path()` as it is now, to the
/// process's writer without waiting (starting it on the first line). A full queue, or no
/// writer, drops the line.
void write_error_code_line(bool file_only, Level level, std::string_view message);

/// `write_error_code_line` for each line.
void write_error_code_lines(std::span<const CodeLine> lines);

/// Logs each entry of level 1 to 4 under `ovix_sdk::error_codes::terminal_only`.
void emit_terminal_only(std::span<const std::pair<Level, std::string>> entries);

/// Waits until the lines written so far are in the file, at most `timeout`. Returns at once
/// when no writer was started. Never throws.
void flush_error_code_log(std::chrono::milliseconds timeout) noexcept;

/// The lines of the hand's events, then their terminal sentences.
void log_hand_code_events(std::string_view device_name, std::span<const CodeEvent> events);

/// Logs the "still active" summary under `ovix_sdk::error_codes` (never to the file).
void log_active_code_summary(const CodeDevice& device, std::string_view device_name,
                             std::span<const CodePair> pairs);

}  // namespace ovix::sdk
