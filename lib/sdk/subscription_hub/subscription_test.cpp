// The typed subscription: flags before the channel, decoding by encoding, lags, release.

#include "sdk/subscription_hub/subscription.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/fed_subscription_test_support.hpp"

namespace ovix::sdk::testing {
namespace {

// Copies the characters alone, without a terminating zero that the JSON reader would meet as
// trailing data.
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

using SubscriptionTest = FedSubscriptionTest;

TEST_F(SubscriptionTest, PayloadsDecodeByTheirEncodingAndFailuresNameTheType) {
  {
    auto json = make<std::string>("t", 1);
    // Whitespace after the JSON value is accepted, while the x in the next payload is an error.
    send(text_bytes("\"hi\" \n"));
    EXPECT_EQ(*json.try_recv(), "hi");
    send(text_bytes("\"hi\" x"));
    auto trailing = json.try_recv();
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind(), SdkError::Kind::DeserializeError);
    EXPECT_TRUE(trailing.error().text().starts_with("Failed to deserialize String from JSON: "))
        << trailing.error().text();
  }
  {
    auto compact = make<std::string>("t", 0);
    send(text_bytes("\"hi\""));  // JSON bytes read as the compact form
    auto r = compact.try_recv();
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("Deserialization error: Failed to deserialize String: "))
        << r.error().message();
    send(core::compact_to_bytes(std::string("ok")));  // a failure does not end it
    EXPECT_EQ(*compact.try_recv(), "ok");
    auto extra = core::compact_to_bytes(std::uint32_t{7});
    extra.push_back(0xEE);  // bytes after the value are ignored
    auto u32 = make<std::uint32_t>("t", 0);
    send(extra);
    EXPECT_EQ(*u32.try_recv(), 7u);
  }
  {
    auto raw = make<std::vector<std::uint8_t>>("t", 2);
    send({1, 2, 3});
    EXPECT_EQ(*raw.try_recv(), (std::vector<std::uint8_t>{1, 2, 3}));
    auto floats = make<std::vector<float>>("t", 7);  // any code but 0 and 1 is raw
    // These four bytes are 1.0f in little-endian order, so the refusal comes from the type having
    // no raw form and not from a malformed payload.
    send({0, 0, 128, 63});
    EXPECT_EQ(floats.try_recv().error().text(),
              "Failed to deserialize Vec<f32> from LE bytes: Vec<f32> does not support le_bytes "
              "deserialization");
    auto frame = make<core::TactileFrame>("t", 2);
    // Even an empty payload gets the unsupported-type text, with the full type path in both
    // places.
    send({});
    const std::string type = "ovix_core::schemas::generated::tactile_frame::TactileFrame";
    EXPECT_EQ(frame.try_recv().error().text(), "Failed to deserialize " + type +
                                                   " from LE bytes: " + type +
                                                   " does not support le_bytes deserialization");
  }
}

TEST_F(SubscriptionTest, FlagsAreTestedBeforeTheChannel) {
  auto sub = make<std::uint32_t>("t", 0);
  EXPECT_EQ(sub.try_recv().error().kind(), SdkError::Kind::NoData);
  send(core::compact_to_bytes(std::uint32_t{1}));
  flag->store(true);  // the hub ended the subscription: unread messages are not handed out
  EXPECT_EQ(sub.try_recv().error().message(), "Device disconnected");
  // Clearing the flag shows that release() ends the subscription by itself, with a text of its
  // own.
  flag->store(false);
  sub.release();
  EXPECT_EQ(sub.try_recv().error().message(), "Stream closed");
  EXPECT_EQ(sub.set_rate(10).error().message(), "Stream closed");
  // The refused set_rate never reached the client.
  EXPECT_TRUE(client->rate_requests().empty());

  auto closing = make<std::uint32_t>("t", 0);
  send(core::compact_to_bytes(std::uint32_t{2}));
  tx.reset();  // every sender gone: what is unread comes first, then the end
  EXPECT_EQ(*closing.try_recv(), 2u);
  EXPECT_EQ(closing.try_recv().error().kind(), SdkError::Kind::Disconnected);
}

TEST_F(SubscriptionTest, LagsAreCountedAndWarnedAndReceivingGoesOn) {
  auto sub = make<std::uint32_t>("lagging", 0, 4);
  // The channel holds 4, so of the values 0 to 8 only 5 to 8 remain and the receiver has missed
  // five, 0 to 4.
  for (std::uint32_t i = 0; i < 9; ++i) send(core::compact_to_bytes(i));
  EXPECT_EQ(*sub.try_recv(), 5u);  // lost five, then the oldest kept one
  EXPECT_TRUE(logs.has("Subscription for 'lagging' lagged 5 messages"));
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "lagging")->counters().lagged, 5u);

  // The waiting receive counts the same way and then delivers.
  for (std::uint32_t i = 0; i < 6; ++i) send(core::compact_to_bytes(100 + i));
  asio::io_context io;
  auto value = asio::co_spawn(io, sub.recv(), asio::use_future);
  io.run();
  auto got = value.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 102u);
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "lagging")->counters().lagged, 10u);
}

TEST_F(SubscriptionTest, ARecvAlreadyWaitingIsNotEndedByTheFlag) {
  auto sub = make<std::uint32_t>("t", 0);
  asio::io_context io;
  auto value = asio::co_spawn(io, sub.recv(), asio::use_future);
  // poll() runs what is ready and returns without blocking, which takes recv past its flag test
  // and into the wait. Setting the flag before this point would end the call instead of delivering
  // 4.
  io.poll();  // waiting now
  flag->store(true);
  send(core::compact_to_bytes(std::uint32_t{4}));
  io.run();
  EXPECT_EQ(*value.get(), 4u);
}

// Receivers of the entry's channel seen at the moment its release is logged.
class ReceiverCountAtRelease final : public client::testing::LogCapture {
 public:
  // Installing from the body, after sender_ and line_ are set, keeps log from being called on
  // members that do not exist yet.
  ReceiverCountAtRelease(const HubSender& sender, std::string line)
      : LogCapture(Deferred{}), sender_(sender), line_(std::move(line)) {
    install();
  }
  // Removed here, while the members that log reads are still alive.
  ~ReceiverCountAtRelease() override { remove(); }
  void log(const base::log::Record& r) noexcept override {
    // Only the exact line counts. The number is read inside the log call, while the release is
    // still in progress, since after sub.reset() the receiver would be gone either way.
    if (r.message == line_) seen = sender_.receiver_count();
  }
  // Stays empty when the line was never logged, so a changed log text fails the test rather than
  // passing unnoticed.
  std::optional<std::size_t> seen;

 private:
  // A sender of its own, which remains usable after the hub has dropped the entry.
  HubSender sender_;
  std::string line_;
};

TEST_F(HubTest, ASubscriptionGivesItsReferenceBackBeforeDroppingItsReceiver) {
  static constexpr std::string_view kA[] = {"a"};
  static const VirtualResourceSpec table[] = {{"topic", kA, {}, {Access::Sub}, 0x8003}};
  catalog->set_table(kTestClass, table);
  // The handler returns its input receiver as its output, so no forwarding task of its own adds to
  // the picture.
  catalog->set_handler(kTestClass, "topic",
                       [](HubMessageReceiver p, auto, auto,
                          client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
  // Real topic "a" has to be registered, as "topic" is available only when its input is.
  add_device(dev, kTestClass, {"a"}, {});
  auto receiver = subscribe_virtual<core::FingertipPoses>(*hub, dev, "topic", *client);
  ASSERT_TRUE(receiver) << logs.all();
  std::optional<HubSender> sender;
  {
    // The lock covers the lookup and the copy of the sender, and ends with this scope: the release
    // below works on the same registry from this thread.
    std::shared_lock lock(HubAccess::impl(*hub).virtual_mutex);
    sender.emplace(HubAccess::impl(*hub).virtuals.find(HubKeyView(dev, "topic"))->second->sender);
  }
  std::optional<Subscription<core::FingertipPoses>> sub;
  // Device and topic must equal those of the subscribe call, because the release finds the entry
  // by them.
  sub.emplace(hub, dev, "topic", std::move(*receiver), 0);
  ReceiverCountAtRelease probe(*sender, "Releasing virtual subscription for 'topic' on device '" +
                                            dev + "' (ref_count: 1 -> 0)");
  sub.reset();
  ASSERT_TRUE(probe.seen);
  // A count of 0 would mean that the receiver was dropped before the reference was given back.
  EXPECT_EQ(*probe.seen, 1u);  // the subscription's own receiver was still there
}

TEST(UniformByteValue, AllJointsAgreeOrNone) {
  struct Case {
    std::vector<std::uint8_t> values;
    std::uint8_t expected;
  };
  // 255 stands for no common value, as with 2, 3, 2 and with an empty list. A list made up of 255
  // gives the same result, so the result alone does not tell these apart; 0 is an ordinary value.
  const Case cases[] = {{{2, 2, 2}, 2}, {{2, 3, 2}, 255}, {{255, 255}, 255}, {{}, 255}, {{0}, 0}};
  for (const Case& c : cases) EXPECT_EQ(uniform_byte_value(c.values), c.expected);
}

}  // namespace
}  // namespace ovix::sdk::testing
