/*
 * Records one calibration pose from a joint-angle stream and a tactile stream and saves it as a
 * bag file. The device entry point subscribes to both, works out how many frames fit in a file and
 * hands over to the stream-level function, which the tests also call directly. Two reader threads
 * fill shared buffers while the calling thread polls for the end of the time, a cancellation, a
 * failed stream or full buffers. The readers are then stopped and joined, and only after that are
 * the frames taken out, counted, checked and written. A failure before the write step returns an
 * error and leaves no bag.
 */
#include "sdk/calibration/tactile/collect_bag.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "sdk/calibration/tactile/tactile_collect.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "tactile_calibrator/bag.hpp"

namespace ovix::sdk::tactile_calibration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = glove::kTactileCollectTarget;
// 24 rows of 31 columns make the 744 pressures of a frame. Frames lie one after another in flat
// lists, so frame f starts at 744 * f in the pressures and at 20 * f in the joints.
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kColumns = 31;
constexpr std::size_t kAngles = 20;
constexpr std::uint64_t kMinFrames = 50;

// Uses `gmtime_r`, which fills a local struct, because `gmtime` returns storage shared between
// threads. The text is 20 characters long for any four-digit year, so the size measured for the
// frame limit still fits a bag stamped later.
std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Used both to measure the size limit and to build the real bag, so the fixed part is the same in
// the two. A field added for one of them belongs here.
core::TactileBag empty_bag(std::string_view pose_name, std::string_view hand_side) {
  core::TactileBag bag;
  bag.schema = std::string(core::kTactileBagSchema);
  bag.pose_name = std::string(pose_name);
  bag.hand_side = std::string(hand_side);
  bag.created_at = utc_now_text();
  bag.rows = kRows;
  bag.cols = kColumns;
  return bag;
}

// The readers' crashes (pose reader first), kept for the routine.
struct TaskEnds {
  std::mutex mutex;
  std::optional<std::string> crash[2];
};

}  // namespace

// Puts the contexts in front in their stored order: the context "bag write" and the message "disk
// full" give "bag write: disk full". Without contexts the message stands alone.
std::string CollectError::display() const {
  std::string out;
  for (const std::string& c : contexts) out += c + ": ";
  return out + message;
}

// Must be given the names the bag will carry, since their lengths count. At 3144 bytes per frame
// and a limit of 268435456 bytes the result is roughly 85,000 frames.
std::uint64_t max_bag_frames(std::string_view pose_name, std::string_view hand_side) {
  // The encoded size is a fixed part plus the same bytes per frame, give or take the length
  // prefixes, which grow by a byte now and then: measured between one and two frames.
  core::TactileBag bag = empty_bag(pose_name, hand_side);
  const auto size_with = [&bag](std::uint32_t frames) {
    bag.frames = frames;
    // `assign` replaces the lists, so the one captured bag can be measured again at another size.
    bag.t.assign(frames, 0.0);
    bag.qpos.assign(kAngles * frames, 0.0);
    bag.pressure.assign(std::size_t{kRows} * kColumns * frames, 0.0f);
    return static_cast<std::uint64_t>(tactile::encode_bag(bag).size());
  };
  const std::uint64_t one = size_with(1);
  const std::uint64_t per_frame = size_with(2) - one;
  // Room for the frame count and the three list lengths at their longest.
  constexpr std::uint64_t kLengthSlack = 4 * 10;
  // The size of one frame's bag minus one frame is the fixed part. It and the slack come off the
  // limit before dividing, and the division rounds down, so the counted frames fit whole.
  return (tactile::kBagFileLimit - (one - per_frame) - kLengthSlack) / per_frame;
}

// Joints are judged one by one and pressures all together. With empty lists there is no signal, no
// motion and a range of 0.
CollectStats collect_statistics(const std::vector<double>& joints,
                                const std::vector<float>& pressures) {
  CollectStats s;
  // The bounds start inverted so that the first finite value sets both.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : pressures) {
    // Leaves out NaN, which marks a missing pressure, and infinities, which would make the range
    // infinite.
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Without a finite value the bounds are still inverted and their difference would be minus
  // infinity, so the range is set to 0.
  s.pressure_range = any ? hi - lo : 0.0f;
  // Judges the spread, not the level: a constant 12.5 on every taxel counts as no signal.
  s.no_signal = !any || s.pressure_range < 1e-6f;
  const std::size_t frames = joints.size() / kAngles;
  // Takes each joint's spread over the whole recording, so a slow drift counts even when
  // neighbouring frames barely differ. It stops at the first joint that moved.
  for (std::size_t k = 0; k < kAngles && frames > 0 && !s.joints_moved; ++k) {
    double jlo = joints[k], jhi = joints[k];
    for (std::size_t f = 1; f < frames; ++f) {
      jlo = std::min(jlo, joints[f * kAngles + k]);
      jhi = std::max(jhi, joints[f * kAngles + k]);
    }
    // Strictly more than 1e-4: a joint going from 0.5 to 0.5002 moved, one going to 0.5001 did
    // not.
    s.joints_moved = jhi - jlo > 1e-4;
  }
  return s;
}

// Returns the first fault found, looking at times, then joints, then pressures. Except for times,
// the index counts through the flat list: qpos index 27 is position 7 of the second frame, as 27 =
// 20 + 7.
std::optional<std::string> bag_frame_fault(const std::vector<double>& times,
                                           const std::vector<double>& joints,
                                           const std::vector<float>& pressures) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!std::isfinite(times[i])) return fmt::format("non-finite timestamp at frame {}", i);
  }
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (!std::isfinite(joints[i])) return fmt::format("non-finite joint value at qpos index {}", i);
  }
  for (std::size_t i = 0; i < pressures.size(); ++i) {
    // Tests for infinity only, because NaN is a valid entry for a missing pressure.
    if (std::isinf(pressures[i])) return fmt::format("infinite pressure at taxel index {}", i);
  }
  return std::nullopt;
}

namespace {

// How often the wait reports its progress.
constexpr auto kProgressEvery = std::chrono::seconds(1);

// The progress callback may be empty, and calling an empty `std::function` throws. It runs on the
// thread that called the collector, not on a reader's.
void report(const CollectRequest& request, CollectEvent event) {
  if (request.progress) request.progress(event);
}

// The private runtime's two reader threads (pose reader first).
using ReaderThreads = std::array<std::optional<std::thread>, 2>;

// Starts the two readers on a private runtime of one thread each; their crashes go to `ends`.
Result<void, CollectError> start_readers(ReaderThreads& threads,
                                         Subscription<core::HandJointAngles> poses,
                                         Subscription<core::TactileFrame> tactile,
                                         const std::shared_ptr<glove::CollectionBuffers>& buffers,
                                         const base::channel::CancellationToken& stop,
                                         const std::shared_ptr<TaskEnds>& ends) {
  // Shared with both thread functions, so the context lives until the last of them has finished
  // with it.
  auto io = std::make_shared<asio::io_context>(2);
  // Builds a completion handler for one reader. It holds the crash record by value, and a null
  // exception means the reader ended normally.
  const auto on_end = [ends](int which) {
    return [ends, which](std::exception_ptr e) {
      if (!e) return;
      std::lock_guard lock(ends->mutex);
      ends->crash[which] = base::exception_text(e);
    };
  };
  // Each reader races its stream against the stop (`||`): on a context of two threads that
  // race is only sound on a strand, where the loser is cancelled before it can run.
  asio::co_spawn(asio::make_strand(*io),
                 glove::run_pose_collection(std::move(poses), buffers, stop), on_end(0));
  asio::co_spawn(asio::make_strand(*io),
                 glove::run_tactile_collection(std::move(tactile), buffers, stop), on_end(1));
  try {
    // `run` returns as soon as no work is left, so the readers have to be spawned before the
    // threads start. For the same reason each thread ends by itself once both readers are done,
    // which is what lets the later join return.
    threads[0].emplace([io] {
      base::name_this_thread("tactile-pose");
      io->run();
    });
    threads[1].emplace([io] {
      base::name_this_thread("tactile-frames");
      io->run();
    });
  } catch (const std::exception& e) {
    // Starting a thread can fail, and the readers are already queued by then. The stop makes them
    // finish instead of waiting for their streams.
    stop.cancel();
    // If the first thread did start, it must be joined here: the caller returns on this error
    // without joining, and destroying a joinable thread ends the program.
    if (threads[0]) threads[0]->join();
    if (!threads[0]) io->run();  // the readers end at once on the stop
    return fail(CollectError{e.what(), {"build the collection's async runtime"}});
  }
  return {};
}

// How the wait ended.
enum class WaitEnd { TimeUp, Early, Full };

// Waits for the request's time, a cancellation, a failed stream or full buffers, looking every
// `request.poll` and reporting the progress about once a second.
WaitEnd wait_for_collection(const CollectRequest& request, glove::CollectionBuffers& buffers) {
  // The flag is set on a reader's thread, so it is read under the lock that also guards its error
  // text.
  const auto failed = [&] {
    std::lock_guard lock(buffers.error_mutex);
    return buffers.failed;
  };
  const Clock::time_point start = Clock::now();
  Clock::time_point last_report = start;
  // Kept in floating-point seconds so that a window of 0.6 s is not cut to 0. With zero seconds
  // the loop does not run and the result is TimeUp.
  const auto duration = std::chrono::duration<double>(request.seconds);
  while (Clock::now() - start < duration) {
    // The checks come before the sleep, so a request that is already cancelled ends without
    // waiting.
    if (request.cancelled && request.cancelled()) return WaitEnd::Early;
    if (failed()) return WaitEnd::Early;
    if (buffers.full.load(std::memory_order_acquire)) return WaitEnd::Full;
    // The poll interval bounds both how late a cancellation or failure is noticed and how far the
    // wait can run past its time.
    std::this_thread::sleep_for(request.poll);
    const Clock::time_point now = Clock::now();
    if (now - last_report >= kProgressEvery) {
      // Counts the next second from this report, not from a fixed grid, so after a long stall
      // there is one report and not several at once.
      last_report = now;
      report(request, CollectProgress{std::chrono::duration<float>(now - start).count(),
                                      buffers.accepted.load(std::memory_order_acquire),
                                      buffers.without_pose.load(), buffers.out_of_sync.load()});
    }
  }
  return WaitEnd::TimeUp;
}

// After the readers joined: why the collection writes no bag (a failed stream, a crashed
// reader, an early end), if it does not.
std::optional<CollectError> collection_failure(WaitEnd end, const CollectRequest& request,
                                               glove::CollectionBuffers& buffers, TaskEnds& ends) {
  // Reaching the cap is not a failure, so this only logs and goes on to the checks below.
  if (end == WaitEnd::Full) {
    OVIX_LOG_WARN(kTarget,
                  "collect: {} frames reached the bag size limit of {} bytes; ending pose {} as if "
                  "its time were up",
                  buffers.accepted.load(), tactile::kBagFileLimit, request.pose_name);
  }
  {
    std::lock_guard lock(buffers.error_mutex);
    // Checked before the early end: a failed stream also ends the wait as Early and would
    // otherwise be reported as a cancellation.
    if (buffers.failed) {
      OVIX_LOG_INFO(kTarget, "collect: stream failed, skipping bag write");
      return CollectError{buffers.error, {}};
    }
  }
  {
    std::lock_guard lock(ends.mutex);
    for (int which = 0; which < 2; ++which) {
      // The pose reader's crash is looked at first, so it is the one reported when both crashed.
      if (!ends.crash[which]) continue;
      return CollectError{fmt::format("{} subscriber task failed: {}",
                                      which == 0 ? "pose" : "tactile", *ends.crash[which]),
                          {}};
    }
  }
  // Failed streams have returned above, so what is left of Early is the caller's cancellation.
  if (end == WaitEnd::Early) {
    OVIX_LOG_INFO(kTarget, "collect: cancelled, skipping bag write");
    return CollectError{"collection cancelled before duration elapsed", {}};
  }
  return std::nullopt;
}

// The accepted frames, taken out of the buffers, and the drop counters.
struct Collected {
  std::vector<double> times;
  std::vector<double> joints;
  std::vector<float> pressures;
  std::uint64_t no_pose = 0;
  std::uint64_t stale = 0;
  std::uint64_t dim = 0;
};

// The accepted frames, at least `kMinFrames` of them.
Result<Collected, CollectError> take_frames(glove::CollectionBuffers& buffers) {
  // Moves the lists out without a lock, which is sound only because both readers have been joined.
  // The counters stay in the buffers for the statistics.
  Collected c{std::move(buffers.times),     std::move(buffers.poses),
              std::move(buffers.pressures), buffers.without_pose.load(),
              buffers.out_of_sync.load(),   buffers.rejected_length.load()};
  OVIX_LOG_INFO(kTarget,
                "collect: recording done frames={} drop_no_pose={} drop_stale={} drop_dim={}",
                c.times.size(), c.no_pose, c.stale, c.dim);
  // There is one time per accepted frame, so this size is the frame count. 50 passes and 49 fails,
  // and the counters in the text tell why frames were lost.
  if (c.times.size() < kMinFrames) {
    return fail(CollectError{fmt::format("only {} aligned frames captured — pose pipeline may be "
                                         "stale, or tactile is an incompatible "
                                         "size (drop_no_pose={}, drop_stale={}, drop_dim={} — "
                                         "drop_dim>0 means non-744 tactile, e.g. "
                                         "legacy 768 firmware)",
                                         c.times.size(), c.no_pose, c.stale, c.dim),
                             {}});
  }
  return c;
}

// Must run before the lists are moved into the bag, because it reads the joints, the pressures and
// the frame count from them.
CollectStats stats_of(const Collected& c, const CollectRequest& request,
                      const glove::CollectionBuffers& buffers) {
  CollectStats stats = collect_statistics(c.joints, c.pressures);
  stats.bag_path = request.bag_path;
  stats.tactile_frames = buffers.tactile_received.load();
  stats.pose_frames = buffers.pose_received.load();
  stats.drop_no_pose = c.no_pose;
  stats.drop_stale = c.stale;
  stats.drop_dim = c.dim;
  stats.frames = static_cast<std::uint32_t>(c.times.size());
  // Guards against dividing by zero when no tactile frame came in. One stale frame out of 51 gives
  // about 0.0196.
  stats.drop_fraction = stats.tactile_frames == 0
                            ? 0.0f
                            : static_cast<float>(static_cast<double>(c.no_pose + c.stale + c.dim) /
                                                 static_cast<double>(stats.tactile_frames));
  return stats;
}

// Checks the frames and writes them as the pose's bag at `request.bag_path`.
Result<void, CollectError> write_collected_bag(Collected c, const CollectRequest& request,
                                               std::string_view hand_side, std::uint32_t frames) {
  // Looks at the lists before they are moved into the bag, and names the exact index of a bad
  // value.
  if (auto fault = bag_frame_fault(c.times, c.joints, c.pressures)) {
    return fail(CollectError{std::move(*fault), {"bag frame validation"}});
  }
  core::TactileBag bag = empty_bag(request.pose_name, hand_side);
  bag.frames = frames;
  bag.t = std::move(c.times);
  bag.qpos = std::move(c.joints);
  bag.pressure = std::move(c.pressures);
  // Checks the assembled bag before the file is touched, so an invalid one fails under its own
  // context and not as a write error.
  if (auto valid = tactile::validate_bag(bag); !valid) {
    return fail(CollectError{valid.error().to_string(), {"bag validate"}});
  }
  OVIX_LOG_INFO(kTarget, "collect: writing bag to {}", request.bag_path.string());
  if (auto written = tactile::write_bag(bag, request.bag_path); !written) {
    return fail(CollectError{written.error().to_string(), {"bag write"}});
  }
  OVIX_LOG_INFO(kTarget, "collect: bag written");
  return {};
}

}  // namespace

Result<CollectStats, CollectError> collect_from_streams(std::string hand_side,
                                                        Subscription<core::HandJointAngles> poses,
                                                        Subscription<core::TactileFrame> tactile,
                                                        CollectRequest request,
                                                        std::uint64_t max_frames) {
  // Shared with the readers, which fill it from their own threads while this one waits.
  auto buffers = std::make_shared<glove::CollectionBuffers>();
  buffers->max_frames = max_frames;
  const base::channel::CancellationToken stop;
  ReaderThreads threads;
  auto ends = std::make_shared<TaskEnds>();
  if (auto started =
          start_readers(threads, std::move(poses), std::move(tactile), buffers, stop, ends);
      !started) {
    // Returns without joining: on failure the start function has already joined or drained
    // whatever it started.
    return fail(std::move(started.error()));
  }
  const WaitEnd end = wait_for_collection(request, *buffers);
  // Needed however the wait ended: with their streams still open, the readers would not finish and
  // the join below would hang. The join in turn must come before the buffers are emptied.
  stop.cancel();
  for (auto& t : threads) t->join();

  if (auto failure = collection_failure(end, request, *buffers, *ends)) {
    return fail(std::move(*failure));
  }
  auto collected = take_frames(*buffers);
  if (!collected) return fail(std::move(collected.error()));
  // Reported only once there are enough frames, so a collection that was cancelled or came up
  // short does not announce a save.
  report(request, CollectStatus{"saving"});
  // Computed before the next call moves the frames away.
  CollectStats stats = stats_of(*collected, request, *buffers);
  if (auto written = write_collected_bag(std::move(*collected), request, hand_side, stats.frames);
      !written) {
    return fail(std::move(written.error()));
  }
  return stats;
}

// Runs on the caller's thread and returns only when the bag is written or the collection has
// failed.
Result<CollectStats, CollectError> collect_tactile_bag(const OvixDevice& device,
                                                       CollectRequest request) {
  std::string hand_side = "unknown";
  // Not knowing the side does not stop the collection; the bag is then marked "unknown".
  if (auto side = device.get<std::string>("hand_side")) {
    hand_side = std::move(*side);
  } else {
    OVIX_LOG_WARN(kTarget, "collect: hand_side get failed: {}; defaulting unknown",
                  side.error().message());
  }
  OVIX_LOG_INFO(kTarget, "collect: hand_side={}", hand_side);
  if (request.progress) request.progress(CollectStatus{"ready"});
  OVIX_LOG_INFO(kTarget, "collect: subscribing hand_joint_angles");
  auto poses = device.subscribe<core::HandJointAngles>("hand_joint_angles");
  if (!poses) return fail(CollectError{poses.error().message(), {"subscribe hand_joint_angles"}});
  OVIX_LOG_INFO(kTarget, "collect: subscribing tactile");
  auto tactile = device.subscribe<core::TactileFrame>("tactile");
  if (!tactile) return fail(CollectError{tactile.error().message(), {"subscribe tactile"}});
  // Worked out before the call because it reads the pose name and the side, both of which are
  // moved away in the argument list.
  const std::uint64_t limit = max_bag_frames(request.pose_name, hand_side);
  return collect_from_streams(std::move(hand_side), std::move(*poses), std::move(*tactile),
                              std::move(request), limit);
}

}  // namespace ovix::sdk::tactile_calibration
