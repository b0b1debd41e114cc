#pragma once

// The device log loader: a background task of the device handle that carries the device's own
// log into the host. It learns the log format from "log_format", opens the raw "log" stream
// and, for every frame, hands its bytes to the device-log file writer and turns it into an
// entry, which goes into the SDK log (target `device_log`, control characters escaped) and to
// the device's `DeviceLogHub`. Frames of the deferred-formatting format are decoded with the
// firmware's ELF, fetched once per run; without a decoder they are saved undecoded.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/command.hpp"
#include "sdk/device_log/device_log_hub.hpp"
#include "sdk/device_log/elf_store.hpp"

namespace ovix::sdk {

class OvixDevice;

inline constexpr std::string_view kDeviceLogEntryTarget = "device_log";
/// Longest wait for the firmware ELF before the run goes on without decoding.
inline constexpr std::chrono::seconds kElfFetchTimeout{10};

enum class DeviceLogMode { Version1, Deferred };

/// "device_text_<date>.bin" (version-1) or "device_<date>.bin" (deferred-formatting) in `dir`,
/// the date being the local one of `now` ("%Y-%m-%d").
std::filesystem::path device_log_file_for(const std::filesystem::path& dir, DeviceLogMode mode,
                                          std::chrono::system_clock::time_point now);

/// The type code of the ELF lookup: the first four characters of the device's identity text
/// when it has at least four whole (UTF-8) characters, otherwise "UNKN".
std::string device_type_code(std::string_view identity);

/// Whether the warning on the n-th frame the writer refused is due: n is a power of two.
bool is_power_of_two(std::uint64_t n);

/// What the loader task works with. The device-facing parts are callables, so that the task
/// can be driven without a device.
struct DeviceLogInputs {
  /// In square brackets at the head of every log line.
  std::string device_name;
  std::filesystem::path log_dir;
  std::string type_code = "UNKN";
  std::string firmware_version = "0.0.0";
  std::shared_ptr<DeviceLogState> state;
  /// "log_format" is readable; without it the frames are of the deferred-formatting kind.
  bool log_format_advertised = false;
  bool write_files = true;
  /// The synchronous read of "log_format"; run on a thread of its own.
  std::function<Result<std::vector<std::uint8_t>, client::ClientError>()> read_log_format;
  /// Opens the raw "log" stream.
  std::function<Result<std::shared_ptr<client::StreamReceiver>, client::ClientError>()> open_stream;
  /// The firmware ELF of (type code, version): its local path, an error text, or none when
  /// `cancelled` said stop. Synchronous; run on a thread of its own.
  std::function<std::optional<Result<std::filesystem::path, std::string>>(
      const std::string& type_code, const std::string& version, const ElfCancelled& cancelled)>
      fetch_elf;
  std::function<Result<std::shared_ptr<DeviceLogDecoder>, std::string>(
      const std::filesystem::path&)>
      load_decoder = load_log_decoder;
  /// Queues one frame to the device-log writer without waiting; false when refused.
  std::function<bool(std::filesystem::path, std::uint64_t, std::vector<std::uint8_t>)> write_frame;
  std::chrono::nanoseconds elf_timeout = kElfFetchTimeout;
};

/// The inputs for a connected device, with its state (the SDK's log directory, the switch).
DeviceLogInputs device_log_inputs_for(const OvixDevice& device,
                                      std::shared_ptr<DeviceLogState> state);

/// The loader task; ends on cancellation, at the end of the stream, or when the log format
/// cannot be used or the stream not opened (one warning).
asio::awaitable<void> device_log_task(DeviceLogInputs inputs,
                                      base::channel::CancellationToken cancel);

/// The device set-up's start of the loader: with "log" subscribable, starts the task on the
/// device's connection runtime unless the one recorded for the device still runs (a finished
/// one is shut down first, the hub's replay buffer cleared).
void start_device_log(const OvixDevice& device);

/// Stops the loader of the device with this serial number (the manager's release clean-up).
void stop_device_log(const std::string& device_key);

/// Before a disconnect: forgets the device's log state so that a reconnect starts afresh
/// (with the debug line "[<name>] Reset log subscription state for reconnect").
void reset_device_log_for_reconnect(const OvixDevice& device);

}  // namespace ovix::sdk
