#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/config.hpp"

namespace ovix::client {

/// How the client connects to a device and keeps the session alive.
struct ConnectOptions {
  /// Period of the automatic time synchronisation; none disables it. Zero and values below
  /// 100 ms are refused (`validate`), by `with_auto_time_sync_interval` and by every connect.
  std::optional<std::chrono::milliseconds> auto_time_sync_interval = std::chrono::seconds(30);
  /// Total time one request may take, retransmissions included.
  std::uint64_t request_timeout_ms = 3500;
  /// Retransmissions of a request that got no reply.
  std::uint32_t max_retries = 3;
  /// The DISCOVER/HELLO handshake's own attempts, when set: each waits `attempt_timeout_ms`
  /// for its reply and `retries` more follow an unanswered one. Unset, the handshake's
  /// requests take the request settings above like every other request.
  struct HandshakeAttempts {
    std::uint64_t attempt_timeout_ms = 1000;
    std::uint32_t retries = 0;
  };
  std::optional<HandshakeAttempts> handshake;
  /// Heartbeat period proposed in HELLO (the device's grant is used).
  std::uint16_t heartbeat_interval_ms = 1000;
  /// Heartbeat failures in a row that end the session; also proposed in HELLO.
  std::uint8_t session_timeout_count = 3;

  /// Replaces the automatic time-sync interval. Zero fails with "auto_time_sync_interval
  /// cannot be zero; use None to disable", below 100 ms with "auto_time_sync_interval must be
  /// >= 100ms"; above one hour it is accepted with a warning.
  Result<ConnectOptions, ClientError> with_auto_time_sync_interval(
      std::optional<std::chrono::milliseconds> interval) const;

  /// Checks fields set directly: the same refusals as `with_auto_time_sync_interval`.
  Result<void, ClientError> validate() const;

  /// The message layer's settings derived from these options.
  MessageConfig message_config() const;
};

}  // namespace ovix::client
