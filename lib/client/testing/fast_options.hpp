#pragma once

// Connect options for tests against the simulated device: short time-outs, so that failure
// paths take well under a few seconds, and no automatic time sync.

#include "client/device/connect_options.hpp"

namespace ovix::client::testing {

inline ConnectOptions fast_options(unsigned request_timeout_ms = 600) {
  ConnectOptions o;
  o.request_timeout_ms = request_timeout_ms;
  o.max_retries = 2;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

}  // namespace ovix::client::testing
