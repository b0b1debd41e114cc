/*
 * Checks the poll from its arithmetic up to a whole device handle. The loss share and tick grid
 * are tested as pure functions; the coroutine then runs against a fake device whose callables
 * stand in for the connection, the locks and the stream statistics, with results observed through
 * the published snapshot and the captured log. The last test goes through the public start and
 * stop calls with an in-process backend. Tests of the running task use short periods and wait for
 * conditions, because the poll works on other threads, and shut the task down before they end.
 */
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Diagnostics = core::HandCommunicationDiagnostics;

// Sets just the two counters that enter the loss share; `lost` goes into `gaps`.
StreamCounters sums(std::uint64_t received, std::uint64_t lost) {
  StreamCounters c;
  c.received = received;
  c.gaps = lost;
  return c;
}

TEST(WindowLoss, HundredthsOfAPercentOfTheTick) {
  // Half the maximum, so that lost plus received still fits in 64 bits while lost times 10000 does
  // not.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max() / 2;
  struct Case {
    StreamCounters previous, current;
    std::uint16_t expected;
  };
  // Each row is worked out from growth, not from totals: {100, 50} to {10, 60} has 10 lost and 0
  // received, hence 10000, while {100, 50} to {110, 5} has 0 lost and 10 received, hence 0.
  const Case cases[] = {
      {sums(0, 0), sums(0, 0), 0},             // nothing counted in the tick
      {sums(500, 7), sums(500, 7), 0},         // nothing new
      {sums(0, 0), sums(0, 10), 10000},        // everything counted was lost
      {sums(10, 0), sums(13, 1), 2500},        // 1 of 4
      {sums(0, 0), sums(2, 1), 3333},          // 1 of 3, integer division
      {sums(0, 0), sums(9999, 1), 1},          // 1 of 10000
      {sums(0, 0), sums(19999, 1), 0},         // below one hundredth of a percent
      {sums(100, 50), sums(10, 60), 10000},    // received went back: counts as no growth
      {sums(100, 50), sums(110, 5), 0},        // lost went back
      {sums(0, 0), sums(kHuge, kHuge), 5000},  // no overflow in the product
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current.received << "/" << c.current.gaps);
    EXPECT_EQ(window_loss_x100(c.previous, c.current), c.expected);
  }
  // Duplicates, reorders and lagged subscribers do not enter the share.
  StreamCounters noisy = sums(3, 1);
  noisy.duplicates = 100;
  noisy.reordered = 100;
  noisy.lagged = 100;
  EXPECT_EQ(window_loss_x100(StreamCounters{}, noisy), 2500);
}

TEST(CommDiagTicks, LateTicksAreSkippedAndStayOnTheGrid) {
  // Any fixed origin will do, because the function takes `now` as an argument and reads no clock;
  // the test needs no waiting.
  const Clock::time_point t0{};
  struct Case {
    std::chrono::milliseconds now;
    std::chrono::milliseconds next;
  };
  // The pair 999 ms and 1000 ms pins the boundary: a time exactly on the grid moves on to the next
  // point instead of returning itself. 3500 ms shows that missed points are dropped, not queued.
  for (const Case c : {Case{0ms, 1000ms}, Case{10ms, 1000ms}, Case{999ms, 1000ms},
                       Case{1000ms, 2000ms}, Case{1001ms, 2000ms}, Case{3500ms, 4000ms}}) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(next_tick_after(t0, 1s, t0 + c.now), t0 + c.next);
  }
}

/// A fake device for the poll: counts reads, answers as told, can hold a read until released.
/// The poll's functions share it: a read the poll gave up on may end after the test.
struct FakeDevice : std::enable_shared_from_this<FakeDevice> {
  // Guards `reads`, `fail` and `hold`. The atomics below are changed by the test while the poll
  // reads them, without this lock.
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool fail = false;
  bool hold = false;
  std::atomic<std::uint32_t> value{0};
  std::atomic<bool> upgrading{false};
  std::atomic<bool> calibrating{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};

  CommDiagPollInputs inputs(std::shared_ptr<CommDiagState> state, std::chrono::nanoseconds period) {
    CommDiagPollInputs in;
    in.device_name = "hand";
    in.device_key = "SN1";
    // Requires the fake to be owned by a shared pointer. Each callable that captures `self` keeps
    // it alive, so a read left behind by a cancelled poll still has a device to touch.
    auto self = shared_from_this();
    in.upgrade_in_progress = [self] { return self->upgrading.load(); };
    in.tactile_calibration_in_progress = [self] { return self->calibrating.load(); };
    in.read = [self]() -> Result<Diagnostics, client::ClientError> {
      std::unique_lock lock(self->mutex);
      ++self->reads;
      self->changed.notify_all();
      // Counted and announced before blocking, so a test can see that a read has begun. The wait
      // gives up the mutex, which lets `read_count` and `release` run meanwhile, and `fail` is
      // looked at only after the hold ends.
      self->changed.wait(lock, [&] { return !self->hold; });
      if (self->fail) return fail_with(client::ClientError::operation_timeout());
      Diagnostics d;
      // Carries the current `value` into the diagnostics, so a test can tell which read a snapshot
      // came from.
      d.fingers[0].tx_frame_total = self->value.load();
      return d;
    };
    in.request_counters = [] { return std::optional<RequestCounters>(RequestCounters{7, 2, 1}); };
    in.stream_sums = [self] { return sums(self->received.load(), self->lost.load()); };
    in.state = std::move(state);
    in.period = period;
    return in;
  }
  static Result<Diagnostics, client::ClientError> fail_with(client::ClientError e) {
    return Result<Diagnostics, client::ClientError>(ovix::fail(std::move(e)));
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

class CommDiagPoll : public ::testing::Test {
 protected:
  BackgroundTask start(CommDiagPollInputs in) {
    return BackgroundTask::spawn(runtime_, "hand", [in](base::channel::CancellationToken c) {
      return comm_diag_poll_task(in, std::move(c));
    });
  }
  /// Waits until the snapshot differs from `before` by `pred`.
  template <class Pred>
  bool wait_snapshot(Pred pred, std::chrono::milliseconds limit = 3s) {
    return test::wait_until([&] { return pred(state_->snapshot()); }, limit);
  }

  // Declared first and therefore destroyed last, so the capture is still in place while the
  // runtime is torn down.
  client::testing::LogCapture logs_;
  std::shared_ptr<client::Runtime> runtime_ = client::Runtime::create("poll-test", 2);
  // A state of its own for each test, not one from the process-wide map, so no snapshot leaks from
  // one test to the next.
  std::shared_ptr<CommDiagState> state_ = std::make_shared<CommDiagState>();
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
};

TEST_F(CommDiagPoll, FirstReadComesAtOnceThenOncePerPeriod) {
  device_->value = 42;
  const auto started = Clock::now();
  auto task = start(device_->inputs(state_, 1s));
  ASSERT_TRUE(wait_snapshot([](const CommDiagSnapshot& s) { return s.diagnostics_present; }));
  // With a period of 1 s, a first read that waited for a full period could not arrive within 800
  // ms.
  EXPECT_LT(Clock::now() - started, 800ms);  // not one period later
  const CommDiagSnapshot first = state_->snapshot();
  EXPECT_EQ(first.diagnostics.fingers[0].tx_frame_total, 42u);
  EXPECT_EQ(first.failed_reads, 0);
  ASSERT_TRUE(first.request_counters);
  EXPECT_EQ(*first.request_counters, (RequestCounters{7, 2, 1}));
  ASSERT_TRUE(first.last_success);
  EXPECT_EQ(device_->read_count(), 1);

  // Changed only after the first read was seen, so 43 can reach the snapshot only through a second
  // read.
  device_->value = 43;
  ASSERT_TRUE(wait_snapshot(
      [](const CommDiagSnapshot& s) { return s.diagnostics.fingers[0].tx_frame_total == 43; }));
  const CommDiagSnapshot second = state_->snapshot();
  // Measured between the poll's own success times, which leaves out the delay of the test's
  // waiting. The upper bound leaves room for a slow machine.
  const auto gap = *second.last_success - *first.last_success;
  EXPECT_GT(gap, 900ms);
  EXPECT_LT(gap, 1600ms);
  EXPECT_EQ(device_->read_count(), 2);
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
  EXPECT_TRUE(logs_.has("[hand] comm-diag poll task started"));
  EXPECT_TRUE(logs_.has("[hand] comm-diag poll cancelled (restart or disconnect)"));
}

TEST_F(CommDiagPoll, AHeldUpgradeOrCalibrationSkipsTheReadButNotTheSnapshot) {
  device_->value = 5;
  auto task = start(device_->inputs(state_, 40ms));
  ASSERT_TRUE(wait_snapshot([](const CommDiagSnapshot& s) { return s.diagnostics_present; }));

  device_->upgrading = true;
  device_->calibrating = true;
  device_->value = 6;
  // Taken after both flags are set. A read that had passed the checks before that may still be
  // counted, hence the allowance of one below.
  const int reads = device_->read_count();
  device_->received = 30;
  device_->lost = 10;
  ASSERT_TRUE(
      wait_snapshot([](const CommDiagSnapshot& s) { return s.stream_sums.received == 30; }));
  // The two stream counters are set one after the other, so a tick may see 30 received with 0
  // lost. Waiting 150 ms at a 40 ms period lets later ticks publish both, and gives time for the
  // skip line to repeat.
  std::this_thread::sleep_for(150ms);
  const CommDiagSnapshot held = state_->snapshot();
  EXPECT_LE(device_->read_count(), reads + 1);  // a read already under way may finish
  // A skipped read is not a failed one, and the earlier diagnostics stay available.
  EXPECT_EQ(held.failed_reads, 0);
  EXPECT_TRUE(held.diagnostics_present);
  EXPECT_EQ(held.stream_sums.gaps, 10u);
  // Both held: only the upgrade is named.
  EXPECT_GE(logs_.count("[hand] comm-diag GET skipped (upgrade in progress)"), 2u);
  EXPECT_EQ(logs_.count("[hand] comm-diag GET skipped (tactile calibration in progress)"), 0u);

  // Only the upgrade ends here. The calibration still holds the device, so reads must stay stopped
  // and the log must now name the calibration.
  device_->upgrading = false;
  const int before = device_->read_count();
  ASSERT_TRUE(test::wait_until(
      [&] {
        return logs_.count("[hand] comm-diag GET skipped (tactile calibration in progress)") >= 2;
      },
      3s));
  EXPECT_LE(device_->read_count(), before + 1);

  device_->calibrating = false;
  ASSERT_TRUE(wait_snapshot(
      [](const CommDiagSnapshot& s) { return s.diagnostics.fingers[0].tx_frame_total == 6; }));
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(CommDiagPoll, FailedReadsCountAndKeepTheLastDiagnostics) {
  device_->value = 9;
  auto task = start(device_->inputs(state_, 30ms));
  ASSERT_TRUE(wait_snapshot([](const CommDiagSnapshot& s) { return s.diagnostics_present; }));
  const auto success = *state_->snapshot().last_success;
  {
    // The fake's read looks at `fail` under this mutex, so it is changed under it as well.
    std::lock_guard lock(device_->mutex);
    device_->fail = true;
  }
  // Three failures show that the poll carries on after an error instead of ending at the first.
  ASSERT_TRUE(wait_snapshot([](const CommDiagSnapshot& s) { return s.failed_reads >= 3; }));
  const CommDiagSnapshot s = state_->snapshot();
  EXPECT_TRUE(s.diagnostics_present);
  EXPECT_EQ(s.diagnostics.fingers[0].tx_frame_total, 9u);
  EXPECT_EQ(*s.last_success, success);  // readers see the diagnostics age
  EXPECT_TRUE(logs_.has("[hand] comm-diag GET failed: Operation timeout - device not responding"))
      << logs_.all();
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(CommDiagPoll, AReadThatThrowsIsAJoinError) {
  CommDiagPollInputs in = device_->inputs(state_, 30ms);
  // Throws instead of returning an error, which takes the poll's join-error branch. The failure is
  // counted there as well, and the task has to survive it.
  in.read = []() -> Result<Diagnostics, client::ClientError> {
    throw std::runtime_error("driver crashed");
  };
  auto task = start(in);
  ASSERT_TRUE(wait_snapshot([](const CommDiagSnapshot& s) { return s.failed_reads >= 1; }));
  EXPECT_FALSE(state_->snapshot().diagnostics_present);
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const auto& m : logs_.messages()) {
          // Only the head of the line and the exception's text are checked; what the job layer
          // writes between them is left open.
          if (m.starts_with("[hand] comm-diag GET join error: ") &&
              m.find("driver crashed") != std::string::npos)
            return true;
        }
        return false;
      },
      2s))
      << logs_.all();
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

TEST_F(CommDiagPoll, CancellationDuringAReadEndsAtOnceAndTheLateResultIsDropped) {
  device_->value = 1;
  // Set before the task starts, so no other thread can be looking at it yet and the lock is not
  // needed.
  device_->hold = true;
  auto task = start(device_->inputs(state_, 30ms));
  // Makes sure that the read is already blocked; cancelling earlier would end the poll at its
  // timer and log the other line.
  ASSERT_TRUE(test::wait_until([&] { return device_->read_count() == 1; }, 2s));
  const auto asked = Clock::now();
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
  // The read is still held at this point, so a quick shutdown shows that the poll gave up on the
  // job rather than waiting for it.
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_TRUE(logs_.has("[hand] comm-diag poll cancelled during GET (restart or disconnect)"));
  device_->release();  // the read ends after the task
  std::this_thread::sleep_for(100ms);
  // The coroutine returned without publishing, and no tick had completed before, so the snapshot
  // is still the initial one.
  EXPECT_FALSE(state_->snapshot().diagnostics_present);
}

TEST_F(CommDiagPoll, NoRequestCountersForOtherBackends) {
  CommDiagPollInputs in = device_->inputs(state_, 1s);
  // An empty optional must pass through to the snapshot unchanged and must not disturb the read.
  in.request_counters = [] { return std::optional<RequestCounters>(); };
  auto task = start(in);
  ASSERT_TRUE(wait_snapshot([](const CommDiagSnapshot& s) { return s.diagnostics_present; }));
  EXPECT_FALSE(state_->snapshot().request_counters);
  EXPECT_TRUE(BackgroundTask::shutdown(std::move(task), 2s));
}

/// A device handle over an in-process backend whose table holds "comm_diag/hand" with the
/// given access, created without a subscription hub. The backend shares the read count: a poll
/// may still read while it stops.
OvixDevice native_device(const std::string& sn, std::uint8_t access,
                         std::shared_ptr<std::atomic<int>> reads) {
  auto backend = std::make_shared<client::NativeBackend>();
  backend->is_open = [] { return true; };
  backend->capability_table = [access] {
    return client::build_capability_table(
        {{5, {{"comm_diag/hand", 1, Diagnostics::kSchemaId, false, 0, access}}}}, {{"", 1, 5}});
  };
  backend->get =
      [reads](std::string_view path) -> Result<std::vector<std::uint8_t>, client::ClientError> {
    EXPECT_EQ(path, "comm_diag/hand");
    Diagnostics d;
    // Puts the number of the read into the answer: the first read reports 1, the second 2.
    d.fingers[4].rx_frame_total = static_cast<std::uint32_t>(++*reads);
    // The backend answers in encoded bytes, so the typed read of the connection has to decode them
    // on the way to the snapshot.
    return core::compact_to_bytes(d);
  };
  client::DeviceInfo info;
  info.address = "native";
  info.serial_number = sn;
  info.transport = client::DeviceTransport::Native;
  return OvixDevice::create(client::ClientManager::new_native("native_hand", sn, info, backend),
                            true);
}

TEST(CommDiagStart, OnlyADeviceThatLetsTheDiagnosticsBeReadGetsThePoll) {
  testing::TestHome home;
  client::testing::LogCapture logs;
  // Replaces a process-wide provider with one that returns no hub; the previous one is put back at
  // the end for the tests that follow.
  auto previous = set_device_hub_provider([]() -> DeviceHubLink* { return nullptr; });
  auto reads = std::make_shared<std::atomic<int>>(0);
  // Device states outlive connections: fresh serial numbers for each run of the test.
  static int run = 0;
  // Incremented once here and reused on the next line, so both names carry the same run number and
  // differ in their letter.
  const std::string a = "SN-POLL-A" + std::to_string(++run);
  const std::string b = "SN-POLL-B" + std::to_string(run);

  // SET only, and no "log" topic: neither task starts.
  OvixDevice set_only = native_device(a, client::kAccessSet, reads);
  start_comm_diag_poll(set_only);
  EXPECT_TRUE(
      logs.has("[native_hand] Device does not expose comm_diag/hand, skipping comm-diag poll"));
  EXPECT_TRUE(logs.has("[native_hand] Device does not have /log topic, skipping log subscription"));
  // A poll reads as soon as it starts, so a wrongly started one would very likely show up within
  // this short wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reads->load(), 0);

  // Readable: the poll reads through the device's connection; a native backend has no
  // protocol request counters.
  OvixDevice readable = native_device(b, client::kAccessGet, reads);
  start_comm_diag_poll(readable);
  ASSERT_TRUE(test::wait_until([&] { return comm_diag_snapshot(b).diagnostics_present; }, 3s));
  const CommDiagSnapshot s = comm_diag_snapshot(b);
  // Still 1, because the default period puts the second read a full second after the first.
  EXPECT_EQ(s.diagnostics.fingers[4].rx_frame_total, 1u);
  EXPECT_FALSE(s.request_counters);
  // The two serial numbers have separate states: the successful read for one leaves the other's
  // snapshot untouched.
  EXPECT_FALSE(comm_diag_snapshot(a).diagnostics_present);
  stop_comm_diag_poll(b);
  EXPECT_TRUE(logs.has("[native_hand] comm-diag poll cancelled (restart or disconnect)"));
  set_device_hub_provider(previous);
}

}  // namespace
}  // namespace ovix::sdk
