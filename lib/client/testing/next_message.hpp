#pragma once

// Test support: the next message of a raw stream within a time limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/manager/raw_stream.hpp"

namespace ovix::client::testing {

/// The next message of `s` within `limit` (a lag is skipped within the same time), or none
/// when the time runs out or the stream ends.
inline std::optional<std::vector<std::uint8_t>> next_message(RawStream& s,
                                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    auto r = s.receiver().recv_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (r) return std::vector<std::uint8_t>(**r);
    if (r.error().code != base::channel::ChannelErrc::Lagged) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ovix::client::testing
