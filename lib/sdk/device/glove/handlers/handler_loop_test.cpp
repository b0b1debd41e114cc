/*
 * These tests drive the glove handler loop with small handlers and check its outputs, lag counts,
 * log lines and endings. Most start a handler on a fake hub, send single bytes into its input and
 * read the doubled bytes from its output, while two call the `detail` functions directly on a
 * channel. A gate or a pause holds the handler while input piles up, which makes the number of
 * lost messages exact. A shared counter raised in `on_end` shows that a loop has finished.
 */
#include "sdk/device/glove/handlers/handler_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/testing/log_capture.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "support/allocation_count.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using client::testing::LogCapture;
using testing::FakeGloveHub;

constexpr std::string_view kTarget = "ovix_sdk::devices::ovix_glove::handlers::loop_test";

TEST(HandlerOutputs, OutputAfterOutputReusesTheStorageOfThoseTheSubscribersAreDoneWith) {
  auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(16);
  core::HandSkeleton skeleton;
  skeleton.header.frame_id = "right_hand_wrist_frame";
  // The structured bindings are captured through initialisers because not every compiler lets a
  // plain [&] capture them.
  auto publish_one = [&, &sender = sender, &receiver = receiver](std::uint32_t seq) {
    skeleton.header.seq = seq;
    // Sizes run from 1 to 21 joints and then drop back to 1 (seq 20 gives 21, seq 21 gives 1), so
    // a short output follows a long one in reused storage.
    skeleton.joints.resize(1 + seq % 21);
    ASSERT_TRUE(detail::publish(sender, *output_of(skeleton)));
    auto got = receiver.try_recv();
    ASSERT_TRUE(got);
    // The message holds this output alone, whatever the buffer held before.
    EXPECT_EQ(**got, core::compact_to_bytes(skeleton)) << seq;
  };
  // Two full rounds of sizes warm the buffers up. The last, seq 41, leaves 21 joints, the largest
  // size, and the counted loop below keeps that size.
  for (std::uint32_t seq = 0; seq < 42; ++seq) publish_one(seq);

  std::size_t allocated = 0;
  for (std::uint32_t seq = 42; seq < 242; ++seq) {
    skeleton.header.seq = seq;
    const std::size_t before = t_allocations;
    ASSERT_TRUE(detail::publish(sender, *output_of(skeleton)));
    ASSERT_TRUE(receiver.try_recv());  // taken and dropped: its buffer comes back
    allocated += t_allocations - before;
  }
  EXPECT_EQ(allocated, 0u);
}

// Lets a test hold a handler inside its compute step.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  // Must be declared after `release`, from which it is initialised, since members are initialised
  // in declaration order.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  void pass() {
    // Only the first caller sees true and stops here; setting `entered` a second time would throw.
    if (armed.exchange(false)) {
      entered.set_value();
      // Blocks the thread running the handler, so what the test sends meanwhile stays queued or
      // falls out.
      released.wait();
    }
  }
};

// Publishes each input's first byte, doubled; the first message waits at the gate.
template <Intake kWay>
struct EchoHandler {
  // The texts are given by position: target, lag, closed, drain lag. The defaults stay for the
  // rest, so lags are counted under the output topic, "echo".
  static constexpr HandlerTexts kTexts{kTarget, "echo handler lagged {} messages",
                                       "echo handler: source closed",
                                       "echo handler lagged {} messages while draining"};
  static constexpr Intake kIntake = kWay;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<std::atomic<int>> ended;
  OutputBytes on_message(const HubMessage& message) {
    if (gate) gate->pass();
    // Must come before the first byte is read below.
    if (message->empty()) return std::nullopt;  // nothing to publish
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>((*message)[0] * 2)};
  }
  void on_end() { ++*ended; }
};

template <Intake kWay>
VirtualHandlerSpawnFn echo(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> ended) {
  // The captured pointers are shared with the handler, so the test can open the gate and read the
  // counter while the task owns the handler.
  return input_handler("echo", 16, [gate, ended](const HandlerContext&) {
    return EchoHandler<kWay>{gate, ended};
  });
}

// None stands for a failed or timed-out receive as well as for an empty message.
std::optional<int> next_byte(HubMessageReceiver& rx, std::chrono::milliseconds timeout = 5s) {
  auto item = rx.recv_for(timeout);
  if (!item || (*item)->empty()) return std::nullopt;
  return (**item)[0];
}

bool send_byte(testing::RunningTopic& topic, std::uint8_t b) { return topic.send_bytes({b}); }

TEST(GloveHandlerLoop, LagCountedAndWarnedThenCloseLoggedAndUndone) {
  LogCapture logs;
  FakeGloveHub hub("EXAMPLE-LOOP-1", core::kDeviceClassExample);
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto topic = hub.start(echo<Intake::EachMessage>(gate, ended), {}, 2);
  ASSERT_TRUE(topic) << topic.error().message();
  ASSERT_TRUE(send_byte(*topic, 1));
  // Message 1 must have left the input before more are sent, or it could be among the lost ones.
  gate->entered.get_future().wait();
  // The input keeps two messages, so of these six only 6 and 7 survive and come out as 12 and 14.
  for (std::uint8_t b = 2; b <= 7; ++b) ASSERT_TRUE(send_byte(*topic, b));  // 2..5 fall out
  gate->release.set_value();
  EXPECT_EQ(next_byte(topic->output), 2);
  EXPECT_EQ(next_byte(topic->output), 12);
  EXPECT_EQ(next_byte(topic->output), 14);
  // The loop reports a lag before it handles the next message, so once 12 has arrived the warning
  // and the count are in place.
  EXPECT_TRUE(logs.has("echo handler lagged 4 messages")) << logs.all();
  EXPECT_EQ(hub.lagged("echo"), 4u);
  // A second lag within 10 s: counted, its warning held back.
  {
    auto resume = hub.pause();
    // A failed EXPECT carries on to `resume()`, where an ASSERT would leave the test with the hub
    // still paused.
    for (std::uint8_t b = 20; b <= 25; ++b) EXPECT_TRUE(send_byte(*topic, b));  // 20..23 fall out
    resume();
  }
  EXPECT_EQ(next_byte(topic->output), 48);
  EXPECT_EQ(next_byte(topic->output), 50);
  EXPECT_EQ(hub.lagged("echo"), 8u);
  // The limiter goes by the unformatted lag text, so the second lag adds four to the statistics
  // but no second line.
  EXPECT_EQ(logs.count("echo handler lagged 4 messages"), 1u) << logs.all();
  EXPECT_TRUE(topic->send_bytes({}));  // no output for this one; the task goes on
  EXPECT_TRUE(send_byte(*topic, 8));
  EXPECT_EQ(next_byte(topic->output), 16);

  topic->input.reset();  // the producer ends
  // The loop logs the close text before it calls `on_end`, so the log can be checked without
  // another wait.
  ASSERT_TRUE(test::wait_until([&] { return ended->load() == 1; }));
  EXPECT_TRUE(logs.has("echo handler: source closed")) << logs.all();
  for (const auto& line : logs.lines()) {
    if (line.message == "echo handler: source closed") {
      EXPECT_EQ(line.level, base::log::Level::Debug);
      EXPECT_EQ(line.target, kTarget);
    }
  }
}

TEST(GloveHandlerLoop, ASendWithoutReceiverEndsTheTaskSilently) {
  FakeGloveHub hub("EXAMPLE-LOOP-2", core::kDeviceClassExample);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto topic = hub.start(echo<Intake::EachMessage>(nullptr, ended));
  ASSERT_TRUE(topic);
  ASSERT_TRUE(send_byte(*topic, 1));
  EXPECT_EQ(next_byte(topic->output), 2);
  LogCapture logs;
  // The loop notices a missing receiver only when it publishes, so one more byte is needed to end
  // it.
  topic->drop_output();
  ASSERT_TRUE(send_byte(*topic, 2));
  // The loop calls `on_end` before its coroutine lets go of the input, so the counter needs no
  // wait of its own.
  ASSERT_TRUE(test::wait_until([&] { return !topic->input_held(); }));
  EXPECT_EQ(ended->load(), 1);
  // The handler has no `no_receivers` text, so nothing may appear under its target; lines of other
  // targets are not judged.
  for (const auto& line : logs.lines()) EXPECT_NE(line.target, kTarget) << line.message;
}

TEST(GloveHandlerLoop, DrainToLatestComputesOnlyTheNewestAndCountsTheRest) {
  LogCapture logs;
  FakeGloveHub hub("GLOVE-DRAIN-1");
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto topic = hub.start(echo<Intake::DrainToLatest>(gate, ended), {}, 4);
  ASSERT_TRUE(topic);
  ASSERT_TRUE(send_byte(*topic, 1));
  gate->entered.get_future().wait();
  // Ten more while the handler is busy: six fall out of the input (a lag seen by the next
  // receive), three are skipped in the drain, the newest is computed.
  for (std::uint8_t b = 2; b <= 11; ++b) ASSERT_TRUE(send_byte(*topic, b));
  gate->release.set_value();
  EXPECT_EQ(next_byte(topic->output), 2);
  // Message 8 is received first, then the drain passes over 8, 9 and 10 and leaves 11, which is
  // doubled to 22.
  EXPECT_EQ(next_byte(topic->output), 22);
  EXPECT_EQ(next_byte(topic->output, 200ms), std::nullopt);
  EXPECT_TRUE(logs.has("echo handler lagged 6 messages")) << logs.all();
  // Six lost plus three skipped. Both are recorded before 11 is computed, so the count is complete
  // once 22 has arrived.
  EXPECT_EQ(hub.lagged("echo"), 9u);
}

TEST(GloveHandlerLoop, ALagMetWhileDrainingIsCountedWithTheSkippedOnes) {
  LogCapture logs;
  auto [tx, rx] = base::channel::make_broadcast<HubMessage>(4);
  auto byte = [](std::uint8_t b) {
    return std::make_shared<const std::vector<std::uint8_t>>(1, b);
  };
  ASSERT_TRUE(tx.send(byte(1)));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  HubMessage latest = *first;
  for (std::uint8_t b = 2; b <= 11; ++b) ASSERT_TRUE(tx.send(byte(b)));  // 2..7 fall out
  // A null store will do here, since the drain uses only the serial and the topic of the context.
  HandlerContext ctx{"GLOVE-DRAIN-2", "echo", nullptr, {}};
  base::log::RateLimiter limiter;
  // Called directly so that the drain itself, not the loop's own receive, meets the lag and uses
  // the drain text.
  detail::drain_to_latest(ctx, EchoHandler<Intake::DrainToLatest>::kTexts, limiter, rx, latest);
  EXPECT_EQ((*latest)[0], 11);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"echo handler lagged 6 messages while draining"});
  auto stats = StreamStatsRegistry::global().find("GLOVE-DRAIN-2", "echo");
  ASSERT_TRUE(stats);
  // Taking 8, 9, 10 and 11 replaces `latest` four times, so the earlier message 1 counts as
  // skipped along with 8, 9 and 10.
  EXPECT_EQ(stats->counters().lagged, 10u);  // six lost, four skipped
  EXPECT_EQ(rx.try_recv().error().code, base::channel::ChannelErrc::Empty);
}

struct TickHandler {
  static constexpr HandlerTexts kTexts{kTarget, "", ""};
  std::shared_ptr<std::atomic<int>> ticks;
  std::shared_ptr<std::atomic<int>> ended;
  OutputBytes on_tick() {
    // Counts from 1, so odd ticks publish their number and even ones publish nothing.
    const int n = ++*ticks;
    if (n % 2 == 0) return std::nullopt;  // nothing this time
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)};
  }
  void on_end() { ++*ended; }
};

TEST(GloveHandlerLoop, PeriodicHandlerSendsAtOnceThenEachPeriodUntilNobodyListens) {
  FakeGloveHub hub("GLOVE-TICK-1");
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto spawn = periodic_handler("tick", 4, 1000ms, [&](const HandlerContext&) {
    return TickHandler{ticks, ended};
  });
  const auto started = std::chrono::steady_clock::now();
  auto topic = hub.start(spawn);
  ASSERT_TRUE(topic);
  EXPECT_EQ(next_byte(topic->output, 500ms), 1);  // at once
  EXPECT_EQ(next_byte(topic->output, 3s), 3);     // the second tick published nothing
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Ticks fall at about 0, 1000 and 2000 ms, so 3 arrives after roughly two seconds; the upper
  // bound leaves room for a slow machine.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3500ms);
  topic->drop_output();
  // An even tick has nothing to send and ends the loop by finding no receivers, an odd one by its
  // failed send. Either way it can take up to a period, which the 5 s allow for.
  ASSERT_TRUE(test::wait_until([&] { return ended->load() == 1; }, 5s));
}

// Returns a `Result`, which the spawn takes as it is; on an error it returns before any channel or
// task is made.
struct FailingMake {
  Result<EchoHandler<Intake::EachMessage>, SdkError> operator()(const HandlerContext& ctx) const {
    return fail(SdkError::internal(ctx.topic + " cannot start on " + ctx.serial));
  }
};

struct ThrowingHandler {
  static constexpr HandlerTexts kTexts{kTarget, "", ""};
  static constexpr Intake kIntake = Intake::EachMessage;
  // The exception leaves the loop's coroutine and reaches the completion handler of the spawn,
  // which logs its text.
  OutputBytes on_message(const HubMessage&) { throw std::runtime_error("compute broke"); }
};

TEST(GloveHandlerLoop, AFailedStartIsTheSpawnsErrorAndADeadTaskSaysWhy) {
  FakeGloveHub hub("GLOVE-FAIL-1");
  auto failed = hub.start(input_handler("nope", 4, FailingMake{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Internal error: nope cannot start on GLOVE-FAIL-1");

  LogCapture logs;
  auto topic = hub.start(
      input_handler("thrower", 4, [](const HandlerContext&) { return ThrowingHandler{}; }));
  ASSERT_TRUE(topic);
  ASSERT_TRUE(send_byte(*topic, 1));
  ASSERT_TRUE(test::wait_until([&] { return !topic->input_held(); }));
  // The line is written by the completion handler, which may run after the input is let go, so it
  // gets its own wait.
  EXPECT_TRUE(test::wait_until([&] {
    return logs.has("thrower handler task ended by an error: compute broke");
  })) << logs.all();
}

}  // namespace
}  // namespace ovix::sdk::glove
