/*
 * Drives the channel recorder coroutine through a scripted source and checks what comes out of its
 * three exits: the task's result, the frames in the queue and the log. The coroutine runs on a
 * second thread while the test thread feeds the script and flips the shared pause, epoch and stop,
 * so the tests wait on script counters or log counts before changing state. A fixture object
 * starts its recorder once, asks for the outcome and then reads the frames. The last test uses a
 * throwing source and runs the coroutine on the test thread instead.
 */
#include "recording/channel_recorder.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "support/recording/scripted_source.hpp"
#include "support/wait.hpp"

namespace ovix::recording {
namespace {

using test::recording::Script;
using test::recording::scripted_source;

// The expected texts below spell this number out ("channel_id=3", "channel 3"), so a new value has
// to be changed there too.
constexpr std::uint16_t kChannel = 3;

// One channel recorder over a scripted source, run on a thread of its own.
class ChannelRecorder : public ::testing::Test {
 protected:
  ChannelRecorder() {
    auto [source, s] = scripted_source();
    script.emplace(std::move(s));
    source_ = std::move(source);
  }
  // The stop comes before the join: a recorder still waiting in a receive would keep `io.run()`
  // from returning, and the join would hang. The join itself is needed because destroying a
  // joinable thread terminates the process.
  ~ChannelRecorder() override {
    shared.stop.cancel();
    if (runner.joinable()) runner.join();
  }

  // The coroutine is spawned before the thread starts, since `io.run()` returns at once when the
  // context has no work. `source_` is moved out here, so a test can start the recorder once.
  void start(FrameSender sender) {
    result = asio::co_spawn(
        io,
        run_channel_recorder(std::move(source_), kChannel, std::move(sender), shared.paused,
                             shared.epoch, shared.epoch->load(), shared.stop.child_token()),
        asio::use_future);
    runner = std::thread([this] { io.run(); });
  }
  // Keeps the receiving end in `frames`, which `received()` dereferences; a test that passes its
  // own sender has to read its own receiver.
  void start() {
    auto [tx, rx] = make_frame_buffer();
    frames.emplace(std::move(rx));
    start(std::move(tx));
  }
  // The task's result within 10 s (a text: "ok" or the error's display text).
  std::string outcome() {
    // A recorder that never ends becomes a text mismatch instead of a hung test. `get()` uses the
    // future up, so this can be asked once per test.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return "still running";
    auto r = result.get();
    return r ? "ok" : r.error().message();
  }
  // Takes what is queued without waiting, so the list is complete only after `outcome()` has
  // reported the end of the task.
  std::vector<RecordedFrame> received() {
    std::vector<RecordedFrame> out;
    while (auto f = frames->try_recv()) out.push_back(std::move(*f));
    return out;
  }

  test::LogCapture logs;
  RecordingShared shared;
  std::optional<Script> script;
  std::optional<FrameReceiver> frames;
  asio::io_context io;
  std::future<Result<void, RecorderError>> result;
  std::thread runner;

 private:
  std::unique_ptr<test::recording::ScriptedSource> source_;
};

// Eighteen errors in all, but no more than nine in a row. If the message did not reset the count,
// f0 would be the tenth error and the task would end with a failure instead of "ok".
TEST_F(ChannelRecorder, NineErrorsAreSurvivedAndAMessageStartsTheCountAfresh) {
  for (int i = 0; i < 9; ++i) script->error("e" + std::to_string(i));
  script->message("{}", 5);
  for (int i = 0; i < 9; ++i) script->error("f" + std::to_string(i));
  script->end();
  start();
  EXPECT_EQ(outcome(), "ok");
  ASSERT_EQ(received().size(), 1u);
  // f8 is the last error of the second run, so a count of 9 beside it shows that f0 was counted as
  // 1 again.
  EXPECT_EQ(logs.count(
                "Subscription recv error channel_id=3 error=encode error: f8 consecutive_errors=9"),
            1u)
      << logs.all();
}

TEST_F(ChannelRecorder, TheTenthErrorInARowEndsTheChannelNamingTheCountAndTheLastError) {
  // Counting from 1 makes the name of the last error, e10, agree with the count in the expected
  // texts.
  for (int i = 1; i <= 10; ++i) script->error("e" + std::to_string(i));
  // Queued behind the tenth error: a recorder that went on would deliver it, and the empty check
  // at the end would fail.
  script->message("{}");
  start();
  EXPECT_EQ(outcome(),
            "channel recorder error: channel 3 exceeded recv error threshold after 10 consecutive "
            "failures: encode error: e10");
  EXPECT_TRUE(
      logs.has("Stopping channel recorder after too many consecutive recv errors "
               "channel_id=3 error=encode error: e10 consecutive_errors=10"))
      << logs.all();
  EXPECT_TRUE(received().empty());
}

TEST_F(ChannelRecorder, FramesCarryTheReceiveTimeAndTheSourcesTimeOrTheReceiveTime) {
  script->message(R"({"a":1})", 77);
  script->message(R"({"a":2})");
  script->end();
  // Read before the start and again after the task has ended, so the two values enclose the
  // receive times of both messages.
  const std::uint64_t before = now_unix_ns();
  start();
  EXPECT_EQ(outcome(), "ok");
  const std::uint64_t after = now_unix_ns();
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, R"({"a":1})");
  EXPECT_EQ(got[0].publish_time_ns, 77u);
  // The second message was scripted without a time of its own, so both fields hold the same
  // reading.
  EXPECT_EQ(got[1].publish_time_ns, got[1].receive_time_ns);
  for (const auto& f : got) {
    EXPECT_EQ(f.channel_id, kChannel);
    EXPECT_EQ(f.epoch, 0u);
    EXPECT_GE(f.receive_time_ns, before);
    EXPECT_LE(f.receive_time_ns, after);
  }
  EXPECT_TRUE(logs.has("Channel subscription ended channel_id=3"));
}

TEST_F(ChannelRecorder, AFullQueueDropsTheFrameWithAWarningAndAClosedQueueEndsTheChannel) {
  // With room for one frame, "1" fills the queue and "2" and "3" are dropped, which gives the two
  // warnings awaited below.
  auto [tx, rx] = base::channel::make_queue<RecordedFrame>(1);
  script->message("1");
  script->message("2");
  script->message("3");
  start(std::move(tx));
  // The slot may be freed only after both drops are logged; taking "1" earlier would let "2" or
  // "3" in.
  ASSERT_TRUE(test::wait_until([&] {
    return logs.count("FrameBuffer full, frame dropped channel_id=3") == 2;
  })) << logs.all();
  EXPECT_EQ(rx.try_recv()->payload, "1");
  { auto gone = std::move(rx); }  // the encoder has ended
  // The script has no end and the stop is not fired, so the "ok" can only come from the recorder
  // meeting the closed queue.
  script->message("4");
  EXPECT_EQ(outcome(), "ok");
  const auto messages = logs.messages();
  const auto closed = std::find(messages.begin(), messages.end(),
                                "Frame channel closed, stopping channel recorder channel_id=3");
  ASSERT_NE(closed, messages.end()) << logs.all();
  // Checked before the line after it is read, because the closing message could be the last one
  // logged.
  ASSERT_NE(closed + 1, messages.end());
  EXPECT_EQ(*(closed + 1), "Channel subscription ended channel_id=3");
}

TEST_F(ChannelRecorder, AStopWhileWaitingEndsTheTaskAtOnce) {
  start();
  // Nothing is scripted, so the first receive stays pending; waiting for it makes the stop land
  // during a receive and not before the task has begun.
  ASSERT_TRUE(test::wait_until([&] { return script->receives() == 1; }));
  shared.stop.cancel();
  EXPECT_EQ(outcome(), "ok");
  EXPECT_TRUE(logs.has("Stop requested, canceling channel recorder channel_id=3")) << logs.all();
  EXPECT_TRUE(logs.has("Channel subscription ended channel_id=3"));
}

TEST_F(ChannelRecorder, PausedAndOlderEpochMessagesAreDroppedAndAnEpochChangeDrainsOnce) {
  start();
  // A paused message is dropped but resets the error count.
  shared.paused->store(true);
  for (int i = 0; i < 9; ++i) script->error("e");
  script->message("paused");
  for (int i = 0; i < 9; ++i) script->error("e");
  // Nine errors, one message and nine errors are 19 finished receives; the 20th has begun in epoch
  // 0 and finds nothing to return.
  ASSERT_TRUE(test::wait_until([&] { return script->receives() == 20; }));  // the 20th waits
  EXPECT_EQ(
      logs.count("Subscription recv error channel_id=3 error=encode error: e consecutive_errors=9"),
      2u)
      << logs.all();
  shared.paused->store(false);
  EXPECT_EQ(script->drains(), 0);
  // The receive under way began in epoch 0: its message is dropped even though the recording
  // runs again, and the next iteration drains the source once.
  shared.epoch->store(1);
  script->message("older");
  // "new" is scripted only after the drain has taken place, so the drain cannot touch it.
  ASSERT_TRUE(test::wait_until([&] { return script->drains() == 1; }));
  script->message("new");
  script->end();
  EXPECT_EQ(outcome(), "ok");
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "new");
  EXPECT_EQ(got[0].epoch, 1u);
  // The epoch did not move again, so the receives after the first drain caused no other.
  EXPECT_EQ(script->drains(), 1);
}

// A source whose receive and drain both throw.
class ExplodingSource final : public RecordingSource {
 public:
  // The unreachable `co_return` makes this a coroutine, so the exception surfaces when the
  // recorder awaits the receive and not when it calls it.
  asio::awaitable<RecvOutcome> recv() override {
    throw std::runtime_error("receive exploded");
    co_return std::optional<RecordedMessage>{};
  }
  void drain() override { throw std::runtime_error("drain exploded"); }
};

TEST_F(ChannelRecorder, WhatTheSourceThrowsEndsTheTaskByItBeforeAnyStop) {
  const struct {
    const char* name;
    bool epoch_changed;  // since the task was made: its first step drains
    const char* thrown;
  } cases[] = {{"a receive", false, "receive exploded"},
               {"a drain after an epoch change", true, "drain exploded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    RecordingShared recording;
    // The recorder is given 0 as its epoch at creation, so a stored 1 counts as a change and the
    // drain runs before the first receive.
    if (c.epoch_changed) recording.epoch->store(1);
    // `rx` stays alive for the whole case, so a closed queue cannot be what ends the task.
    auto [tx, rx] = make_frame_buffer();
    auto ended = asio::co_spawn(
        context,
        run_channel_recorder(std::make_unique<ExplodingSource>(), kChannel, std::move(tx),
                             recording.paused, recording.epoch, 0, recording.stop.child_token()),
        asio::use_future);
    // No second thread here: the context runs on the test thread, which is why the future can then
    // be checked with a wait of zero.
    context.run_for(std::chrono::seconds(10));  // returns at once when the task has ended
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the task still waits for the stop";
    try {
      (void)ended.get();
      ADD_FAILURE() << "the task ended without its exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.thrown);
    }
  }
}

}  // namespace
}  // namespace ovix::recording
