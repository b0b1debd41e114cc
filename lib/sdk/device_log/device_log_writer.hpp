#pragma once

// Device log files: raw device log frames appended by the thread "ovix-devlog-writer".
//
// Each record becomes one frame in its file: the 64-bit value (8 bytes, little-endian; the
// device log task passes the device's timestamp in milliseconds), the payload length (16 bits,
// little-endian) and the payload. Binary log frames go to `<log dir>/device_<date>.bin`, text
// log records to `<log dir>/device_text_<date>.bin` (UTC date "%Y-%m-%d" when the path is made).
// These files are never deleted by the program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {

inline constexpr std::size_t kDeviceLogQueueCapacity = 1024;
inline constexpr std::string_view kDeviceLogTarget = "ovix_sdk::log::file_writer";

enum class DeviceLogKind { Binary, Text };

/// `<directory>/device_<day>.bin` or `<directory>/device_text_<day>.bin`.
std::filesystem::path device_log_file_path(const std::filesystem::path& directory,
                                           DeviceLogKind kind, DayKey day);

/// One frame as written: value, 16-bit length, payload. Fails with
/// "data length <n> exceeds u16::MAX (65535)" for longer payloads.
std::optional<std::string> encode_device_log_frame(std::uint64_t value,
                                                   std::span<const std::uint8_t> payload,
                                                   std::string* error = nullptr);

/// A device-log writer thread with its queue. Records for the open file are appended
/// unbuffered; a record for another path opens that path (parents created) and closes the
/// previous file. A path that failed to open is remembered (the last failed path) and its
/// records are discarded for 30 s from the failure, timed by the records' queueing; the first
/// record after that tries the path again. Failures are logged as warnings under
/// `kDeviceLogTarget`, one per failed attempt:
/// "Failed to open log file <path>: <reason>", "Failed to write log frame to <path>: <reason>".
class DeviceLogWriter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// How long a path that failed to open is left alone.
  static constexpr std::chrono::seconds kRetryAfter{30};

  /// `clock` stamps each record when it is queued.
  explicit DeviceLogWriter(Clock clock = [] { return std::chrono::steady_clock::now(); });
  /// Writes what is queued, then ends the thread.
  ~DeviceLogWriter();
  DeviceLogWriter(const DeviceLogWriter&) = delete;
  DeviceLogWriter& operator=(const DeviceLogWriter&) = delete;

  /// Queues one record without waiting; false when the queue is full or there is no thread.
  bool send(std::filesystem::path path, std::uint64_t value, std::vector<std::uint8_t> payload);
  /// Waits until the records queued so far are written, at most `timeout`; false when they
  /// were not (no thread, or the time ran out). Never throws.
  bool flush(std::chrono::milliseconds timeout) noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Queues one record to the process's device-log writer, started on first use. False when
/// the record was not queued (no writer, queue full); the caller counts such losses. Never
/// blocks.
bool send_device_log_frame(std::filesystem::path path, std::uint64_t value,
                           std::vector<std::uint8_t> payload);

/// Waits until the records queued to the process's device-log writer so far are written, at
/// most `timeout`. Returns at once when no writer was started. Never throws.
void flush_device_log_frames(std::chrono::milliseconds timeout) noexcept;

}  // namespace ovix::sdk
