#pragma once

// The tactile glove part of a first-generation hand session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "hand/device/driver_error.hpp"
#include "hand/device/glove.hpp"

namespace ovix::hand {

/// Identity of a tactile glove (`get_device_info`).
struct TactileGloveDeviceInfo {
  std::string serial;
  std::uint32_t hw_revision = 0;
  std::uint32_t fw_version = 0;
  friend bool operator==(const TactileGloveDeviceInfo&, const TactileGloveDeviceInfo&) = default;
};

/// Link counters of a tactile glove (`get_diagnostics`).
struct TactileGloveDiagnostics {
  std::uint32_t uptime_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t crc_err_count = 0;
  std::uint32_t dropout_count = 0;
  std::uint32_t usb_reset_count = 0;
  friend bool operator==(const TactileGloveDiagnostics&, const TactileGloveDiagnostics&) = default;
};

/// Time-out of each glove query, the retry included.
inline constexpr std::chrono::milliseconds kGloveQueryTimeout{2000};

/// The optional glove of a hand session. Every query fails with `SessionClosed` when the
/// session holds no glove. Safe to call from several threads; the glove link serializes the
/// commands.
class TactileSession {
 public:
  TactileSession() = default;
  explicit TactileSession(std::shared_ptr<GloveDevice> glove) : glove_(std::move(glove)) {}
  /// Stops streaming if it was started, then releases the glove (closing it when this was the
  /// last reference).
  ~TactileSession();
  TactileSession(const TactileSession&) = delete;
  TactileSession& operator=(const TactileSession&) = delete;

  /// The handedness byte of the glove.
  Result<std::uint8_t, HandDriverError> get_handedness() const;
  Result<TactileGloveDeviceInfo, HandDriverError> get_device_info() const;
  Result<TactileGloveDiagnostics, HandDriverError> get_diagnostics() const;
  /// Asks the glove link for tactile frames; sends nothing. Success when already started.
  Result<void, HandDriverError> start_tactile_stream();
  /// Stops streaming, closes and releases the glove. Always succeeds.
  Result<void, HandDriverError> close_tactile();

 private:
  std::shared_ptr<GloveDevice> glove() const;
  Result<std::vector<std::uint8_t>, HandDriverError> query(std::uint16_t command, std::size_t size,
                                                           const char* name) const;

  mutable std::mutex mutex_;
  std::shared_ptr<GloveDevice> glove_;  // guarded by mutex_
  bool streaming_ = false;              // guarded by mutex_
};

}  // namespace ovix::hand
