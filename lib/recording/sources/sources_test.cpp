// The two kinds of source over fed readers: what a receive delivers, when a source ends, lags,
// undecodable payloads, the drain's bounds, and an abandoned receive.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <limits>

#include "client/typed/payload_codec.hpp"
#include "core/codec/json_write.hpp"
#include "core/schema/types.hpp"
#include "recording/sources/sources_impl.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/typed/typed_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace ovix::recording {
namespace {

using sdk::testing::message_bytes;

// Encodes with encoding 0, which is also the default of both fixtures' source(), so a default
// source can decode what it is sent. The result is dereferenced unchecked: `value` must be
// encodable.
template <class T>
std::vector<std::uint8_t> compact(const T& value) {
  return *client::encode_stream_payload<T>(value, 0);
}

// num_joints and the joints list are set together to 1; a test that wants another length has to
// change both, as the three-frame case below does.
core::JointStateFrame joint_frame(std::uint32_t seq, std::uint64_t timestamp_us) {
  core::JointStateFrame frame;
  frame.header.seq = seq;
  frame.header.timestamp_us = timestamp_us;
  frame.num_joints = 1;
  frame.joints.resize(1);
  return frame;
}

// The outcome as one text: "msg <json> @<stamp>", "end", or "error <display text>".
std::string seen(const RecvOutcome& outcome) {
  // The outcome has two layers, tested from the outside in: a missing outer value is an error, a
  // missing inner one is the regular end of the source.
  if (!outcome) return "error " + outcome.error().message();
  if (!*outcome) return "end";
  const RecordedMessage& m = **outcome;
  return "msg " + m.json +
         (m.source_timestamp_ns ? " @" + std::to_string(*m.source_timestamp_ns) : "");
}

// Runs a single receive until it has an outcome, so the tests queue a message or end the source
// before they call it.
std::string next(RecordingSource& source) { return seen(test::run_task(source.recv())); }

// Builds the expected text in the same form as seen(); a change to the format of one has to be
// made in the other.
std::string msg(const std::string& json, std::optional<std::uint64_t> stamp = std::nullopt) {
  return "msg " + json + (stamp ? " @" + std::to_string(*stamp) : "");
}

class SubscriptionSources : public sdk::testing::HubTest {
 public:  // the drain checks, written once for both kinds, use them
  // tx is handed over to be filled for the new channel, so send() feeds the source made last. A
  // test with several sources finishes with one before it makes the next.
  template <class T>
  SubscriptionSource<T> source(std::uint8_t encoding = 0, std::size_t capacity = 16) {
    return SubscriptionSource<T>(
        sdk::testing::fed_subscription<T>(hub, dev, "t", encoding, tx, flag, capacity));
  }
  void send(std::vector<std::uint8_t> bytes) {
    // A failed ASSERT leaves just this helper, not the test that called it; the test goes on and
    // its later expectations run too.
    ASSERT_TRUE(tx->send(message_bytes(std::move(bytes))));
  }

  test::LogCapture logs;
  std::optional<sdk::HubSender> tx;
  sdk::ClosedFlag flag;
};

TEST_F(SubscriptionSources, MessagesBecomeTheirJsonTextWithTheHeadersStamp) {
  auto joints = source<core::JointStateFrame>();
  send(compact(joint_frame(4, 1)));
  const auto frame = joint_frame(5, 0);
  send(compact(frame));
  // The header counts microseconds and the stamp nanoseconds, so 1 becomes 1000. The second
  // frame's timestamp of 0 means that it has no stamp, not a stamp of 0.
  EXPECT_EQ(next(joints), msg(core::codec::to_json_text(joint_frame(4, 1)), 1000));
  EXPECT_EQ(next(joints), msg(core::codec::to_json_text(frame)));

  core::DiagnosticsFrame diag;
  diag.header.timestamp_us = 1500;
  auto diagnostics = source<core::DiagnosticsFrame>();
  send(compact(diag));
  EXPECT_EQ(next(diagnostics), msg(core::codec::to_json_text(diag), 1500000));

  // A plain list has no header and hence no stamp. JSON has no NaN, so that element is written as
  // null while the 2.0 beside it is kept.
  auto doubles = source<std::vector<double>>();
  send(compact(std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 2.0}));
  EXPECT_EQ(next(doubles), msg("[null,2.0]"));
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// A subscription source decodes every message over the last one: each text is its own message's
// whatever the lists of the one before held, longer, shorter or empty.
TEST_F(SubscriptionSources, EachMessageIsItsOwnWhateverTheOneBeforeHeld) {
  // The lengths 3, 1, 0, 2, 0 make the reused value shrink, become empty, grow and become empty
  // again; an element left over from an earlier message would show in the text.
  const std::vector<std::vector<double>> lists = {{1.0, 2.0, 3.0}, {4.0}, {}, {5.0, 6.0}, {}};
  auto doubles = source<std::vector<double>>();
  for (const auto& list : lists) send(compact(list));
  for (const auto& list : lists) EXPECT_EQ(next(doubles), msg(core::codec::to_json_text(list)));

  // The same for a list inside a frame: 3, 1 and then 2 joints. Joint fields have to be
  // overwritten as well, and the 1.5 of the first frame must not turn up in a later one.
  std::vector<core::JointStateFrame> frames = {joint_frame(1, 10), joint_frame(2, 20),
                                               joint_frame(3, 30)};
  frames[0].num_joints = 3;
  frames[0].joints.resize(3);
  frames[0].joints[2].position = 1.5f;
  frames[2].num_joints = 2;
  frames[2].joints.resize(2);
  auto joints = source<core::JointStateFrame>();
  for (const auto& frame : frames) send(compact(frame));
  for (const auto& frame : frames) {
    EXPECT_EQ(next(joints),
              msg(core::codec::to_json_text(frame), frame.header.timestamp_us * 1000));
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// Every message type whose header is the frame header gets the stamp from its value that its
// text would give read back, byte for byte the same text, and the same warn event where the
// stamp overflows; the types checked are counted so that a header renamed in the text (which
// the value path would not see) fails here.
TEST(RecordedValue, TheStampFromTheValueIsTheOneItsTextCarries) {
  // The fourth and fifth values lie on either side of the overflow: 18446744073709551 times 1000
  // still fits in 64 bits, while one microsecond more does not.
  const std::uint64_t stamps[] = {0,
                                  1,
                                  123'456'789,
                                  18'446'744'073'709'551ull,
                                  18'446'744'073'709'552ull,
                                  std::numeric_limits<std::uint64_t>::max()};
  std::size_t types = 0;
  core::for_each_type(core::SchemaTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Selects the types by the exact type of their header member. Others are passed over silently,
    // which is why the matches are counted and checked at the end.
    if constexpr (requires(const T& v) {
                    { v.header } -> std::same_as<const core::FrameHeader&>;
                  }) {
      ++types;
      for (const std::uint64_t us : stamps) {
        T value{};
        value.header.timestamp_us = us;
        value.header.seq = 7;
        std::vector<std::string> value_events, text_events;
        RecvOutcome from_value = std::optional<RecordedMessage>{}, from_text = from_value;
        {
          // Each path gets a capture of its own, so the two lists of events can be compared with
          // each other.
          test::LogCapture log;
          from_value = recorded_value(value);
          value_events = log.messages();
        }
        {
          test::LogCapture log;
          from_text = recorded_message(core::schema_id_of<T>, core::codec::to_json_text(value));
          text_events = log.messages();
        }
        // Guards the dereferences below. Inside the lambda a failure returns from the lambda
        // alone: the remaining stamps of this type are skipped and the next type is still checked.
        ASSERT_TRUE(from_value && *from_value && from_text && *from_text) << core::schema_id_of<T>;
        EXPECT_EQ((*from_value)->json, (*from_text)->json);
        EXPECT_EQ((*from_value)->source_timestamp_ns, (*from_text)->source_timestamp_ns)
            << core::schema_id_of<T> << " at " << us;
        EXPECT_EQ(value_events, text_events) << core::schema_id_of<T> << " at " << us;
      }
    }
  });
  EXPECT_GE(types, 10u);
}

TEST_F(SubscriptionSources,
       AClosedOrDisconnectedSubscriptionEndsAtOnceAndAClosedChannelAfterItsMessages) {
  {
    // Built without source() because the subscription has to be released before the source takes
    // it over. The message already sent is not delivered either.
    auto subscription = sdk::testing::fed_subscription<std::uint8_t>(hub, dev, "t", 0, tx, flag);
    send({1});
    subscription.release();
    SubscriptionSource<std::uint8_t> released(std::move(subscription));
    EXPECT_EQ(next(released), "end");
  }
  {
    auto gone = source<std::uint8_t>();
    send({1});
    flag->store(true);  // the device is gone: unread messages are never delivered
    EXPECT_EQ(next(gone), "end");
    EXPECT_EQ(next(gone), "end");
  }
  auto three = source<std::uint8_t>();
  send({1});
  send({2});
  send({3});
  // Dropping the sender closes the channel but leaves what it holds: the three messages come out
  // first, then the end, which repeats on further receives.
  tx.reset();
  EXPECT_EQ(next(three), msg("1"));
  EXPECT_EQ(next(three), msg("2"));
  EXPECT_EQ(next(three), msg("3"));
  EXPECT_EQ(next(three), "end");
  EXPECT_EQ(next(three), "end");
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

TEST_F(SubscriptionSources, ALagIsCountedWarnedAboutAndTheOldestHeldMessageDelivered) {
  auto bytes = source<std::uint8_t>();
  // 23 messages into a channel of 16 push out the oldest seven, 0 to 6, so 7 is the oldest still
  // held.
  for (int i = 0; i < 16 + 7; ++i) send({static_cast<std::uint8_t>(i)});
  // The registry is global and may already hold a count for this device and topic, so the test
  // compares the difference. No entry yet counts as 0.
  const auto before = sdk::StreamStatsRegistry::global().find(dev, "t");
  const std::uint64_t lagged_before = before ? before->counters().lagged : 0;
  // The lag does not cost the caller a receive: the same call that notices it returns a message,
  // unlike the stream source below.
  EXPECT_EQ(next(bytes), msg("7"));
  EXPECT_TRUE(logs.has("Subscription for 't' lagged 7 messages")) << logs.all();
  const auto stats = sdk::StreamStatsRegistry::global().find(dev, "t");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->counters().lagged - lagged_before, 7u);
}

TEST_F(SubscriptionSources, APayloadThatDoesNotDecodeIsAnEncodeErrorAndAWarnEvent) {
  // Encoding 2 is refused by the element type, whatever the bytes are. Two payloads are sent to
  // show that the source goes on after a failed decode.
  auto doubles = source<std::vector<double>>(2);
  send({1, 2, 3});
  send({4});
  const std::string text =
      "Deserialization error: Failed to deserialize Vec<f64> from LE bytes: "
      "Vec<f64> does not support le_bytes deserialization";
  EXPECT_EQ(next(doubles), "error encode error: " + text);
  EXPECT_EQ(next(doubles), "error encode error: " + text);
  EXPECT_EQ(logs.count("Subscription recv error schema_id=21 error=" + text), 2u) << logs.all();
  // A byte vector does accept the same encoding, so the failure above belongs to the type and not
  // to the encoding.
  auto raw = source<std::vector<std::uint8_t>>(2);
  send({1, 2, 255});
  EXPECT_EQ(next(raw), msg("[1,2,255]"));
}

// Offers source() and send() with the same signatures as SubscriptionSources, which lets
// check_drains run on either fixture. There is no closed flag here; a stream ends when its sender
// is dropped.
class StreamSources : public ::testing::Test {
 public:
  template <class T>
  PublishedObservationSource<T> source(std::uint8_t encoding = 0, std::size_t capacity = 16) {
    auto [sender, receiver] = base::channel::make_broadcast<client::StreamBytes>(capacity);
    // Replaces the sender of a source made earlier, so send() reaches the newest one.
    tx.emplace(std::move(sender));
    return PublishedObservationSource<T>(
        client::ClientStream<T>(std::move(receiver), std::nullopt, 1, encoding));
  }
  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(tx->send(message_bytes(std::move(bytes))));
  }

  test::LogCapture logs;
  std::optional<client::StreamSender> tx;
};

TEST_F(StreamSources, ALagEndsTheReceiveWithAnErrorAndTheNextGetsTheOldestHeld) {
  // 4101 messages into 4096 places lose 0 to 4. The first receive is spent on reporting the five
  // lost, and the second delivers 5.
  auto bytes = source<std::uint16_t>(0, 4096);
  for (std::uint16_t i = 0; i < 4101; ++i) send(compact(i));
  EXPECT_EQ(next(bytes), "error encode error: Internal error: Subscription lagged by 5 messages");
  EXPECT_TRUE(logs.has("Stream receiver lagged by 5 messages")) << logs.all();
  EXPECT_EQ(next(bytes), msg("5"));
}

TEST_F(StreamSources, UndecodablePayloadsClosedStreamsAndTheByteVector) {
  auto frames = source<core::VofaFrame10>(2);
  send({1, 2});
  send({3});
  EXPECT_EQ(next(frames), "error encode error: Deserialization error: from client");
  EXPECT_EQ(next(frames), "error encode error: Deserialization error: from client");
  // Here the end follows from the dropped sender: the message already queued is delivered first,
  // and then each receive gives the end.
  auto raw = source<std::vector<std::uint8_t>>(2);
  send({9, 8});
  tx.reset();
  EXPECT_EQ(next(raw), msg("[9,8]"));
  EXPECT_EQ(next(raw), "end");
  EXPECT_EQ(next(raw), "end");
  auto joints = source<core::JointStateFrame>(0, 4);
  send(compact(joint_frame(1, 2)));
  EXPECT_EQ(next(joints), msg(core::codec::to_json_text(joint_frame(1, 2)), 2000));
}

// The drain of both kinds: what one drain takes and what it leaves for the next receive.
template <class Fixture>
void check_drains(Fixture& f) {
  // Empty: returns at once, and the next message is still received.
  {
    // The capacity of 8192 is above the number of messages sent in each block, so no lag can
    // disturb the counts.
    auto s = f.template source<std::uint16_t>(0, 8192);
    s.drain();
    f.send(compact(std::uint16_t{1}));
    EXPECT_EQ(next(s), msg("1"));
  }
  // More than 4096 waiting: exactly 4096 taken.
  {
    auto s = f.template source<std::uint16_t>(0, 8192);
    // Values 0 to 4095 are drained, which leaves 4096 as the first of the four remaining.
    for (std::uint16_t i = 0; i < 4100; ++i) f.send(compact(i));
    s.drain();
    EXPECT_EQ(next(s), msg("4096"));
  }
  // Payloads that do not decode are taken and count toward the 4096.
  {
    auto s = f.template source<std::uint16_t>(0, 8192);
    // An empty payload cannot be decoded as a 16-bit number. If these did not count, the drain
    // would go on and take the 77 too.
    for (int i = 0; i < 4096; ++i) f.send({});
    f.send(compact(std::uint16_t{77}));
    s.drain();
    EXPECT_EQ(next(s), msg("77"));
  }
}

TEST_F(SubscriptionSources, DrainTakesAtMost4096AndGoesOnPastALag) {
  check_drains(*this);
  auto s = source<std::uint16_t>(0, 16);
  // 20 messages into 16 places lose four. The drain logs that and still takes the 16 held, so the
  // 99 sent afterwards is the next message.
  for (std::uint16_t i = 0; i < 20; ++i) send(compact(i));
  s.drain();
  EXPECT_TRUE(logs.has("Subscription for 't' lagged 4 messages")) << logs.all();
  send(compact(std::uint16_t{99}));
  EXPECT_EQ(next(s), msg("99"));
  // With the flag set the drain gives up before it reads, so the 100 is still in the channel once
  // the flag is cleared.
  flag->store(true);
  send(compact(std::uint16_t{100}));
  s.drain();  // one attempt, without touching the channel
  flag->store(false);
  EXPECT_EQ(next(s), msg("100"));
}

TEST_F(StreamSources, DrainTakesAtMost4096AndStopsAtALag) {
  check_drains(*this);
  auto s = source<std::uint16_t>(0, 16);
  for (std::uint16_t i = 0; i < 20; ++i) send(compact(i));
  // The drain ends at the lag report and takes none of the 16 held messages, so the oldest of
  // them, 4, is received next.
  s.drain();
  EXPECT_TRUE(logs.has("Stream receiver lagged by 4 messages")) << logs.all();
  EXPECT_EQ(next(s), msg("4"));
}

// An abandoned receive loses nothing: the next receive gets the message it would have got.
TEST_F(SubscriptionSources, AReceiveAbandonedWhileWaitingLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto s = source<std::uint8_t>();
  const auto got = test::run_on_context([&](asio::io_context& io) -> asio::awaitable<std::string> {
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    // Nothing has been sent yet, so the timer wins and the pending receive is cancelled. Index 1
    // is the timer's branch.
    auto first = co_await (s.recv() || timer.async_wait(asio::use_awaitable));
    // Reported as text because the ASSERT macros use a plain return, which a coroutine may not
    // contain.
    if (first.index() != 1) co_return std::string("the receive completed");
    send({1});
    send({2});
    // Both messages must arrive, in order: had the cancelled receive kept a claim on the channel,
    // the 1 would be missing.
    std::string texts = seen(co_await s.recv());
    texts += " | " + seen(co_await s.recv());
    co_return texts;
  });
  EXPECT_EQ(got, msg("1") + " | " + msg("2"));
}

}  // namespace
}  // namespace ovix::recording
