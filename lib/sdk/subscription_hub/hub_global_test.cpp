// Device-independent subscriptions, their tasks, rate control and the typed entries.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/schema/types.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/forwarders.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk::testing {
namespace {

using base::channel::make_broadcast;
using Clock = std::chrono::steady_clock;

// Real stream that the `emf_poses` row below is built from. A rate asked for `emf_poses` is
// therefore sent to the device under this name, and the hub needs this stream subscribed before it
// accepts the rate.
constexpr std::string_view kRaw[] = {"emf_raw_data"};

// Each row is there for one outcome. The mismatch texts below report 0x8004 as FrameTransforms,
// 0x8001 as EmfPoseArray and 12 as String. `tf` can be merged; `tf_wrong` is global but of another
// type than its test asks for; `tf_locked` has the right type but allows only Get; `sum` lacks the
// global flag, so global lookups do not find it; `cfg` cannot be subscribed to at all. Changing a
// type or an access list here changes which check refuses the row.
const VirtualResourceSpec kTable[] = {
    {"tf", kA, {}, kSub, 0x8004 | kVirtualGlobal},
    {"tf_wrong", kA, {}, kSub, 0x8001 | kVirtualGlobal},
    {"tf_locked", kA, {}, {Access::Get}, 0x8004 | kVirtualGlobal},
    {"sum", kA, {}, kSub, 0x8001},
    {"cfg", {}, {}, {Access::Get, Access::Set}, 12},
};
const VirtualResourceSpec kGloveRates[] = {{"emf_poses", kRaw, {}, kSub, 0x8001}};

// Fixture with two device types: kTestClass carries the merge and type-check rows, type 1 the
// rate-control row. The resource tables are set before a test registers its devices.
class GlobalTest : public HubTest {
 protected:
  GlobalTest() {
    catalog->set_table(kTestClass, kTable);
    catalog->set_table(1, kGloveRates);
    for (const char* name : {"tf", "tf_wrong", "tf_locked", "sum"}) {
      // The handler returns the receiver it was given, so a virtual topic carries the bytes of its
      // source unchanged and tests can compare what they sent with what arrives. `cfg` gets no
      // handler, since its subscriptions are refused earlier.
      catalog->set_handler(
          kTestClass, name,
          [](HubMessageReceiver p, auto, auto,
             client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
    }
  }

  // Each device gets a client of its own, so a test can send from one member and tell the sources
  // apart. With `with_stream` false the hub still lists topic `a` while the client has no such
  // stream: the device counts as a provider, but opening its stream fails.
  std::shared_ptr<FakeHubClient> add_glove(const std::string& name, bool with_stream = true) {
    auto own = std::make_shared<FakeHubClient>();
    hub->register_device(name, kTestClass, SdkParamStore::in_memory(name, kTestClass));
    hub->set_device(name, own);
    if (with_stream) own->add_stream("a");
    hub->set_real_topics(name, {"a"});
    hub->set_real_resources(name, {"a"});
    return own;
  }
};

// Follows the references through three levels: the merged entry, one per-device virtual entry for
// each member, and the real stream `a` under each of those. The merged entry holds one reference
// on each member, however many subscribers it has itself.
TEST_F(GlobalTest, TwoDevicesMergeIntoOneStreamAndReleaseCascades) {
  const std::string left = dev + "-L";
  const std::string right = dev + "-R";
  auto lc = add_glove(left);
  auto rc = add_glove(right);
  auto first = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(first) << logs.all();
  EXPECT_TRUE(logs.has("Created global virtual subscription for 'tf' (merged 2 device(s))"));
  EXPECT_EQ(virtual_refs(left, "tf"), 1);
  EXPECT_EQ(virtual_refs(right, "tf"), 1);

  ASSERT_TRUE(lc->send("a", {1}));
  EXPECT_EQ(bytes_of(next(first->receiver)), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(rc->send("a", {2}));
  EXPECT_EQ(bytes_of(next(first->receiver)), std::vector<std::uint8_t>{2});

  auto second = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(second);
  EXPECT_TRUE(logs.has("Reusing global virtual subscription for 'tf' (ref_count=2)"));
  EXPECT_EQ(virtual_refs(left, "tf"), 1);  // members untouched

  // Two subscribers share the entry, so this release takes its count from 2 to 1 and the members
  // keep their reference.
  hub->release_subscription(kGlobalDevice.data(), "tf", first->closed);
  EXPECT_EQ(virtual_refs(left, "tf"), 1);
  // Released by a member's device name, the device-independent entry is found too.
  hub->release_subscription(left, "tf", second->closed);
  // The last release removes the merged entry, which gives back its reference on each member;
  // those entries were held by nothing else, so they go too and release their real streams. The
  // helper reads -1 for an entry that is gone, as opposed to a count.
  EXPECT_EQ(virtual_refs(std::string(kGlobalDevice), "tf"), -1);
  EXPECT_EQ(virtual_refs(left, "tf"), -1);
  EXPECT_EQ(virtual_refs(right, "tf"), -1);
  EXPECT_EQ(real_refs(left, "a"), -1);
  EXPECT_EQ(real_refs(right, "a"), -1);
}

// The entry holds each member's per-device stream besides merging it; what the merged stream's
// reader took is not kept in the member's channel, however many messages came.
TEST_F(GlobalTest, AMemberChannelKeepsNoMessageTheMergedStreamTook) {
  auto glove = add_glove(dev + "-glove");
  auto merged = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(merged) << logs.all();
  // Both counts stay under the channel capacity of 1024, so no message is lost to a lag and the
  // reader can be expected to take every one. A member channel that held on to what it passed
  // along would still have them all afterwards.
  for (const int count : {100, 1000}) {
    SCOPED_TRACE(count);
    const WatchedMessages sent = send_watched(*glove, "a", count);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(count));
    ASSERT_TRUE(takes_each(merged->receiver, sent));
    // Polled, because the forwarding tasks let go of the messages in their own time, possibly
    // after the reader has taken the last one.
    EXPECT_TRUE(test::wait_until([&] { return kept(sent) == 0; }, 5s))
        << kept(sent) << " messages kept";
  }
  hub->release_subscription(std::string(kGlobalDevice), "tf", merged->closed);
}

// A release may name a member device and still mean the merged entry, so the topic name alone does
// not decide. Here a real entry exists under exactly this device and topic, and it has to win over
// the global `tf`.
TEST_F(GlobalTest, AReleaseGoesToTheRealStreamWhenOneShadowsAVirtualTopic) {
  add_glove(dev + "-glove");
  auto global = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(global);
  // Another device streams a real topic named like the global one.
  const std::string other = dev + "-real";
  auto own = std::make_shared<FakeHubClient>();
  own->add_stream("tf");
  hub->register_device(other, 0, SdkParamStore::in_memory(other, 0));
  hub->set_real_topics(other, {"tf"});
  // The client is passed in directly, so this device needs no `set_device` call.
  auto real = hub->subscribe_real(other, "tf", *own);
  ASSERT_TRUE(real);
  hub->release_subscription(other, "tf", real->closed);
  EXPECT_EQ(real_refs(other, "tf"), -1);
  // The entry is gone as soon as the release returns, but the device stream closes later, when its
  // task has ended; hence the wait.
  EXPECT_TRUE(test::wait_until([&] { return own->live_streams("tf") == 0; }, 2s));
  EXPECT_EQ(virtual_refs(std::string(kGlobalDevice), "tf"), 1);
  hub->release_subscription(std::string(kGlobalDevice), "tf", global->closed);
}

TEST_F(GlobalTest, UnregisteringOneMemberLeavesTheGlobalEntryAndTheOtherDevice) {
  const std::string left = dev + "-L";
  const std::string right = dev + "-R";
  add_glove(left);
  auto rc = add_glove(right);
  auto merged = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(merged);
  hub->unregister_device(left);
  // The count is of subscribers, not of members, so it stays at 1 although one of the two sources
  // has left.
  EXPECT_EQ(virtual_refs(std::string(kGlobalDevice), "tf"), 1);
  EXPECT_EQ(virtual_refs(right, "tf"), 1);
  // The merge task of the removed device learns of it by its source closing, which happens
  // asynchronously. Waiting for the line makes sure the message sent next travels while the
  // right-hand device is the sole source.
  EXPECT_TRUE(test::wait_until(
      [&] {
        return logs.has("Global merge forwarder for 'tf' from device '" + left +
                        "': source closed");
      },
      2s))
      << logs.all();
  ASSERT_TRUE(rc->send("a", {7}));
  EXPECT_EQ(bytes_of(next(merged->receiver)), std::vector<std::uint8_t>{7});
  hub->release_subscription(std::string(kGlobalDevice), "tf", merged->closed);
  EXPECT_EQ(virtual_refs(right, "tf"), -1);
}

// One member that cannot be opened must not cost the subscriber the others: the failure is logged
// with its cause and the merge goes on.
TEST_F(GlobalTest, AFailingMemberIsSkippedWithAWarning) {
  const std::string good = dev + "-1";
  const std::string bad = dev + "-2";
  add_glove(good);
  add_glove(bad, /*with_stream=*/false);
  auto sub = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(sub) << logs.all();
  EXPECT_TRUE(
      logs.has("subscribe_virtual_global: failed to create per-device subscription for "
               "'tf' on device '" +
               bad + "', skipping: Path not found: a"))
      << logs.all();
  // The number is that of the devices found to provide the topic, so the skipped one is included.
  EXPECT_TRUE(logs.has("Created global virtual subscription for 'tf' (merged 2 device(s))"));
  hub->release_subscription(std::string(kGlobalDevice), "tf", sub->closed);
}

// Two refusals that callers could confuse: no registered device offers the topic, or one does but
// has no client yet. The log line tells them apart.
TEST_F(GlobalTest, NoProviderAndProvidersWithoutAConnectionAreRefused) {
  auto none = hub->subscribe_virtual_global("tf");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Path not found: tf");
  EXPECT_TRUE(logs.has("subscribe_virtual_global: no devices found with global resource 'tf'"));

  hub->register_device(dev, kTestClass, SdkParamStore::in_memory(dev, kTestClass));
  auto unset = hub->subscribe_virtual_global("tf");
  ASSERT_FALSE(unset);
  EXPECT_TRUE(logs.has("subscribe_virtual_global: device '" + dev +
                       "' has global resource 'tf' but Device handle not set (set_device not "
                       "called)"));
}

TEST_F(GlobalTest, TheMonitorEndsAboutOneSecondAfterTheLastReceiver) {
  add_glove(dev);
  const auto start = Clock::now();
  auto sub = hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(sub);
  // Copied out first, because the receiver is destroyed next while the release at the end still
  // has to name this subscription by its flag.
  const ClosedFlag closed = sub->closed;
  { auto gone = std::move(sub->receiver); }  // the only receiver goes; the reference stays
  const std::string line = "Global virtual subscription 'tf': no receivers, stopping monitor";
  ASSERT_TRUE(test::wait_until([&] { return logs.has(line); }, 3s)) << logs.all();
  const auto elapsed = Clock::now() - start;
  // The lower bound fails if the monitor reacts at once to the lost receiver instead of at its
  // periodic check. The time runs from before the subscription, so the upper bound leaves room for
  // setup and a slow machine.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LE(elapsed, 2500ms);
  // The entry stays until its last release.
  EXPECT_EQ(virtual_refs(std::string(kGlobalDevice), "tf"), 1);
  hub->release_subscription(std::string(kGlobalDevice), "tf", closed);
  EXPECT_EQ(virtual_refs(std::string(kGlobalDevice), "tf"), -1);
}

// Runs the ready handlers of `io` until `done` holds or two seconds passed.
template <class F>
bool poll_until(asio::io_context& io, F done) {
  const auto deadline = Clock::now() + 2s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // An `io_context` that runs out of work marks itself stopped, and `poll` then returns without
    // running anything until `restart` is called. As `done` is tested after the poll and before
    // the next restart, a condition may also look at `io.stopped()`.
    io.restart();
    io.poll();
  }
  return true;
}

TEST_F(HubTest, AMergeForwarderBehindABurstOf1500RecordsALagOf476) {
  asio::io_context io;
  auto [in_tx, in_rx] = make_broadcast<HubMessage>(kHubChannelCapacity);
  auto [out_tx, out_rx] = make_broadcast<HubMessage>(kHubChannelCapacity);
  // Held in an optional so that the test can destroy the one sender, which closes the input
  // channel.
  std::optional<HubSender> input(std::move(in_tx));
  asio::co_spawn(io, global_merge_forward_task("tf", dev, std::move(in_rx), out_tx),
                 asio::detached);
  // Nothing polls `io` during this loop, so the task has not read anything yet when the channel
  // overflows. It keeps the newest 1024 of 1500 messages, and the first read reports the other
  // 1500 - 1024 = 476 as lost.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(input->send(message_bytes({static_cast<std::uint8_t>(i % 256)})));
  }
  ASSERT_TRUE(poll_until(io, [&] { return out_rx.pending() == 1024; }));
  const std::string warning =
      "Global merge forwarder for 'tf' from device '" + dev + "': lagged 476 messages";
  // One overflow gives one warning carrying the whole number, not a line per lost message.
  EXPECT_EQ(logs.count(warning), 1u) << logs.all();
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "tf")->counters().lagged, 476u);
  // The 1024 newest were forwarded: the first is message 476.
  EXPECT_EQ(bytes_of(out_rx.try_recv()), std::vector<std::uint8_t>{476 % 256});

  input.reset();
  ASSERT_TRUE(poll_until(io, [&] {
    return logs.has("Global merge forwarder for 'tf' from device '" + dev + "': source closed");
  }));
  // The close is handed on as it comes; the task then ends on its context, leaving it no work.
  ASSERT_TRUE(poll_until(io, [&] { return io.stopped(); }));
}

TEST_F(HubTest, VirtualForwarderStopsWithoutReceiversAndCountsLags) {
  asio::io_context io;
  // A capacity of 4 against the six messages sent below loses the first two, 0 and 1, and leaves 2
  // to 5 to be forwarded.
  auto [in_tx, in_rx] = make_broadcast<HubMessage>(4);
  auto [out_tx, out_rx] = make_broadcast<HubMessage>(kHubChannelCapacity);
  std::optional<HubSender> input(std::move(in_tx));
  std::optional<HubMessageReceiver> output(std::move(out_rx));
  bool ended = false;
  asio::co_spawn(
      io, virtual_forward_task(dev, "topic", std::move(in_rx), out_tx, [&] { ended = true; }),
      asio::detached);
  for (std::uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(input->send(message_bytes({i})));
  ASSERT_TRUE(poll_until(io, [&] { return output->pending() == 4; }));
  EXPECT_TRUE(logs.has("Virtual subscription 'topic' lagged 2 messages")) << logs.all();
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "topic")->counters().lagged, 2u);
  // Destroys the only output receiver while the input stays open, so the task can end for no other
  // reason than having nobody to forward to.
  output.reset();
  ASSERT_TRUE(input->send(message_bytes({9})));  // dropped; the next check ends the task
  ASSERT_TRUE(poll_until(io, [&] { return ended; }));
  EXPECT_TRUE(logs.has("Virtual subscription 'topic': no receivers, stopping forwarder"));
}

// The return value tells the calling loop whether to go on: true after a message or a lag, false
// once the channel is closed.
TEST_F(HubTest, ForwardStreamMessageCountsLagsAndEndsOnOtherErrors) {
  auto [tx, rx] = make_broadcast<HubMessage>(4);
  StreamStats stats;
  // Sets up the gap check below. From 1 to 9, the numbers 2 to 8 are missing, which are the seven
  // messages the lag reports. The lag clears the remembered number, so the same loss is not
  // counted again as a gap.
  stats.record_sequence(1);
  EXPECT_TRUE(forward_stream_message(
      fail(base::channel::ChannelError{base::channel::ChannelErrc::Lagged, 7}), dev, "imu", tx,
      &stats));
  EXPECT_TRUE(logs.has("Subscription 'imu' on device '" + dev + "' lagged 7 messages; continuing"));
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "imu")->counters().lagged, 7u);
  stats.record_sequence(9);  // the lag made it forget: no gap counted
  EXPECT_EQ(stats.counters().gaps, 0u);
  EXPECT_TRUE(forward_stream_message(message_bytes({3}), dev, "imu", tx, &stats));
  EXPECT_EQ(bytes_of(rx.try_recv()), std::vector<std::uint8_t>{3});
  EXPECT_FALSE(
      forward_stream_message(fail(base::channel::ChannelError{base::channel::ChannelErrc::Closed}),
                             dev, "imu", tx, nullptr));
}

// --- rates -----------------------------------------------------------------------------------

TEST_F(GlobalTest, RateRequestsAreRefusedInTheirOrder) {
  struct Case {
    std::string device;
    std::string topic;
    SdkError::Kind kind;
    std::string text;
  };
  hub->register_device(dev + "-nohandle", 1, SdkParamStore::in_memory(dev, 1));
  const std::string glove = dev;
  hub->register_device(glove, 1, SdkParamStore::in_memory(glove, 1));
  hub->set_device(glove, client);
  client->add_stream("emf_raw_data");
  hub->set_real_topics(glove, {"emf_raw_data"});
  // `hand_side` is listed as a resource but not as a topic: it exists on the device, yet has no
  // stream whose rate could change.
  hub->set_real_resources(glove, {"emf_raw_data", "hand_side"});

  // The rows run while the client has no rate capabilities. `hand_side` is still refused as no
  // entry point, which shows that the topic is checked before the firmware.
  const Case before_caps[] = {
      {std::string(kGlobalDevice), "tf", SdkError::Kind::UnsupportedOperation,
       "global topic 'tf' does not support rate control"},
      {"nobody", "emf_poses", SdkError::Kind::Internal, "Device 'nobody' not registered"},
      {glove, "hand_side", SdkError::Kind::UnsupportedOperation,
       "'hand_side' is not a rate-control entry point"},
      {dev + "-nohandle", "emf_poses", SdkError::Kind::DeviceNotFound, ""},
      {glove, "emf_poses", SdkError::Kind::UnsupportedOperation,
       "device '" + glove + "' runs firmware without rate control"},
  };
  for (const Case& c : before_caps) {
    auto r = hub->set_stream_rate(c.device, c.topic, 100);
    ASSERT_FALSE(r) << c.topic;
    EXPECT_EQ(r.error().kind(), c.kind) << c.topic;
    EXPECT_EQ(r.error().text(), c.text) << c.topic;
  }
  // Capabilities now exist, but for another stream. The refusal names `emf_raw_data`, not the
  // requested `emf_poses`, because the lookup uses the root stream.
  client->set_rate_capabilities(std::vector<client::RateCapability>{{"imu", 500}});
  auto missing = hub->set_stream_rate(glove, "emf_poses", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "device '" + glove + "' cannot change the rate of 'emf_raw_data'");

  // With the right capability in place, the last obstacle is that nobody subscribes to the root
  // stream.
  client->set_rate_capabilities(std::vector<client::RateCapability>{{"emf_raw_data", 1000}});
  auto closed = hub->set_stream_rate(glove, "emf_poses", 100);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Stream closed");
  EXPECT_TRUE(
      logs.has("set_stream_rate: root stream 'emf_raw_data' of 'emf_poses' has no "
               "active subscription on '" +
               glove + "'"));
  // None of the refusals above may reach the device.
  EXPECT_TRUE(client->rate_requests().empty());
}

TEST_F(GlobalTest, AnAppliedRateIsRecordedWithItsDivisor) {
  hub->register_device(dev, 1, SdkParamStore::in_memory(dev, 1));
  hub->set_device(dev, client);
  client->add_stream("emf_raw_data");
  hub->set_real_topics(dev, {"emf_raw_data"});
  hub->set_real_resources(dev, {"emf_raw_data", "hand_side"});
  client->set_rate_capabilities(std::vector<client::RateCapability>{{"emf_raw_data", 1000}});
  // A rate is accepted only while its root stream has a subscription; without this one the calls
  // below would end in "Stream closed".
  auto root = hub->subscribe_real(dev, "emf_raw_data", *client);
  ASSERT_TRUE(root);

  struct Case {
    std::uint16_t hz;
    std::optional<std::uint16_t> recorded;
    std::uint16_t divisor;
  };
  // The divisor is the capability of 1000 Hz over the requested rate, rounded to the nearest whole
  // number: 3.33 gives 3, 2.5 goes up to 3, 1.67 gives 2. The requested rate itself is recorded,
  // not the one the divisor yields. A request of 0 is sent to the device like the others, but
  // leaves no recorded rate and a divisor of 1.
  for (const Case& c : {Case{300, 300, 3}, Case{400, 400, 3}, Case{600, 600, 2},
                        Case{1000, 1000, 1}, Case{0, std::nullopt, 1}}) {
    auto applied = hub->set_stream_rate(dev, "emf_poses", c.hz);
    ASSERT_TRUE(applied) << c.hz;
    EXPECT_EQ(*applied, c.hz);
    EXPECT_EQ(client->rate_requests().back(), std::make_pair(std::string("emf_raw_data"), c.hz));
    EXPECT_EQ(*hub->current_stream_rate(dev, "emf_raw_data"), c.recorded) << c.hz;
    EXPECT_EQ(StreamStatsRegistry::global().find(dev, "emf_raw_data")->divisor(), c.divisor)
        << c.hz;
  }

  auto virtual_rate = hub->current_stream_rate(dev, "emf_poses");
  ASSERT_FALSE(virtual_rate);
  EXPECT_EQ(virtual_rate.error().text(),
            "'emf_poses' is a virtual topic; current rate is stored on its real device stream");
  EXPECT_EQ(hub->current_stream_rate(dev, "hand_side").error().text(),
            "'hand_side' is not a subscribable real device stream");
  EXPECT_EQ(hub->current_stream_rate(dev, "nothing").error().message(), "Path not found: nothing");
  // An unregistered device is DeviceNotFound here, whereas `set_stream_rate` answers it with an
  // Internal error.
  EXPECT_EQ(hub->current_stream_rate("nobody", "x").error().kind(), SdkError::Kind::DeviceNotFound);
}

// Both joint topics lead to the same root stream, so they share one rate and the later request
// replaces the earlier: 250 Hz stays, with a divisor of 1000 / 250 = 4.
TEST_F(GlobalTest, AHandsJointStatesChangeTheRateOfItsRootStream) {
  hub->register_device(dev, 2, SdkParamStore::in_memory(dev, 2));
  hub->set_device(dev, client);
  client->add_stream("realtime_stream");
  hub->set_real_topics(dev, {"realtime_stream"});
  client->set_rate_capabilities(std::vector<client::RateCapability>{{"realtime_stream", 1000}});
  auto root = hub->subscribe_real(dev, "realtime_stream", *client);
  ASSERT_TRUE(root);
  ASSERT_TRUE(hub->set_stream_rate(dev, "joint_states", 500));
  ASSERT_TRUE(hub->set_stream_rate(dev, "joint_diagnostics", 250));
  EXPECT_EQ(client->rate_requests(), (std::vector<std::pair<std::string, std::uint16_t>>{
                                         {"realtime_stream", 500}, {"realtime_stream", 250}}));
  EXPECT_EQ(*hub->current_stream_rate(dev, "realtime_stream"), 250);
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "realtime_stream")->divisor(), 4);
}

// Derived topics map to the stream they are computed from, and real streams to themselves. The
// device type decides as well: `emf_poses` is known for type 1 but not for type 2.
TEST(RateControl, EntryPointsMapToTheirRootStreams) {
  EXPECT_EQ(rate_control_root(1, "emf_poses"), "emf_raw_data");
  EXPECT_EQ(rate_control_root(1, "imu_raw/pinky"), "imu_raw/pinky");
  EXPECT_EQ(rate_control_root(1, "tactile_zones"), "tactile_zones");
  EXPECT_EQ(rate_control_root(2, "joint_states"), "realtime_stream");
  EXPECT_EQ(rate_control_root(2, "joint_diagnostics"), "realtime_stream");
  EXPECT_EQ(rate_control_root(2, "fingertip/ring/data"), "fingertip/ring/data");
  EXPECT_EQ(rate_control_root(2, "emf_poses"), std::nullopt);
  EXPECT_EQ(rate_control_root(0xFE, "imu"), std::nullopt);
}

// --- typed entries ------------------------------------------------------------------------------

TEST_F(GlobalTest, TypedEntriesNameBothTypesInTheirMismatchTexts) {
  auto glove = add_glove(dev);
  struct Case {
    Result<HubReceiver, SdkError> result;
    std::string message;
  };
  const std::string tactile = "ovix_core::schemas::generated::tactile_frame::TactileFrame";
  // The calls run here, in row order, while the array is being built; the loop only compares.
  // `cfg` read as double reports the type although it is not subscribable either, so the type is
  // checked first. `a` is real and thus not found as virtual, and `TF` shows that names are
  // case-sensitive.
  Case cases[] = {
      {subscribe_virtual<core::TactileFrame>(*hub, dev, "sum", *glove),
       "Internal error: Type mismatch for 'sum': expected EmfPoseArray, got " + tactile},
      {subscribe_virtual<double>(*hub, dev, "cfg", *glove),
       "Internal error: Type mismatch for 'cfg': expected String, got f64"},
      {subscribe_virtual<std::string>(*hub, dev, "cfg", *glove),
       "Internal error: Virtual resource 'cfg' is not subscribable"},
      {subscribe_virtual<core::TactileFrame>(*hub, dev, "a", *glove), "Path not found: a"},
      {subscribe_virtual<core::TactileFrame>(*hub, "nobody", "sum", *glove),
       "Internal error: Device 'nobody' not registered"},
      {subscribe_virtual_global_typed<double>(*hub, "tf"),
       "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got f64"},
      {subscribe_virtual_global_typed<core::EmfPoseArray>(*hub, "sum"), "Path not found: sum"},
      {subscribe_virtual_global_typed<core::FrameTransforms>(*hub, "TF"), "Path not found: TF"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_TRUE(
      logs.has("subscribe_virtual_global_typed: no connected device provides resource 'sum'"));

  // Logged as created, not reused: the mismatched request for `sum` above left no entry behind.
  auto ok = subscribe_virtual<core::EmfPoseArray>(*hub, dev, "sum", *glove);
  ASSERT_TRUE(ok) << logs.all();
  EXPECT_TRUE(logs.has("Created virtual subscription for 'sum' on device '" + dev + "'"));
  auto again = subscribe_virtual<core::EmfPoseArray>(*hub, dev, "sum", *glove);
  ASSERT_TRUE(again);
  EXPECT_TRUE(
      logs.has("Reusing virtual subscription for 'sum' on device '" + dev + "' (ref_count=2)"));
  auto global = subscribe_virtual_global_typed<core::FrameTransforms>(*hub, "tf");
  ASSERT_TRUE(global);
  hub->release_subscription(std::string(kGlobalDevice), "tf", global->closed);
}

// Subscribes to one device's own share of a global topic, without the merge. The checks run in
// order: the row must be global, then of the requested type, then open to subscription.
TEST_F(GlobalTest, DeviceContributionSubscriptionChecksItsRecord) {
  auto glove = add_glove(dev);
  auto not_global = subscribe_contribution<core::FrameTransforms>(hub, dev, "sum", *glove);
  ASSERT_FALSE(not_global);
  EXPECT_EQ(not_global.error().message(), "Path not found: sum");
  auto wrong = subscribe_contribution<core::FrameTransforms>(hub, dev, "tf_wrong", *glove);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Internal error: Type mismatch for device contribution 'tf_wrong': expected "
            "ovix_core::schemas::generated::emf_pose_array::EmfPoseArray, got "
            "ovix_core::schemas::generated::frame_transforms::FrameTransforms");
  // The type matches this time, so the refusal comes from the access list alone.
  auto locked = subscribe_contribution<core::FrameTransforms>(hub, dev, "tf_locked", *glove);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(),
            "Internal error: Global virtual resource 'tf_locked' is not subscribable");

  {
    // The inner block ends the subscription's lifetime; no explicit release follows, unlike with
    // the other entries.
    auto sub = subscribe_contribution<core::FrameTransforms>(hub, dev, "tf", *glove);
    ASSERT_TRUE(sub) << logs.all();
    EXPECT_EQ(sub->encoding(), 0);
    EXPECT_EQ(virtual_refs(dev, "tf"), 1);
  }
  EXPECT_EQ(virtual_refs(dev, "tf"), -1);  // dropping it gave the reference back
}

}  // namespace
}  // namespace ovix::sdk::testing
