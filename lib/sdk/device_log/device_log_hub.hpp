#pragma once

// A device's own log as the host keeps it: entries, the per-device hub that live log
// subscribers and late subscribers read (the most recent entries are replayed), the decoder
// of the deferred-formatting log frames and the per-device state of the log loader task.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/result.hpp"
#include "sdk/runtime/background_task.hpp"

namespace ovix::sdk {

/// One entry of a device's own log.
struct DeviceLogEntry {
  std::string level;
  std::string message;
  std::uint64_t timestamp = 0;  ///< as the device sends it
  friend bool operator==(const DeviceLogEntry&, const DeviceLogEntry&) = default;
};

inline constexpr std::size_t kDeviceLogReplayEntries = 128;
inline constexpr std::size_t kDeviceLogChannelCapacity = 256;

/// The most recent entries (at most 128) and a broadcast channel (capacity 256) to live
/// receivers, under one mutex.
class DeviceLogHub {
 public:
  DeviceLogHub();

  /// Appends `entry` (dropping the oldest beyond 128) and sends it to the live receivers;
  /// returns how many it reached (0 without any).
  std::size_t publish(const DeviceLogEntry& entry);
  /// A receiver of the entries published from now on.
  base::channel::BroadcastReceiver<DeviceLogEntry> subscribe() const;
  /// The kept entries, oldest first.
  std::vector<DeviceLogEntry> replay() const;
  void clear_replay();

 private:
  mutable std::mutex mutex_;
  std::deque<DeviceLogEntry> replay_;
  base::channel::BroadcastSender<DeviceLogEntry> sender_;
};

/// `DeviceLogHub::publish`.
std::size_t publish_device_log_entry(DeviceLogHub& hub, const DeviceLogEntry& entry);

/// The decoder of a firmware's deferred-formatting log frames, built from the log symbol
/// tables of its ELF file.
class DeviceLogDecoder {
 public:
  virtual ~DeviceLogDecoder() = default;
  /// One frame's entry (level empty when the frame has none), or a text saying why not.
  virtual Result<DeviceLogEntry, std::string> decode(std::uint64_t timestamp,
                                                     std::span<const std::uint8_t> data) const = 0;
};

/// ELF files above this size are not read for their log table.
inline constexpr std::uintmax_t kLogElfSizeLimit = 64u << 20;

/// Builds the decoder from the log table of an ELF file (device_log_decoding.hpp); fails with
/// the reason when the file cannot be read, is larger than 64 MiB or holds no valid table.
Result<std::shared_ptr<DeviceLogDecoder>, std::string> load_log_decoder(
    const std::filesystem::path& elf);

/// A mutex over an optional decoder; kept across runs of the loader for one device.
struct DecoderSlot {
  std::mutex mutex;
  std::shared_ptr<DeviceLogDecoder> decoder;
};

/// Per device: the log directory, the write-files switch, the decoder slot, the hub and the
/// slot of the loader task's record.
class DeviceLogState {
 public:
  /// The device's log directory: the SDK log directory as it is now, so a run of the loader
  /// started after the directory was set writes its files there.
  std::filesystem::path log_dir() const;
  bool write_files() const;
  void set_write_files(bool on);
  const std::shared_ptr<DecoderSlot>& decoder_slot() const { return decoder_; }
  DeviceLogHub& hub() { return hub_; }

  /// The record of the device's loader task.
  TaskSlot& task() { return task_; }

 private:
  mutable std::mutex mutex_;  // the switch
  bool write_files_ = true;
  TaskSlot task_;
  std::shared_ptr<DecoderSlot> decoder_ = std::make_shared<DecoderSlot>();
  DeviceLogHub hub_;
};

/// The process-wide state of a device (by serial number), created on first use with the
/// SDK's log directory.
std::shared_ptr<DeviceLogState> device_log_state(const std::string& device_key);
/// The state when one exists.
std::shared_ptr<DeviceLogState> find_device_log_state(const std::string& device_key);
/// Forgets the device's state (a later reconnect starts afresh); false when there was none.
bool reset_device_log_state(const std::string& device_key);

}  // namespace ovix::sdk
