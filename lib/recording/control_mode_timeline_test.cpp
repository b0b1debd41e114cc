/*
 * Checks the timeline at three levels: the exact schema text, the mapping from device codes to
 * modes and units, and the whole task running against a fake device. In the task test the ticks
 * come by hand and writes are imitated through the device's parameter observers, so each record
 * can be foretold and is read from the frame buffer in order. The task runs on its own thread and
 * shares the pause flag, the epoch and the stop with the test.
 */
#include "recording/control_mode_timeline.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "client/typed/payload_codec.hpp"
#include "core/schema/types.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/typed/typed_test_support.hpp"
#include "support/recording/fake_clock.hpp"
#include "support/wait.hpp"

namespace ovix::recording {
namespace {

// Compares text and not parsed JSON, so the order of the members and of the `required` names is
// pinned as well.
TEST(ControlModeTimeline, TheSchemaTextByteForByte) {
  EXPECT_EQ(
      control_mode_timeline_schema(),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","additionalProperties":false,)"
      R"("properties":{"capture_epoch":{"type":"integer"},"clock":{"const":"host_unix_ns"},)"
      R"("device_sn":{"type":"string"},"effort_units":{"items":{"enum":[null,"A","N*m"]},)"
      R"("maxItems":20,"minItems":20,"type":"array"},"format_version":{"const":1},)"
      R"("kind":{"type":"string"},"modes":{"items":{"enum":[null,"Off","MIT","Position","MIT_V2"]},)"
      R"("maxItems":20,"minItems":20,"type":"array"},"path":{"type":"string"},)"
      R"("read_finished_ns":{"type":"integer"},"read_started_ns":{"type":"integer"},)"
      R"("resource":{"const":"control_mode"},"sequence":{"type":"integer"},)"
      R"("status":{"type":"string"},"timestamp_ns":{"minimum":0,"type":"integer"},)"
      R"("write_revision":{"type":"integer"}},"required":["format_version","clock",)"
      R"("timestamp_ns","kind","status","modes","effort_units"],"title":"ControlModeTimelineV1",)"
      R"("type":"object"})");
}

TEST(ControlModeTimeline, CodesToModesAndUnits) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> codes;
    const char* status;
    const char* first_mode;  // of joint 0, JSON
    const char* first_unit;
  };
  // Only joint 0 gets the odd code while the other 19 stay valid, which shows that a single joint
  // decides between "ok" and "partial". Codes 3 and 4 are nameless entries of the table; 9 lies
  // beyond its end.
  std::vector<std::uint8_t> all_mit(20, 1), with_3(20, 2), with_4(20, 5), with_9(20, 0);
  with_3[0] = 3;
  with_4[0] = 4;
  with_9[0] = 9;
  const Case cases[] = {
      {"all MIT", all_mit, "ok", R"("MIT")", R"("A")"},
      {"code 3", with_3, "partial", "null", "null"},
      {"code 4", with_4, "partial", "null", "null"},
      {"code 9", with_9, "partial", "null", "null"},
      {"19 codes", std::vector<std::uint8_t>(19, 1), "unavailable", "null", "null"},
      {"21 codes", std::vector<std::uint8_t>(21, 1), "unavailable", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record begins in the state a snapshot has before its codes are applied, so the cases
    // with 19 and 21 codes show that nothing was touched.
    base::json::Object record{{"status", "unavailable"},
                              {"modes", base::json::Value(base::json::Array(20))},
                              {"effort_units", base::json::Value(base::json::Array(20))}};
    apply_control_modes(record, c.codes);
    EXPECT_EQ(record.find("status")->as_string(), c.status);
    EXPECT_EQ(base::json::to_compact(record.find("modes")->as_array()[0]), c.first_mode);
    EXPECT_EQ(base::json::to_compact(record.find("effort_units")->as_array()[0]), c.first_unit);
  }
  // This time the record is empty, so the members have to be inserted and not just replaced.
  base::json::Object record;
  std::vector<std::uint8_t> mixed = {0, 1, 2, 5};
  // Four codes alone would be ignored for their number; the padding with 0 brings them to 20.
  mixed.resize(20, 0);
  apply_control_modes(record, mixed);
  EXPECT_EQ(base::json::to_compact(record.find("modes")->as_array()[3]), R"("MIT_V2")");
  EXPECT_EQ(base::json::to_compact(record.find("effort_units")->as_array()[2]), R"("N*m")");
  EXPECT_EQ(base::json::to_compact(record.find("effort_units")->as_array()[0]), "null");
}

// A timeline task over a fake hand whose "control_mode" answers 20 codes, ticked by the test.
class TimelineTask : public ::testing::Test {
 protected:
  TimelineTask() {
    // Code 2 for each joint is what makes the snapshots below report "Position".
    core::ControlModeVec modes;
    modes.joints.assign(20, 2);
    hand.state->values["control_mode"] = *client::encode_stream_payload(modes, 0);
  }
  // The runner is stopped and joined before the device is unregistered, so the task is no longer
  // using it. The hub is global and outlives the fixture, hence the explicit removal.
  ~TimelineTask() override {
    shared.stop.cancel();
    if (runner.joinable()) runner.join();
    sdk::SubscriptionHub::global()->unregister_device(device.serial_number());
  }
  void start() {
    auto [ticker, tick_tx] = test::recording::manual_ticker();
    ticks.emplace(std::move(tick_tx));
    // The observation begins here, before the coroutine is spawned. The sender is moved out and
    // the optional emptied after it, so the fixture keeps no sending end and `start` can be called
    // once.
    auto timeline = ControlModeTimeline::create(device, 9, std::move(*frames_tx), shared.paused,
                                                shared.epoch, shared.stop.child_token());
    frames_tx.reset();
    EXPECT_EQ(timeline.sequence, 0u);
    done = asio::co_spawn(io, run_control_mode_timeline(std::move(timeline), std::move(ticker)),
                          asio::use_future);
    runner = std::thread([this] { io.run(); });
  }
  // The next record within 10 s, parsed.
  base::json::Object next_record() {
    auto frame = frames_rx.recv_for(std::chrono::seconds(10));
    if (!frame) return {};
    EXPECT_EQ(frame->channel_id, 9u);
    auto value = base::json::parse(frame->payload);
    EXPECT_TRUE(value);
    auto record = value->as_object();
    // Holds for each kind of record: the frame's publish time is taken from the record's
    // timestamp.
    EXPECT_EQ(frame->publish_time_ns, record.find("timestamp_ns")->as_number().as_u64());
    return record;
  }

  // Declared first, so it is in place before the fake hand and the device are made and goes away
  // after them.
  sdk::testing::TestHome home;
  sdk::testing::FakeDevice hand{{{"control_mode", 325, client::kAccessGet | client::kAccessSet}},
                                false,
                                2,
                                "timeline-hand",
                                "TL-HAND-1"};
  sdk::OvixDevice device = sdk::OvixDevice::create(hand.connection, false);
  RecordingShared shared;
  std::pair<FrameSender, FrameReceiver> frames = make_frame_buffer();
  // Moved out of `frames`, which therefore has to be declared earlier; `frames_rx` refers into the
  // same pair.
  std::optional<FrameSender> frames_tx{std::move(frames.first)};
  FrameReceiver& frames_rx = frames.second;
  std::optional<test::recording::TickControl> ticks;
  asio::io_context io;
  std::future<Result<void, RecorderError>> done;
  std::thread runner;
};

std::string text(const base::json::Object& record, const char* key) {
  const auto* v = record.find(key);
  return v == nullptr ? "<none>" : v->is_string() ? v->as_string() : base::json::to_compact(*v);
}

TEST_F(TimelineTask, SnapshotsWritesInFlightAndAPause) {
  start();
  ASSERT_TRUE(ticks->tick());  // the first tick: a snapshot at once
  auto first = next_record();
  EXPECT_EQ(text(first, "kind"), "snapshot");
  EXPECT_EQ(text(first, "status"), "ok");
  EXPECT_EQ(text(first, "sequence"), "1");
  EXPECT_EQ(text(first, "device_sn"), "TL-HAND-1");
  EXPECT_EQ(text(first, "clock"), "host_unix_ns");
  EXPECT_EQ(text(first, "format_version"), "1");
  // Joint 19 is the last one, which shows that the mapping reaches the end of the array.
  EXPECT_EQ(base::json::to_compact(first.find("modes")->as_array()[19]), R"("Position")");
  EXPECT_NE(text(first, "read_started_ns"), "<none>");
  // A write in flight at both reads: "uncertain", null modes, though the GET succeeded.
  auto guard = device.param_observers().begin("control_mode");
  ASSERT_TRUE(guard);
  // No tick is given for this: the notification alone wakes the task.
  auto started = next_record();
  EXPECT_EQ(text(started, "kind"), "write_started");
  EXPECT_EQ(text(started, "path"), "control_mode");
  EXPECT_EQ(text(started, "status"), "uncertain");
  auto uncertain = next_record();  // every event is followed by a snapshot
  EXPECT_EQ(text(uncertain, "kind"), "snapshot");
  EXPECT_EQ(text(uncertain, "status"), "uncertain");
  // The guard is still held, so a write is in flight both before and after the GET, and the codes
  // it returned are not used.
  EXPECT_EQ(base::json::to_compact(uncertain.find("modes")->as_array()[0]), "null");
  // Giving up the guard without reporting a result ends the write as abandoned, which the task
  // records as "write_aborted".
  guard.reset();  // abandoned
  EXPECT_EQ(text(next_record(), "kind"), "write_aborted");
  EXPECT_EQ(text(next_record(), "kind"), "snapshot");  // every event is followed by one
  // Pause: the epoch_changed record is built and discarded (its sequence stays used); after
  // the resume the next event writes "epoch_changed" with the new epoch, then a snapshot.
  shared.paused->store(true);
  shared.epoch->store(1);
  ASSERT_TRUE(ticks->tick());
  // The task has to notice epoch 1 before the test moves on to 2. Otherwise the two changes would
  // merge into one record and the sequence below would come out one lower.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the tick is taken; nothing comes
  EXPECT_EQ(frames_rx.size(), 0u);
  // The epoch moves before the pause is lifted, so the recording does not run in epoch 1 at any
  // moment.
  shared.epoch->store(2);
  shared.paused->store(false);
  ASSERT_TRUE(ticks->tick());
  auto changed = next_record();
  EXPECT_EQ(text(changed, "kind"), "epoch_changed");
  EXPECT_EQ(text(changed, "capture_epoch"), "2");
  const auto sequence = std::stoull(text(changed, "sequence"));
  // write_aborted, its snapshot, then the discarded one.
  EXPECT_EQ(sequence, std::stoull(text(uncertain, "sequence")) + 4);
  auto after = next_record();
  EXPECT_EQ(text(after, "kind"), "snapshot");
  EXPECT_EQ(text(after, "status"), "ok");
  shared.stop.cancel();
  // The wait is bounded, so a task that ignores the stop fails here; the result that follows must
  // be a success, since a stop is a normal end.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace ovix::recording
