/*
 * Measures the gap between host and device clocks and pushes a corrected offset to the device, in
 * two request and reply steps. The first reply brings T2 and T3, which together with the host's T1
 * and T4 go through the pure arithmetic and the jump check; the second request carries the
 * resulting total. The offset cell is written last, after the device has accepted that total, so
 * an exchange that fails leaves the previous offset in place. The cell is loaded and stored in
 * separate steps, so exchanges that share it must not overlap.
 */
#include "client/device/time_sync.hpp"

#include <chrono>
#include <limits>

#include "base/log/log.hpp"
#include "client/compact_fields.hpp"
#include "client/log_targets.hpp"
#include "client/request_frames.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "core/payload.hpp"

namespace ovix::client {

TimeSyncMath time_sync_math(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
                            std::int64_t last) {
  // The sum stays unsigned because signed overflow would be undefined. A device 1 s behind, with
  // T1=10'000'000, T2=9'000'100, T3=9'000'200 and T4=10'000'300, gives 2'000'000 and so a drift of
  // +1'000'000.
  const std::uint64_t sum = (t1 + t4) - t2 - t3;  // wraps like signed 64-bit arithmetic
  const std::int64_t drift = static_cast<std::int64_t>(sum) / 2;
  std::int64_t cumulative = 0;
  if (__builtin_add_overflow(last, drift, &cumulative)) {
    // An addition overflows when both operands have the same sign, so the sign of the drift tells
    // which end was passed.
    cumulative = drift > 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
  }
  return {drift, cumulative};
}

bool is_clock_jump(std::uint64_t t1, std::uint64_t t4, std::int64_t rtt_us) {
  // The cast makes a clock set back come out negative: T1=2'000'000 and T4=1'000'000 give
  // -1'000'000, not a huge positive number.
  const std::int64_t utc = static_cast<std::int64_t>(t4 - t1);
  const std::int64_t diff = utc - rtt_us;
  // A difference of exactly 50'000 still passes.
  return diff > 50'000 || diff < -50'000;
}

namespace {
/// One request of the exchange, `next_frame` built for it: sent once, or anew while unanswered.
asio::awaitable<Result<core::Frame, ClientError>> exchange_request(
    const MessageManager& messages, std::function<Result<core::Frame, ClientError>()> next_frame,
    LostExchange lost) {
  if (lost == LostExchange::SendAnew) {
    co_return co_await messages.request_renewed(std::move(next_frame));
  }
  auto frame = next_frame();
  if (!frame) co_return fail(frame.error());
  co_return co_await messages.request(*frame);
}
}  // namespace

asio::awaitable<Result<TimeSyncResult, ClientError>> time_sync_exchange(
    const MessageManager& messages, std::uint32_t session_id,
    std::atomic<std::int64_t>& offset_cell, LostExchange lost) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t t1 = 0;
  Clock::time_point m1;
  // T1 and M1 are those of the request that is answered: taken anew for each one sent.
  auto sync_frame = [&]() -> Result<core::Frame, ClientError> {
    // Both clocks are read back to back, as T4 and M2 are below, so that the wall and monotonic
    // spans cover the same interval and can be compared.
    t1 = unix_time_us();
    m1 = Clock::now();
    auto frame = build_time_sync_frame(session_id, 0, t1);
    if (!frame) return fail(ClientError(ProtocolError::serialize_error()));
    return std::move(*frame);
  };
  auto reply = co_await exchange_request(messages, sync_frame, lost);
  if (!reply) co_return fail(reply.error());
  if (reply->header.msg_type != core::MsgType::TIME_SYNC_A_RESP) {
    co_return fail(unexpected_reply(core::MsgType::TIME_SYNC_A_RESP, reply->header.msg_type));
  }
  const std::uint64_t t4 = unix_time_us();
  const auto m2 = Clock::now();
  if (auto ok = check_reply_status(reply->payload()); !ok) co_return fail(ok.error());
  internal::CompactReader r(reply->payload().subspan(core::kReplyPrefixSize));
  // Read to move the reader on to T2; its value is not used, but a failed read still ends the
  // exchange.
  auto unused = r.read<std::uint64_t>();
  auto t2 = r.read<std::uint64_t>();
  auto t3 = r.read<std::uint64_t>();
  if (!unused || !t2 || !t3) co_return fail(ClientError(ProtocolError::deserialize_error()));
  const std::int64_t rtt = std::chrono::duration_cast<std::chrono::microseconds>(m2 - m1).count();
  const std::int64_t last = offset_cell.load();
  const TimeSyncMath math = time_sync_math(t1, *t2, *t3, t4, last);
  OVIX_LOG_DEBUG(log_targets::kTimeSync,
                 "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us "
                 "cumulative_offset={}us rtt={}us",
                 t1, *t2, *t3, t4, math.drift, last, math.cumulative, rtt);
  if (is_clock_jump(t1, t4, rtt)) {
    co_return fail(ClientError::clock_jump(static_cast<std::int64_t>(t4 - t1), rtt));
  }
  // A process that has begun to stop sets no clock: its session is about to be closed, and the
  // close goes first.
  if (stop_begun()) co_return fail(ClientError::operation_timeout());
  auto set = build_time_set_frame(session_id, 0, math.cumulative);
  if (!set) co_return fail(ClientError(ProtocolError::serialize_error()));
  // Returns a copy, since a renewed request may ask for the frame more than once and a moved-out
  // one would be empty the second time.
  auto set_frame = [&]() -> Result<core::Frame, ClientError> { return *set; };
  auto set_reply = co_await exchange_request(messages, set_frame, lost);
  if (!set_reply) co_return fail(set_reply.error());
  if (set_reply->header.msg_type != core::MsgType::TIME_SYNC_B_RESP) {
    co_return fail(unexpected_reply(core::MsgType::TIME_SYNC_B_RESP, set_reply->header.msg_type));
  }
  if (auto ok = check_reply_status(set_reply->payload()); !ok) co_return fail(ok.error());
  offset_cell.store(math.cumulative);
  co_return TimeSyncResult{math.cumulative, rtt, t4};
}

}  // namespace ovix::client
