#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/message/manager.hpp"

namespace ovix::client {

/// Result of one time-synchronisation exchange, in microseconds.
struct TimeSyncResult {
  std::int64_t offset = 0;  ///< the new cumulative offset pushed to the device
  std::int64_t rtt = 0;     ///< monotonic round trip of the TIME_SYNC request
  std::uint64_t t4 = 0;     ///< host wall clock when the reply was handled
};

/// The offset arithmetic of one exchange: drift = (T1 + T4 - T2 - T3) / 2 (wrapping sums,
/// truncating division), cumulative = last + drift (saturating).
struct TimeSyncMath {
  std::int64_t drift;
  std::int64_t cumulative;
};
TimeSyncMath time_sync_math(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
                            std::int64_t last);

/// Whether the host wall clock jumped during an exchange: |(T4 - T1) - rtt| > 50 ms.
bool is_clock_jump(std::uint64_t t1, std::uint64_t t4, std::int64_t rtt_us);

/// What an exchange does when a TIME_SYNC or TIME_SET gets no reply (neither is
/// retransmitted): fail with the time-out, or send it anew within the request time-out
/// (`MessageManager::request_renewed`): a TIME_SYNC with a new T1, so that a new measurement
/// is taken, and a TIME_SET with the same offset, which the device may have applied already.
enum class LostExchange : std::uint8_t { Fail, SendAnew };

/// One exchange: TIME_SYNC, offset computation, clock-jump check, TIME_SET, and the new
/// cumulative offset stored in `offset_cell`. Run with the time-sync lock held. Once the process
/// has begun to stop, no TIME_SET is sent: the exchange fails with `OperationTimeout` instead.
asio::awaitable<Result<TimeSyncResult, ClientError>> time_sync_exchange(
    const MessageManager& messages, std::uint32_t session_id,
    std::atomic<std::int64_t>& offset_cell, LostExchange lost = LostExchange::Fail);

}  // namespace ovix::client
