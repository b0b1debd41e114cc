#pragma once

#include <cstdint>

#include "client/retry.hpp"

namespace ovix::client {

/// The message layer's settings of one connection. The protocol connection derives them from
/// its connect options: fixed retry delay of request_timeout / (retries + 1), capacity 32,
/// retry check every 50 ms, retransmission on.
struct MessageConfig {
  RetryPolicy retry;
  /// Total time a request may take, retransmissions included (the requester's own limit).
  std::uint64_t request_timeout_ms = 3500;
  /// Room of the actor's command channel; senders wait when it is full.
  std::uint64_t channel_capacity = 32;
  /// Period of the retransmission check.
  std::uint64_t retry_check_interval_ms = 50;
  /// Whether unanswered requests are sent again.
  bool retry_enabled = true;
};

}  // namespace ovix::client
