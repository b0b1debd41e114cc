/*
 * Runs start_recording and stop_recording end to end against scripted sources and one fake hand,
 * then reads the written MCAP file back and checks its channels, schemas, metadata and messages.
 * The fixture owns the runtime threads, the seams and the output path. A typical test fills a
 * RecorderConfig, starts, pushes messages or errors through the script stored under a channel's
 * topic, waits for a status or a log line, and stops. Some tests replace a seam before the start:
 * the source opener, the encoder, its executor or the telemetry. Stopping blocks the test thread,
 * so the recording needs the fixture's own threads to make progress.
 */
#include "recording/recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "recording/control_mode_timeline.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/telemetry/telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "sdk/typed/typed_test_support.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/reader.hpp"
#include "support/recording/scripted_source.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::recording {
namespace {

namespace tm = ovix::test::mcap;
using test::recording::Script;

// Sets no scope, so the channel keeps ChannelConfig's default; the global /tf channel below is
// therefore built by hand.
ChannelConfig device_channel(std::string topic, std::uint16_t schema,
                             std::string sn = "REC-HAND-1") {
  ChannelConfig c;
  c.topic = std::move(topic);
  c.device_sn = std::move(sn);
  c.schema_id = schema;
  return c;
}

// A recording on a runtime of two threads, its sources scripted by the test, over one fake
// hand.
class Recording : public ::testing::Test {
 protected:
  Recording() {
    // The threads start in the constructor's body, when every member already exists. The work
    // guard keeps run() from returning while nothing is queued yet.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    // Gives each opened channel its own script, stored under the topic exactly as configured,
    // leading slash included. emplace keeps an entry that is already there, so a test that starts
    // twice with the same topic and needs the new script must clear the map first.
    seams.open_source =
        [this](const ChannelConfig& c) -> Result<RecordingSourcePtr, RecorderError> {
      auto [source, script] = test::recording::scripted_source();
      scripts.emplace(c.topic, std::move(script));
      return RecordingSourcePtr(std::move(source));
    };
    // This serial number is the only one a device channel can name successfully; the failed-start
    // test relies on "OTHER" being absent.
    devices.emplace("REC-HAND-1", hand_device);
  }
  ~Recording() override {
    // Without the reset, run() would wait for more work for ever and the joins would hang. Joining
    // in the body lets the remaining tasks end while the members they use are still alive.
    work.reset();
    for (auto& t : threads) t.join();
    // The hub is shared by the whole process and each test's device has the same serial number, so
    // its entry must be gone before the next test creates one.
    sdk::SubscriptionHub::global()->unregister_device(hand_device.serial_number());
  }

  Result<RecordingHandle, RecorderError> start(const RecorderConfig& config) {
    return start_recording(io.get_executor(), path, config, devices, seams);
  }
  // Runs the stop as a coroutine on the two runtime threads and waits for it from the test thread.
  // A stop that hangs becomes an error result after 20 seconds instead of blocking the run, and an
  // exception that escapes the coroutine is rethrown by get().
  Result<RecordingSummary, RecorderError> stop(RecordingHandle handle) {
    auto done = asio::co_spawn(io, stop_recording(std::move(handle)), asio::use_future);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return fail(RecorderError::encoder_panic("the stop did not end"));
    }
    return done.get();
  }
  // Reads the file afresh at each call. A failed read records a test failure but still returns an
  // empty view, so callers assert the sizes before they index into it.
  tm::StreamView file(bool partial = false) {
    auto stream = tm::read_stream(tm::read_file_bytes(path.string()), partial);
    EXPECT_TRUE(stream) << stream.error();
    return stream ? *stream : tm::StreamView{};
  }
  // Passes on the raw bytes together with the messages this reader found in them. The names differ
  // between the tests, so that one result is not taken for another's.
  void leave(std::string_view name) {
    const std::string bytes = tm::read_file_bytes(path.string());
    tm::leave_for_check(name, bytes, {file().messages});
  }

  // The order of the members matters: path is built from dir, and hand_device from the connection
  // of hand. Destruction runs in reverse, so io goes before the seams, scripts and devices that
  // its tasks may refer to.
  test::LogCapture logs;
  sdk::testing::TestHome home;
  test::TempDir dir;
  std::filesystem::path path = dir / "run.mcap";
  sdk::testing::FakeDevice hand{
      {{"joint_states", 330, client::kAccessSub}}, false, 2, "rec-hand", "REC-HAND-1"};
  sdk::OvixDevice hand_device = sdk::OvixDevice::create(hand.connection, false);
  DeviceMap devices;
  std::map<std::string, Script> scripts;
  RecorderSeams seams;
  asio::io_context io;
  // Optional so that the destructor can release the guard before it joins. It has to follow io,
  // whose executor its initialiser asks for.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
};

TEST_F(Recording, BadConfigurationsFailBeforeTheFileIsCreated) {
  RecorderConfig empty;
  EXPECT_EQ(start(empty).error().message(), "invalid config: no channels configured");
  RecorderConfig collision;
  // Schema 330 on a device channel brings a control mode timeline, whose topic is derived from the
  // channel's: "/H1/joint_states" gives "H1/joint_states/control_mode". The next channel claims
  // that very topic. add_channel accepts both, and only the start sees the clash.
  ASSERT_TRUE(collision.add_channel(device_channel("/H1/joint_states", 330)));
  ASSERT_TRUE(collision.add_channel(device_channel("H1/joint_states/control_mode", 7)));
  EXPECT_EQ(start(collision).error().message(), "duplicate channel: H1/joint_states/control_mode");
  // Shows that both checks come before the file is created; a refused configuration leaves nothing
  // on disk.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Here the configuration passes the early checks and the failure comes from the second channel's
// device lookup, when the file already exists. That channel is registered before the lookup fails,
// hence two channels in the file, and the file is still closed properly.
TEST_F(Recording, AStartThatFailsLaterLeavesAFinishedFileWithWhatWasRegistered) {
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/a", 7)));
  ASSERT_TRUE(config.add_channel(device_channel("/OTHER/b", 7, "OTHER")));
  EXPECT_EQ(start(config).error().message(), "invalid config: device 'OTHER' not found");
  EXPECT_TRUE(
      logs.has("Device not found for channel subscription channel=/OTHER/b device_sn=OTHER"))
      << logs.all();
  const auto stream = file();
  EXPECT_TRUE(stream.complete);
  ASSERT_EQ(stream.channels.size(), 2u);
  EXPECT_EQ(stream.channels[1].topic, "/OTHER/b");
  leave("recorder_failed_start");
}

// Three configured channels become four in the file: the subscribed 330 channel gets a timeline,
// placed directly after it. The published channel has the same schema but gets none, and neither
// does the global one.
TEST_F(Recording, ChannelsTimelinesMetadataAndMessages) {
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/joint_states", 330)));
  ChannelConfig tf;
  tf.topic = "/tf";
  tf.schema_id = 0x8004;
  tf.scope = ChannelScope::Global;
  ASSERT_TRUE(config.add_channel(tf));
  ASSERT_TRUE(config.add_published_channel(device_channel("/REC-HAND-1/cmd", 330)));
  auto handle = start(config);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_TRUE(logs.has("Recording started path=" + path.string() + " channels=3"));
  // The second argument is the source time in nanoseconds, the same instant as the 5 microseconds
  // in the header (5 * 1000 = 5000). It must come back as the message's publish_time.
  scripts.at("/REC-HAND-1/joint_states").message(R"({"header":{"timestamp_us":5}})", 5000);
  scripts.at("/tf").message("[1]");
  scripts.at("/REC-HAND-1/cmd").message("[2]");
  // The status is published about once a second: three messages and the first snapshot.
  ASSERT_TRUE(test::wait_until([&] { return handle->status().borrow().messages_written >= 4; }));
  auto summary = stop(std::move(*handle));
  ASSERT_TRUE(summary) << summary.error().message();
  // The total leaves out the timeline's snapshot, although messages_written above counts it: 3
  // frames against at least 4 written messages.
  EXPECT_EQ(summary->total_frames, 3u);
  const auto stream = file();
  ASSERT_EQ(stream.channels.size(), 4u);
  EXPECT_EQ(stream.channels[0].topic, "/REC-HAND-1/joint_states");
  EXPECT_EQ(stream.channels[1].topic, "/REC-HAND-1/joint_states/control_mode");
  EXPECT_EQ(stream.channels[2].topic, "/tf");
  EXPECT_EQ(stream.channels[3].topic, "/REC-HAND-1/cmd");
  ASSERT_EQ(stream.schemas.size(), 4u);
  // Schemas are compared by position too: index 1 belongs to the timeline, as in the channel list.
  EXPECT_EQ(stream.schemas[1].data, control_mode_timeline_schema());
  ASSERT_EQ(stream.metadata.size(), 1u);
  const auto& info = stream.metadata[0].map;
  EXPECT_EQ(stream.metadata[0].name, "recording_info");
  // Counts the timeline as well, 3 + 1 = 4, while the log line at the start says channels=3.
  EXPECT_EQ(info.at("channel_count"), "4");
  EXPECT_EQ(info.at("compression"), "Lz4");
  EXPECT_EQ(info.at("devices"), "REC-HAND-1");
  // The key is the topic as configured, with its slash; the timeline's name is given without one,
  // although the channel in the file carries it.
  EXPECT_EQ(info.at("control_mode_contexts"),
            R"({"/REC-HAND-1/joint_states":"REC-HAND-1/joint_states/control_mode"})");
  EXPECT_EQ(info.at("control_mode_timeline_version"), "1");
  EXPECT_NE(info.at("start_time"), "0");
  // The first snapshot is taken at once: the fake hand has no "control_mode".
  std::vector<std::string> timeline;
  for (const auto& m : stream.messages) {
    // Messages of all channels share one list, so they are told apart by channel id. The id is
    // taken from the channel record and not assumed from its position.
    if (m.channel_id == stream.channels[1].id) timeline.push_back(m.data);
    if (m.channel_id == stream.channels[0].id) {
      EXPECT_EQ(m.publish_time, 5000u);
    }
  }
  ASSERT_FALSE(timeline.empty());
  EXPECT_NE(timeline[0].find(R"("kind":"snapshot")"), std::string::npos) << timeline[0];
  EXPECT_NE(timeline[0].find(R"("sequence":1,"status":"unavailable")"), std::string::npos)
      << timeline[0];
  leave("recorder_channels_timelines");
}

// Schema 7 has no control mode timeline, so the two control_mode keys of the previous test must be
// absent rather than present and empty. The key list is compared in the map's iteration order.
TEST_F(Recording, WithoutTimelinesTheMetadataHasFourKeys) {
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/x", 7)));
  config.compression = Compression::Zstd;
  auto handle = start(config);
  ASSERT_TRUE(handle) << handle.error().message();
  auto stopped = stop(std::move(*handle));
  ASSERT_TRUE(stopped) << stopped.error().message() << "\n" << logs.all();
  const auto stream = file();
  ASSERT_EQ(stream.metadata.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stream.metadata[0].map) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"channel_count", "compression", "devices", "start_time"}));
  EXPECT_EQ(stream.metadata[0].map.at("compression"), "Zstd");
  leave("recorder_no_timelines");
}

// Channel c is given its errors before b, yet the stop must report b, because the result follows
// the configured order and not the order of failure. Channel ids count from 1 and task indexes
// from 0, so b is channel 2 and task 1.
TEST_F(Recording, TheStopReturnsTheFirstFailedChannelInListOrderAfterFinishingTheFile) {
  RecorderConfig config;
  for (const char* topic : {"/REC-HAND-1/a", "/REC-HAND-1/b", "/REC-HAND-1/c"}) {
    ASSERT_TRUE(config.add_channel(device_channel(topic, 7)));
  }
  auto handle = start(config);
  ASSERT_TRUE(handle) << handle.error().message();
  scripts.at("/REC-HAND-1/a").message("1");
  for (int i = 0; i < 10; ++i) scripts.at("/REC-HAND-1/c").error("c");
  for (int i = 0; i < 10; ++i) scripts.at("/REC-HAND-1/b").error("b");
  // Both tasks must have given up before the stop, or it could end one of them short of the tenth
  // error and change the result. Asking for a count of exactly 1 also shows that neither gives up
  // twice.
  ASSERT_TRUE(test::wait_until([&] {
    return logs.count(
               "Stopping channel recorder after too many consecutive recv errors channel_id=2 "
               "error=encode error: b consecutive_errors=10") == 1 &&
           logs.count(
               "Stopping channel recorder after too many consecutive recv errors channel_id=3 "
               "error=encode error: c consecutive_errors=10") == 1;
  })) << logs.all();
  auto stopped = stop(std::move(*handle));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "channel recorder error: channel 2 exceeded recv error threshold after 10 consecutive "
            "failures: encode error: b");
  EXPECT_TRUE(logs.has("Channel recorder task reported a permanent failure task_index=1 error=" +
                       stopped.error().message()));
  // Two failed channels do not spoil the recording: the file is finished and still holds the one
  // message from channel a.
  const auto stream = file();
  EXPECT_TRUE(stream.complete);
  EXPECT_EQ(stream.messages.size(), 1u);
  leave("recorder_failed_channel");
}

TEST_F(Recording, ADroppedHandleFinishesTheFileInTheBackground) {
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/a", 7)));
  {
    auto handle = start(config);
    ASSERT_TRUE(handle) << handle.error().message();
    scripts.at("/REC-HAND-1/a").message("1");
    // The block's end destroys the handle without a stop. Waiting until the quality report lists
    // the channel makes sure the recorder has seen the message, which the count of one at the end
    // depends on.
    ASSERT_TRUE(test::wait_until([&] { return handle->quality().borrow().channels.size() == 1; }));
  }
  // No future tells when the background finish is over, so the file is polled. It may be read half
  // written, hence the partial read; `complete` is the sign that the finish has happened.
  ASSERT_TRUE(test::wait_until([&] {
    auto stream = tm::read_stream(tm::read_file_bytes(path.string()), true);
    return stream && stream->complete;
  }));
  EXPECT_EQ(file().messages.size(), 1u);
  EXPECT_FALSE(logs.has_prefix("Recording drop cleanup failed"));
  leave("recorder_dropped_handle");
}

// A source whose receive throws: its task ends by the exception.
class ThrowingSource final : public RecordingSource {
 public:
  explicit ThrowingSource(std::shared_ptr<std::atomic<bool>> released)
      : released_(std::move(released)) {}
  ~ThrowingSource() override { released_->store(true); }  // the task that owned it has ended
  // The co_return is never reached, but it makes this a coroutine. The exception is thus raised
  // when the result is awaited, inside the channel's task, and not by the call of recv() itself.
  asio::awaitable<RecvOutcome> recv() override {
    throw std::runtime_error("source exploded");
    co_return std::optional<RecordedMessage>{};
  }
  void drain() override {}

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

TEST_F(Recording, ACrashedTaskIsReportedByItsIndexAndText) {
  // Shared between the test and the source, so the source's destructor can set it from a runtime
  // thread whichever of the two lives longer.
  auto released = std::make_shared<std::atomic<bool>>(false);
  seams.open_source =
      [released](const ChannelConfig&) -> Result<RecordingSourcePtr, RecorderError> {
    return RecordingSourcePtr(std::make_unique<ThrowingSource>(released));
  };
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/a", 7)));
  auto handle = start(config);
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_TRUE(test::wait_until([&] { return released->load(); }));  // ended before the stop fires
  auto stopped = stop(std::move(*handle));
  ASSERT_FALSE(stopped);
  // The stop gives the task's index, counted from 0, and the exception's what() text. As with a
  // channel that ran out of errors, the file is finished all the same.
  EXPECT_EQ(stopped.error().message(),
            "channel recorder error: channel task 0 panicked: source exploded");
  EXPECT_TRUE(
      logs.has("Channel recorder task terminated with panic task_index=0 error=source exploded"))
      << logs.all();
  EXPECT_TRUE(file().complete);
  leave("recorder_crashed_task");
}

// Encoders that end without answering the stop: one takes the Stop and drops its reply slot,
// one ends before any command comes. Both finish the file first.
asio::awaitable<void> encoder_dropping_the_reply(EncoderState state) {
  // Waits until the Stop has been taken, so that the caller is already waiting for a reply when
  // the slot is destroyed.
  auto command = co_await state.commands.async_recv(asio::use_awaitable);
  (void)finish_writer(std::move(state.writer));
  // Makes sure the case really took its intended path: a Stop that did carry a reply slot, not a
  // closed queue.
  EXPECT_TRUE(command && command->kind == EncoderCommand::Kind::Stop && command->reply);
}  // the command and its reply slot go here, unanswered

asio::awaitable<void> encoder_ending_at_once(EncoderState state) {
  (void)finish_writer(std::move(state.writer));
  // Also makes the function a coroutine, so the writer is finished when the task runs and not when
  // the seam is called.
  co_return;  // its command queue closes with it
}

// The two endings reach the stop differently, as a reply that never comes and as a command queue
// that is closed, but the caller must see the same NotRecording error for both.
TEST_F(Recording, AStopTheEncoderNeverAnswersIsNotRecording) {
  const struct {
    const char* name;
    asio::awaitable<void> (*encoder)(EncoderState);
  } cases[] = {{"reply dropped", encoder_dropping_the_reply},
               {"encoder gone", encoder_ending_at_once}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass writes to the same path and topic. Without the removal the completeness check
    // could read the previous pass's file, and without the clear the map would keep the previous
    // script.
    std::filesystem::remove(path);
    scripts.clear();
    seams.encoder = c.encoder;
    RecorderConfig config;
    ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/a", 7)));
    auto handle = start(config);
    ASSERT_TRUE(handle) << handle.error().message();
    auto stopped = stop(std::move(*handle));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), RecorderError::Kind::NotRecording);
    EXPECT_EQ(stopped.error().message(), "not recording");
    EXPECT_TRUE(file().complete);
  }
  leave("recorder_unanswered_stop");
}

// The threads the encoder ran on: where it started and where it ended, after the file's finish.
struct EncoderThreads {
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  // Called on whichever thread runs the encoder, while the test reads the list from its own; both
  // sides take the mutex.
  void note() {
    std::lock_guard lock(mutex);
    seen.push_back(std::this_thread::get_id());
  }
};

// `threads` must outlive the task. The second note comes after run_encoder has returned, and the
// test expects both entries as soon as its stop returns, so it also checks that the stop waits for
// the whole task.
asio::awaitable<void> encoder_noting_its_threads(EncoderState state, EncoderThreads* threads) {
  threads->note();
  co_await run_encoder(std::move(state));
  threads->note();
}

// Given threads of its own, the encoder runs there, so that its chunk close holds none of the
// threads that deliver the messages; given none, it runs with the other tasks.
TEST_F(Recording, TheEncoderRunsOnTheThreadsItIsGiven) {
  asio::io_context encoder_io;
  // Keeps encoder_thread inside run() between recordings and during the second pass, which gives
  // it no work.
  auto guard = asio::make_work_guard(encoder_io);
  std::thread encoder_thread([&] { encoder_io.run(); });
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given" : "none given");
    std::filesystem::remove(path);
    scripts.clear();
    EncoderThreads ran;
    // The seams last through both passes, so the executor of the first must be removed for the
    // second to run without one.
    seams.encoder_executor.reset();
    if (given) seams.encoder_executor = encoder_io.get_executor();
    // This lambda is no coroutine itself: it passes the address of `ran` as an argument, so the
    // running task does not depend on the lambda's captures staying alive.
    seams.encoder = [&ran](EncoderState state) {
      return encoder_noting_its_threads(std::move(state), &ran);
    };
    RecorderConfig config;
    ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/a", 7)));
    auto handle = start(config);
    ASSERT_TRUE(handle) << handle.error().message();
    scripts.at("/REC-HAND-1/a").message("1");
    ASSERT_TRUE(test::wait_until([&] { return handle->status().borrow().messages_written >= 1; }));
    auto stopped = stop(std::move(*handle));
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(file().messages.size(), 1u);
    std::lock_guard lock(ran.mutex);
    ASSERT_EQ(ran.seen.size(), 2u);
    for (const std::thread::id id : ran.seen) {
      if (given) {
        EXPECT_EQ(id, encoder_thread.get_id());
      } else {
        // With two runtime threads the coroutine may resume on either, so the start and the end
        // need not have the same id.
        EXPECT_TRUE(id == threads[0].get_id() || id == threads[1].get_id());
      }
    }
  }
  // The guard has to go first; otherwise run() would not return and the join would block.
  guard.reset();
  encoder_thread.join();
}

// The usage event of a successful stop: once, with the duration; none with telemetry off.
TEST_F(Recording, TheStopEventIsRecordedOnceAndNotWithTelemetryOff) {
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel("/REC-HAND-1/a", 7)));
  {
    // Holds for this block only. The recording is stopped before `off` is destroyed, as the seam
    // keeps just a pointer to it.
    test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", "1");
    sdk::Telemetry off;
    off.init(sdk::TelemetryConfig{});
    seams.telemetry = &off;
    auto handle = start(config);
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(stop(std::move(*handle)));
    EXPECT_FALSE(off.identity());  // nothing to record into
  }
  // Unsets the variable, so that a value in the environment of the test run cannot turn telemetry
  // off for this half.
  test::ScopedEnv env("OVIX_TELEMETRY_DISABLE", std::nullopt);
  sdk::Telemetry telemetry;
  sdk::TelemetryConfig tc;
  tc.plat_source = "cli";
  tc.software_version = "1";
  tc.environment = "test";
  telemetry.init(tc);
  ASSERT_TRUE(telemetry.identity());
  seams.telemetry = &telemetry;
  auto handle = start(config);
  ASSERT_TRUE(handle) << handle.error().message();
  auto summary = stop(std::move(*handle));
  ASSERT_TRUE(summary) << summary.error().message();
  // The events are read from the queue directory, so whatever the stop recorded has to be flushed
  // there first.
  telemetry.flush();
  const auto events =
      sdk::testing::queued_events_named(telemetry.identity()->queue_dir, "data.recording_stop");
  ASSERT_EQ(events.size(), 1u);
  auto properties = base::json::parse(events[0].properties);
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->as_object().find("event_type")->as_string(), "data");
  // The event's duration is the summary's, in whole milliseconds with the fraction cut off: 0.0527
  // s would be sent as 52. The expected text is computed from the same summary, so it does not
  // depend on how long the run took.
  EXPECT_EQ(base::json::to_compact(*properties->as_object().find("payload")),
            fmt::format(R"({{"duration_ms":{}}})",
                        static_cast<std::uint64_t>(summary->duration_s * 1000.0)));
}

}  // namespace
}  // namespace ovix::recording
