#pragma once

// Copying a device's flash log into a JSON Lines file on the host, through the device's raw
// GET and SET of byte payloads. Two device protocols exist: head-and-chunk
// ("flash_log.head", "flash_log.chunk_req", "flash_log.chunk") and record-window (a record
// state and a record window resource, each under a dotted or a slashed name).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/device_log/flash_replies.hpp"
#include "sdk/device_log/snapshot_read.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::sdk {

/// What the export needs of a device handle.
class FlashLogDevice {
 public:
  virtual ~FlashLogDevice() = default;
  /// The device's name as used in topic paths and file names.
  virtual std::string device_name() const = 0;
  /// Whether the device offers the resource `path`.
  virtual bool has_resource(std::string_view path) const = 0;
  virtual Result<Bytes, SdkError> get_raw(std::string_view path) = 0;
  virtual Result<void, SdkError> set_raw(std::string_view path, ByteView payload) = 0;
};

/// Why an export failed: `Sdk`, `Io`, `SnapshotRetryExhausted`, `OffsetOutOfRange`,
/// `DeviceError`, `Malformed`, `Busy` ("another flash-log export is running on this device;
/// retry once it finishes") or `Unsupported`.
using FlashExportError = SnapshotError;

/// `.ovix/logs` under the home directory; fails when no home directory is known.
Result<std::filesystem::path, HomeDirError> flash_log_dir();

/// Creates a fresh empty file "flash_<a>_<b>.jsonl" in `dir`, else "flash_<a>_<b>-<i>.jsonl"
/// for i from 2 to 1000, and returns its path. Another failure than an existing name is
/// returned at once; when all names exist: "flash_<a>_<b>: all 1000 candidate file names are
/// taken". `a` and `b` must be safe file-name parts.
Result<std::filesystem::path, std::string> reserve_flash_log_file(const std::filesystem::path& dir,
                                                                  std::string_view a,
                                                                  std::string_view b);

struct FlashExportOptions {
  /// The export directory; default `flash_log_dir()`, created with its parents.
  std::optional<std::filesystem::path> directory;
  /// The pause between readiness and not-ready retries (100 ms and 20 ms by default).
  std::function<void(std::chrono::milliseconds)> sleep;
  /// The start time that names the file; default now.
  std::optional<std::chrono::system_clock::time_point> now;
};

/// Exports the device's log to "flash_<device name>_<%Y-%m-%d_%H%M%S>.jsonl" (the name made
/// file-safe) and returns its path. The device keeps its log. A failed export removes its
/// temporary file and the name it reserved.
Result<std::filesystem::path, FlashExportError> export_flash_log(FlashLogDevice& device,
                                                                 const FlashExportOptions& options);

}  // namespace ovix::sdk
