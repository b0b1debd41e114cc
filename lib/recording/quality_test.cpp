#include "recording/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/allocation_count.hpp"
#include "support/log_capture.hpp"

namespace ovix::recording {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;
constexpr std::uint64_t kT0 = 1'700'000'000 * kS;  // any wall-clock start

TEST(ChannelFrameTracker, GapsBeyondOneAndAHalfIntervalsAfterTheWarmUpAreDrops) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::uint64_t gap_ns;  // the gap after 1.5 s of frames at the rate
    bool drop;
  };
  const Case cases[] = {
      {"100 Hz, 15,000 us", 100, 15'000'000, false},
      {"100 Hz, 15,001 us", 100, 15'001'000, true},
      {"1 kHz, 1,501 us", 1000, 1'501'000, true},
      {"no expected rate, a 1 s gap", 0, kS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tracker = new_channel_tracker(c.rate);
    const std::uint64_t step = c.rate ? kS / c.rate : 10 * kMs;
    std::uint64_t t = kT0;
    for (; t < kT0 + 1500 * kMs; t += step) EXPECT_FALSE(tracker_record_frame(tracker, t));
    t -= step;
    EXPECT_EQ(tracker_record_frame(tracker, t + c.gap_ns), c.drop);
    EXPECT_EQ(tracker.drops, c.drop ? 1u : 0u);
    EXPECT_GT(tracker_rate_hz(tracker), 0.0);
  }
  // During the first second no gap counts; the frame after a gap counts once.
  auto tracker = new_channel_tracker(100);
  EXPECT_FALSE(tracker_record_frame(tracker, kT0));
  EXPECT_FALSE(tracker_record_frame(tracker, kT0 + 900 * kMs));
  EXPECT_TRUE(tracker_record_frame(tracker, kT0 + 1500 * kMs));
  EXPECT_EQ(tracker.drops, 1u);
  EXPECT_EQ(tracker.frames, 3u);
}

TEST(ChannelFrameTracker, RateAndJitterOverTheWindow) {
  auto tracker = new_channel_tracker(0);
  EXPECT_EQ(tracker_jitter_us(tracker), 0.0);
  // Intervals 10 ms and 20 ms alternating over 2 s: rate 2/30 ms, jitter 5000 us.
  std::uint64_t t = kT0;
  for (int i = 0; i < 135; ++i) {
    tracker_record_frame(tracker, t);
    t += (i % 2 == 0 ? 10 : 20) * kMs;
  }
  EXPECT_NEAR(tracker_rate_hz(tracker), 1000.0 / 15.0, 0.5);
  EXPECT_DOUBLE_EQ(tracker_jitter_us(tracker), 5000.0);
  // Frames more than 5 s older than the newest leave the window.
  tracker_record_frame(tracker, t + 10 * kS);
  EXPECT_EQ(tracker.frame_times.size(), 1u);
  EXPECT_EQ(tracker_rate_hz(tracker), 0.0);
  // Times that step back give 0-length intervals, never an underflow.
  EXPECT_EQ(interval_list({5000, 3000, 4000}), (std::vector<double>{0.0, 1.0}));
  const double values[] = {1.0, 3.0};
  EXPECT_EQ(squared_deviation_sum(values, 2.0), 2.0);
  EXPECT_EQ(squared_deviation_sum({}, 2.0, 7.0), 7.0);
}

TEST(SyncWindow, SetsCloseWhenCompleteOrTimedOut) {
  test::LogCapture logs;
  SyncWindow window{{}, 2};
  EXPECT_FALSE(sync_window_insert(window, 0, 1000));
  auto set = sync_window_insert(window, 1, 4'000'000);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->spread_ns, 3'999'000u);
  EXPECT_EQ(set->present(), 2u);
  // A second sample of an index replaces the first.
  EXPECT_FALSE(sync_window_insert(window, 0, 5 * kMs));
  EXPECT_FALSE(sync_window_insert(window, 0, 7 * kMs));
  EXPECT_EQ(sync_window_insert(window, 1, 8 * kMs)->spread_ns, 1 * kMs);
  // A lone sample closes an incomplete set once it is more than 200 ms old.
  EXPECT_FALSE(sync_window_insert(window, 1, kT0));
  EXPECT_FALSE(sync_window_check_timeout(window, kT0 + 200 * kMs));
  set = sync_window_check_timeout(window, kT0 + 200 * kMs + 1);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->present(), 1u);
  EXPECT_FALSE(set->slots[0]);
  EXPECT_EQ(set->slots[1]->time, kT0);
  EXPECT_TRUE(window.samples.empty());
  EXPECT_FALSE(sync_window_check_timeout(window, kT0 + 10 * kS));
  // An out-of-range index is logged and dropped.
  EXPECT_FALSE(sync_window_insert(window, 2, kT0));
  EXPECT_TRUE(window.samples.empty());
  EXPECT_TRUE(logs.has("sync window received out-of-range channel id channel_id=2 num_channels=2"));
}

// Once its first set has closed, the window keeps the entries of every closed set for the
// samples of the next: the sets of a steady stream cost their closed set's slots and no
// allocation per sample, and their figures are those of their own samples.
TEST(SyncWindow, ClosedSetsLeaveTheirEntriesForTheNextSamples) {
  SyncWindow window{{}, 3};
  EXPECT_FALSE(sync_window_insert(window, 0, kT0));
  EXPECT_FALSE(sync_window_insert(window, 2, kT0 + 1));
  ASSERT_TRUE(sync_window_insert(window, 1, kT0 + 2));
  constexpr std::uint64_t kSets = 100;
  std::uint64_t closed = 0;
  bool spreads_right = true;
  const std::size_t before = t_allocations;
  for (std::uint64_t i = 1; i <= kSets; ++i) {
    const std::uint64_t t = kT0 + i * kMs;
    (void)sync_window_insert(window, static_cast<std::uint16_t>(i % 3), t);
    (void)sync_window_insert(window, static_cast<std::uint16_t>((i + 1) % 3), t + 10);
    const auto set = sync_window_insert(window, static_cast<std::uint16_t>((i + 2) % 3), t + 30);
    closed += set ? 1 : 0;
    spreads_right = spreads_right && set && set->spread_ns == 30 && set->present() == 3;
  }
  const std::size_t allocations = t_allocations - before;
  EXPECT_EQ(closed, kSets);
  EXPECT_TRUE(spreads_right);
  EXPECT_LE(allocations, kSets) << "one for each closed set's slots, none for a sample";
  EXPECT_TRUE(window.samples.empty());
}

TEST(StallWatch, TimeoutsFromTheRate) {
  const StallConfig config;
  const std::pair<double, std::uint64_t> rows[] = {{100, 480},    {1000, 300}, {5, 5000},
                                                   {0, 5000},     {-1, 5000},  {std::nan(""), 5000},
                                                   {1e-300, 5000}};
  for (auto [rate, ms] : rows) EXPECT_EQ(stall_timeout_ms(config, rate), ms) << rate;
}

TEST(StallWatch, StallsAfterTheTimeoutAndRecoversOnTheNextFrame) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::uint64_t timeout_ms;
  };
  const Case cases[] = {
      {"100 Hz", 100, 480}, {"1 kHz", 1000, 300}, {"no rate, one frame", 0, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StallWatch watch;
    std::map<std::uint16_t, ChannelFrameTracker> trackers;
    trackers[1] = new_channel_tracker(c.rate);
    watch.register_channel(1);
    watch.register_channel(2);  // never delivers: never stalls
    EXPECT_TRUE(watch.on_frame(1, kT0));
    tracker_record_frame(trackers[1], kT0);
    EXPECT_FALSE(watch.scan(kT0 + c.timeout_ms * kMs, trackers));
    EXPECT_FALSE(watch.scan(kT0 + c.timeout_ms * kMs + kMs - 1, trackers));  // whole ms only
    EXPECT_TRUE(watch.scan(kT0 + (c.timeout_ms + 1) * kMs, trackers));
    EXPECT_TRUE(watch.is_stalled(1));
    EXPECT_FALSE(watch.is_stalled(2));
    EXPECT_FALSE(watch.scan(kT0 + 100 * kS, trackers));  // already stalled
    const std::uint64_t start = kT0 + (c.timeout_ms + 1) * kMs;
    EXPECT_FALSE(watch.on_frame(1, start));  // not later than the stall start
    EXPECT_TRUE(watch.on_frame(1, start + 250 * kMs));
    EXPECT_FALSE(watch.is_stalled(1));
    EXPECT_EQ(watch.last_stall_ms(1), 250u);
    EXPECT_EQ(watch.last_stall_ms(2), std::nullopt);
    EXPECT_FALSE(watch.on_frame(9, kT0));  // not registered
    EXPECT_FALSE(watch.is_stalled(9));
  }
}

QualitySnapshot drop_rate_at(double rate, std::uint64_t t) {
  QualitySnapshot s;
  s.frame_drop_rate = rate;
  s.timestamp_ns = t;
  return s;
}

TEST(AlertEngine, ARuleFiresAfterASustainedBreachThenKeepsItsCoolDown) {
  test::LogCapture logs;
  auto [engine, first] = new_alert_engine();
  auto listener = engine.sender.subscribe();
  { auto dropped = std::move(first); }
  for (int second = 0; second <= 30; ++second) {
    evaluate_alerts(engine, drop_rate_at(0.06, kT0 + second * kS));
    EXPECT_EQ(engine.alerts_fired, second >= 1 ? 1u : 0u) << second;
  }
  auto alert = listener.try_recv();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message, "frame_drop_rate = 0.0600 exceeded threshold 0.0500");
  EXPECT_EQ(alert->metric, "frame_drop_rate");
  evaluate_alerts(engine, drop_rate_at(0.06, kT0 + 31 * kS));  // 30 s after the first firing
  EXPECT_EQ(engine.alerts_fired, 2u);
  // Below the threshold the breach resets; a NaN is not above it.
  evaluate_alerts(engine, drop_rate_at(std::nan(""), kT0 + 40 * kS));
  evaluate_alerts(engine, drop_rate_at(0.06, kT0 + 41 * kS));
  evaluate_alerts(engine, drop_rate_at(0.06, kT0 + 80 * kS));
  EXPECT_EQ(engine.alerts_fired, 3u);
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
  // Without receivers the firing is logged and counted.
  { auto gone = std::move(listener); }
  QualitySnapshot jitter;
  jitter.frame_jitter_us = 6000;
  for (std::uint64_t t : {kT0, kT0 + kS}) {
    jitter.timestamp_ns = t;
    evaluate_alerts(engine, jitter);
  }
  EXPECT_EQ(engine.alerts_fired, 4u);
  EXPECT_TRUE(
      logs.has("Failed to send recording alert: no active receivers (channel closed) "
               "metric=frame_jitter_us"))
      << logs.all();
}

}  // namespace
}  // namespace ovix::recording
