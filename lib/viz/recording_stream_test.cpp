/*
 * Runs the recording stream against a sink that keeps everything in memory, and checks what rows
 * contain, when batches are cut, in which order they arrive and when the background thread wakes.
 * Each test builds a `Captured`, logs through its stream and reads the result back from its sink.
 * By default there is no background flush, so delivery depends on size limits and explicit calls
 * alone; the tests about the flusher pass their own interval.
 */
#include "viz/recording_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/thread_cpu.hpp"
#include "viz/capture_sink.hpp"

namespace ovix::viz {
namespace {

using namespace std::chrono_literals;

// The test shares the sink with the stream, so it can read what arrived while the stream is still
// running.
struct Captured {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::unique_ptr<RecordingStream> stream;
  explicit Captured(BatchingOptions batching = manual()) {
    RecordingInfo info{"ovix_viz", "rec-1", "Ovix Glove ZG1E0001", 1234, StoreKind::Recording};
    stream = std::make_unique<RecordingStream>(info, batching, sink);
  }
  // A zero interval starts no flusher thread, which keeps the number of batches independent of
  // timing.
  static BatchingOptions manual() {
    BatchingOptions b;
    b.flush_interval = 0ns;
    return b;
  }
};

// Lists only the components stored in the row itself; deferred ones are not looked at.
std::vector<std::string> names(const Row& row) {
  std::vector<std::string> out;
  for (const auto& c : row.components) out.push_back(c.name);
  return out;
}

TEST(CaptureSink, ArchetypesLoggedTogetherFormOneRowInArgumentOrder) {
  Captured c;
  c.stream->disable_log_time();
  // The single point yields five components, the tensor three and the extra values two: ten names
  // in one row, in the order the arguments are passed to `log_archetypes`.
  Points3D points{{{1, 2, 3}}, {{1, 2, 3, 255}}, {0.005f}, {"wrist"}, false, std::nullopt};
  Tensor tensor{{1, 8}, {"joint", "x_y_z_qx_qy_qz_qw_confidence"}, std::vector<float>(8, 0.5f)};
  AnyValues values{{{"frame_sequence", 7.0, ""}, {"frame_id", std::nullopt, "l_wrist"}}};
  ASSERT_TRUE(
      c.stream->log_archetypes("world/waist/l_wrist/hand/skeleton", points, tensor, values));
  c.stream->flush_pending();
  const auto rows = c.sink->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "world/waist/l_wrist/hand/skeleton");
  EXPECT_EQ(names(rows[0]),
            (std::vector<std::string>{"Points3D:positions", "Points3D:colors", "Points3D:radii",
                                      "Points3D:labels", "Points3D:show_labels", "Tensor:shape",
                                      "Tensor:dim_names", "Tensor:values", "any:frame_sequence",
                                      "any:frame_id"}));
  EXPECT_EQ(rows[0].components[0].count(), 1u);
  // Index 2 is the z value of the only point, {1, 2, 3}.
  EXPECT_EQ(rows[0].components[0].at<float>(2), 3.0f);
  EXPECT_EQ(rows[0].components[9].texts, std::vector<std::string>{"l_wrist"});
}

TEST(CaptureSink, StaticRowsCarryNoTimesAndTemporalRowsTheCurrentOnes) {
  Captured c;
  c.stream->disable_log_time();
  c.stream->set_timestamp_nanos("device_time", 5'000'000'000);
  c.stream->set_duration_nanos("sensor_time", 250'000'000);
  c.stream->set_time_sequence("frame", 3);
  ASSERT_TRUE(c.stream->log_archetypes("a", Scalars{{1.0}}));
  ASSERT_TRUE(c.stream->log_static_archetypes("b", ViewCoordinates{"RFU"}));
  c.stream->set_timestamp_nanos("device_time", 6'000'000'000);  // replaces the value in place
  ASSERT_TRUE(c.stream->log_archetypes("a", Scalars{{2.0}}));
  c.stream->flush_pending();
  const auto rows = c.sink->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].is_static);
  // The row took a copy of the times when it was logged, so the later change of `device_time` to 6
  // s leaves its 5 s alone.
  EXPECT_EQ(rows[0].times,
            (std::vector<TimeValue>{{"device_time", TimelineKind::Timestamp, 5'000'000'000},
                                    {"sensor_time", TimelineKind::Duration, 250'000'000},
                                    {"frame", TimelineKind::Sequence, 3}}));
  EXPECT_TRUE(rows[1].is_static);
  EXPECT_TRUE(rows[1].times.empty());
  // Still at index 0: setting a timeline again keeps its place in the list.
  EXPECT_EQ(rows[2].times[0].value, 6'000'000'000);
}

TEST(CaptureSink, LogTimeIsAddedUntilSwitchedOff) {
  Captured c;
  // The two clock readings bracket the call, so the automatic stamp must lie between them.
  const auto before = wall_clock_ns();
  ASSERT_TRUE(c.stream->log_archetypes("a", Scalars{{1.0}}));
  const auto after = wall_clock_ns();
  c.stream->disable_log_time();
  ASSERT_TRUE(c.stream->log_archetypes("a", Scalars{{2.0}}));
  c.stream->flush_pending();
  const auto rows = c.sink->rows();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].times.size(), 1u);
  EXPECT_EQ(rows[0].times[0].timeline, "log_time");
  EXPECT_EQ(rows[0].times[0].kind, TimelineKind::Timestamp);
  EXPECT_GE(rows[0].times[0].value, before);
  EXPECT_LE(rows[0].times[0].value, after);
  // No timeline was set by hand, so with the automatic one off a temporal row has no times at all.
  EXPECT_TRUE(rows[1].times.empty());
}

// Both refusals happen before the row reaches the buffer, so there is nothing to flush.
TEST(CaptureSink, RefusesEmptyPathAndEmptyRow) {
  Captured c;
  EXPECT_EQ(c.stream->log("", Scalars{{1.0}}.components()).error().message, "entity path is empty");
  EXPECT_EQ(c.stream->log("a", {}).error().message, "nothing to log at a");
}

TEST(RecordingStream, BatchesKeepLogOrderAndTheRowLimit) {
  BatchingOptions b = Captured::manual();
  b.max_rows_per_batch = 3;
  Captured c(b);
  c.stream->disable_log_time();
  for (int i = 0; i < 7; ++i) {
    c.stream->set_time_sequence("i", i);
    ASSERT_TRUE(c.stream->log_archetypes("a", Scalars{{double(i)}}));
  }
  c.stream->flush_pending();
  const auto messages = c.sink->messages();
  // With a limit of 3, the rows for i = 2 and i = 5 each fill a batch, and the row for i = 6 is
  // left for the flush.
  ASSERT_EQ(messages.size(), 3u);  // two full batches were cut while logging, one at the flush
  EXPECT_EQ(messages[0].rows.size(), 3u);
  EXPECT_EQ(messages[1].rows.size(), 3u);
  EXPECT_EQ(messages[2].rows.size(), 1u);
  const auto rows = c.sink->rows();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i].times[0].value, i);
}

TEST(RecordingStream, PendingBytesOverTheFlushSizeCutABatchAtOnce) {
  BatchingOptions b = Captured::manual();
  b.flush_bytes = 1000;
  Captured c(b);
  ASSERT_TRUE(c.stream->log_archetypes("small", Scalars{{1.0}}));
  EXPECT_TRUE(c.sink->messages().empty());
  // The 300 floats alone take 1200 bytes, over the limit of 1000. The cut takes the whole buffer,
  // so the small row goes out as well, without any flush call.
  ASSERT_TRUE(
      c.stream->log_archetypes("big", Tensor{{1, 300}, {"a", "b"}, std::vector<float>(300)}));
  EXPECT_EQ(c.sink->rows().size(), 2u);
}

TEST(RecordingStream, BackgroundFlushDeliversWithinItsInterval) {
  BatchingOptions b;
  b.flush_interval = 5ms;
  Captured c(b);
  ASSERT_TRUE(c.stream->log_archetypes("a", Scalars{{1.0}}));
  // Polls for up to 2 s instead of sleeping one interval, so a busy machine does not fail the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (c.sink->rows().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.sink->rows().size(), 1u);
}

// A tick's rows wait for the tick's own flush, however long it takes; the rows logged after it
// go to the background flush again.
TEST(RecordingStream, DeferredRowsWaitForTheNextFlushAndLaterOnesForTheBackground) {
  BatchingOptions b;
  b.flush_interval = 2ms;
  Captured c(b);
  // Set before the first row, so that logging it does not wake the flusher.
  c.stream->defer_to_next_flush();
  ASSERT_TRUE(c.stream->log_archetypes("tick", Scalars{{1.0}}));
  ASSERT_TRUE(c.stream->log_archetypes("tick", Scalars{{2.0}}));
  std::this_thread::sleep_for(40ms);  // twenty intervals
  EXPECT_TRUE(c.sink->rows().empty());
  // This also ends the deferral, so the row logged next wakes the flusher and is delivered without
  // another flush.
  c.stream->flush_pending();
  EXPECT_EQ(c.sink->rows().size(), 2u);

  ASSERT_TRUE(c.stream->log_archetypes("later", Scalars{{3.0}}));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (c.sink->rows().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(c.sink->rows().size(), 3u);
  EXPECT_EQ(c.sink->rows()[2].path, "later");
}

// The background flush's thread sleeps while nothing waits for it: neither an idle stream nor
// one whose every tick is flushed by its logger wakes it.
TEST(RecordingStream, TheBackgroundFlushSleepsWhileNothingWaitsForIt) {
  BatchingOptions b;
  b.flush_interval = 1ms;
  Captured c(b);
  std::this_thread::sleep_for(20ms);  // the thread has started and named itself
  // Read after startup, so the thread's first sleeps are not counted.
  const double before = ovix::test::named_threads_spent("ovix-viz-batch").sleeps;
  std::this_thread::sleep_for(50ms);
  for (int tick = 0; tick < 50; ++tick) {
    // The order matters: with the flag set first, `push` sends no wake-up, and `flush_pending`
    // clears the flag in the same locked step that empties the buffer.
    c.stream->defer_to_next_flush();
    ASSERT_TRUE(c.stream->log_archetypes("tick", Scalars{{double(tick)}}));
    c.stream->flush_pending();
    std::this_thread::sleep_for(1ms);
  }
  const double after = ovix::test::named_threads_spent("ovix-viz-batch").sleeps;
  EXPECT_EQ(c.sink->rows().size(), 50u);
  // Woken every interval, it would have slept about a hundred times.
  EXPECT_LE(after - before, 2) << "the flush thread woke " << after - before << " times";
}

TEST(RecordingStream, RowsOfEachThreadStayInTheirOrder) {
  BatchingOptions b;
  b.flush_interval = 1ms;
  // A small limit makes the writers cut batches themselves while the 1 ms background flush
  // competes with them.
  b.max_rows_per_batch = 16;
  Captured c(b);
  c.stream->disable_log_time();
  auto writer = [&](const char* path) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(c.stream->log(path, {make_scalar<std::int64_t>("n", i)}));
    }
  };
  std::thread t1(writer, "one");
  std::thread t2(writer, "two");
  t1.join();
  t2.join();
  c.stream->flush_pending();
  std::map<std::string, std::int64_t> next;
  for (const auto& row : c.sink->rows()) {
    // Rows of the two paths may interleave freely, but each path must count up from 0. A lost,
    // repeated or swapped row breaks the match; the totals below catch rows missing at the end.
    EXPECT_EQ(row.components[0].at<std::int64_t>(0), next[row.path]++) << row.path;
  }
  EXPECT_EQ(next["one"], 500);
  EXPECT_EQ(next["two"], 500);
}

TEST(RecordingStream, ActivationNamesTheStreamsStoreAfterItsData) {
  Captured c;
  ASSERT_TRUE(c.stream->log_static_archetypes("viewport", ViewCoordinates{"RFU"}));
  // No flush is called here: sending the activation first hands over the pending row, which is why
  // the data message comes first.
  ASSERT_TRUE(c.stream->send_activation(true, false));
  const auto messages = c.sink->take_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].kind, LayoutMessage::Kind::Data);
  EXPECT_EQ(messages[1].kind, LayoutMessage::Kind::Activate);
  EXPECT_EQ(messages[1].store_id, "rec-1");
  EXPECT_TRUE(messages[1].make_active);
  EXPECT_FALSE(messages[1].make_default);
  // `take_messages` has emptied the sink.
  EXPECT_TRUE(c.sink->messages().empty());
}

}  // namespace
}  // namespace ovix::viz
