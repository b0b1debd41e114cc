/*
 * Pairs tactile frames with the latest hand posture, using two coroutines that share one set of
 * buffers. The pose task overwrites a single slot under a mutex; the tactile task copies that slot
 * for each frame of valid length and appends to the sample vectors if all tests pass. Counters and
 * the full flag are atomic so that another thread can follow the progress. Both tasks run the same
 * receive loop and differ only in the step applied to each message.
 */
#include "sdk/calibration/tactile/tactile_collect.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>
#include <variant>

#include "base/log/log.hpp"
#include "sdk/device/glove/handlers/shared.hpp"

namespace ovix::sdk::glove {

// A frame passes its tests in a fixed order and is dropped at the first that fails, so it raises
// at most one of the drop counters. The buffers change only after the last test, which keeps
// times, poses and pressures at the same number of samples.
void collect_tactile_frame(CollectionBuffers& b, const core::TactileFrame& frame) {
  const std::uint64_t received = ++b.tactile_received;
  if (received == 1) OVIX_LOG_INFO(kTactileCollectTarget, "collect: first tactile frame received");
  // The code below assumes exactly kTactileTaxels values: a shorter frame would make the last loop
  // run past the end, a longer one would shift all later samples.
  if (frame.data.size() != kTactileTaxels) {
    ++b.rejected_length;
    if (!b.length_error_logged) {
      b.length_error_logged = true;
      OVIX_LOG_ERROR(kTactileCollectTarget,
                     "collect: tactile frame len {} != expected {} (24x31) — incompatible "
                     "device/recording (legacy "
                     "768?); rejecting all such frames",
                     frame.data.size(), kTactileTaxels);
    }
    return;
  }
  CollectionBuffers::PoseSlot pose;
  {
    // Held only for the copy; the pose task may replace the slot while this frame is still being
    // examined.
    std::lock_guard lock(b.pose_mutex);
    pose = b.latest_pose;
  }
  if (!pose.present) {
    ++b.without_pose;
    return;
  }
  // Signed, so that the difference works whichever side is earlier. A posture exactly 50,000 µs
  // away still pairs, one at 50,001 does not; a posture time of 0 never pairs.
  const auto t = static_cast<std::int64_t>(frame.header.timestamp_us);
  const auto p = static_cast<std::int64_t>(pose.timestamp_us);
  if (p == 0 || std::abs(t - p) > kPairingWindowUs) {
    ++b.out_of_sync;
    return;
  }
  // Keeps the stored times strictly increasing. The initial minimum value lets the first frame
  // through, and dropped frames do not move the mark.
  if (t <= b.last_accepted_us) {
    if (!b.non_monotonic_warned) {
      b.non_monotonic_warned = true;
      OVIX_LOG_WARN(kTactileCollectTarget,
                    "collect: dropping non-monotonic tactile timestamp {} <= {} (duplicate or "
                    "reversed); further such "
                    "drops silenced",
                    t, b.last_accepted_us);
    }
    return;
  }
  // Reached only by a frame that passed everything else, so full means that a usable frame was
  // turned away, not merely that the limit was reached.
  if (b.accepted.load(std::memory_order_relaxed) >= b.max_frames) {
    b.full.store(true, std::memory_order_release);
    return;
  }
  b.last_accepted_us = t;
  if (!b.base_us) b.base_us = frame.header.timestamp_us;
  // Relative to the first accepted frame, whose time is therefore 0; a frame 10,000 µs later is
  // stored as 0.01. Subtracting as integers first keeps the difference exact.
  b.times.push_back(static_cast<double>(t - static_cast<std::int64_t>(*b.base_us)) * 1e-6);
  b.poses.insert(b.poses.end(), pose.pose.begin(), pose.pose.end());
  // Copied whole, then the negative values replaced: a select over a count known here, which
  // the compiler turns into vector operations.
  const std::size_t at = b.pressures.size();
  b.pressures.insert(b.pressures.end(), frame.data.begin(), frame.data.end());
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  float* const values = b.pressures.data() + at;
  for (std::size_t i = 0; i < kTactileTaxels; ++i) values[i] = values[i] < 0 ? kNan : values[i];
  // Comes last, so the count never runs ahead of the samples stored.
  b.accepted.fetch_add(1, std::memory_order_release);
}

void collect_pose(CollectionBuffers& b, const core::HandJointAngles& angles) {
  const std::uint64_t received = ++b.pose_received;
  if (received == 1) OVIX_LOG_INFO(kTactileCollectTarget, "collect: first pose frame received");
  // An incomplete hand leaves the previous posture in place; as that one ages, tactile frames
  // begin to count as out of sync.
  if (angles.fingers.size() < 5) return;
  CollectionBuffers::PoseSlot slot;
  slot.present = true;
  slot.timestamp_us = angles.header.timestamp_us;
  for (std::size_t f = 0; f < 5; ++f) {
    // Four angles per finger in a row: finger 2, angle 3 goes to index 11.
    for (std::size_t j = 0; j < 4; ++j) slot.pose[4 * f + j] = angles.fingers[f].angles[j];
  }
  std::lock_guard lock(b.pose_mutex);
  b.latest_pose = slot;
}

void collect_stream_failed(CollectionBuffers& b, bool tactile, std::string_view error) {
  const std::string text =
      fmt::format("{} stream ended after {} frame(s): {}", tactile ? "tactile" : "pose",
                  tactile ? b.tactile_received.load() : b.pose_received.load(), error);
  OVIX_LOG_WARN(kTactileCollectTarget, "collect: {}", text);
  // Text and flag change together under the lock. If both streams fail, the later text replaces
  // the earlier one.
  std::lock_guard lock(b.error_mutex);
  b.error = text;
  b.failed = true;
}

namespace {

// Subscription, buffers and token are taken by value: they live in the coroutine's frame and
// outlast the function that started it.
template <class T, class Step>
asio::awaitable<void> collection_loop(Subscription<T> sub, std::shared_ptr<CollectionBuffers> b,
                                      base::channel::CancellationToken cancel, bool tactile,
                                      Step step) {
  using namespace asio::experimental::awaitable_operators;
  while (!cancel.is_cancelled()) {
    // Named first: GCC 12 destroys temporaries built inside a co_await operand twice.
    auto cancelled = cancel.async_wait();
    auto next = sub.recv();
    // On the action's strand (see `ExecuteBuilder::run`).
    auto event = co_await (std::move(cancelled) || std::move(next));
    // Index 0 means that the cancellation finished first. The second test drops a message that
    // arrived just as the token was cancelled.
    if (event.index() == 0 || cancel.is_cancelled()) break;
    auto& received = std::get<1>(event);
    if (!received) {
      collect_stream_failed(*b, tactile, received.error().message());
      break;
    }
    step(*b, *received);
  }
  OVIX_LOG_INFO(kTactileCollectTarget, "collect: {} task exit rx={}", tactile ? "tactile" : "pose",
                tactile ? b->tactile_received.load() : b->pose_received.load());
}

}  // namespace

asio::awaitable<void> run_tactile_collection(Subscription<core::TactileFrame> frames,
                                             std::shared_ptr<CollectionBuffers> buffers,
                                             base::channel::CancellationToken cancel) {
  return collection_loop(std::move(frames), std::move(buffers), std::move(cancel), true,
                         collect_tactile_frame);
}

asio::awaitable<void> run_pose_collection(Subscription<core::HandJointAngles> poses,
                                          std::shared_ptr<CollectionBuffers> buffers,
                                          base::channel::CancellationToken cancel) {
  return collection_loop(std::move(poses), std::move(buffers), std::move(cancel), false,
                         collect_pose);
}

}  // namespace ovix::sdk::glove
