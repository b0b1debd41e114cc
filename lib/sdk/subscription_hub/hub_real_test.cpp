// Registration, shared real-stream subscriptions and their release.

#include <thread>

#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"

namespace ovix::sdk::testing {
namespace {

using base::channel::ChannelErrc;

// Drives a hub through subscribing, sharing and releasing real device streams, using a test client
// that stands in for the device. Each step is judged from three sides: the handles returned, the
// log text, and the reference count kept in the hub's registry, where real_refs gives -1 once the
// pair has no entry. Handles are compared through their closed flag, because the flag's address is
// what tells one instance of a subscription from the next. The StreamStats tests at the end need
// no hub; they check sequence counting, the divisor and the counter decoding.
TEST_F(HubTest, RegistrationSettersOfAnUnregisteredDeviceWarnAndDropTheirArgument) {
  hub->set_device(dev, client);
  hub->set_real_topics(dev, {"a"});
  hub->set_real_resources(dev, {"a"});
  EXPECT_TRUE(logs.has("set_device: device '" + dev + "' not registered")) << logs.all();
  EXPECT_TRUE(logs.has("set_real_topics: device '" + dev + "' not registered"));
  EXPECT_TRUE(logs.has("set_real_resources: device '" + dev + "' not registered"));
  EXPECT_EQ(client.use_count(), 1);  // the hub kept nothing

  // The lookups report an unknown device in different ways: device_class returns an error,
  // sdk_param_store a null pointer and is_virtual_resource plain false.
  auto cls = hub->device_class(dev);
  ASSERT_FALSE(cls);
  EXPECT_EQ(cls.error().message(), "Internal error: Device '" + dev + "' not registered");
  EXPECT_TRUE(logs.has("device routing lookup: device '" + dev + "' not registered"));
  EXPECT_EQ(hub->sdk_param_store(dev), nullptr);
  EXPECT_FALSE(hub->is_virtual_resource(dev, "x"));
  EXPECT_TRUE(logs.has("is_virtual_resource: device '" + dev + "' not registered"));

  // Registered later, the device starts without the connection given before.
  hub->register_device(dev, 1, SdkParamStore::in_memory(dev, 1));
  EXPECT_EQ(client.use_count(), 1);
  EXPECT_EQ(*hub->device_class(dev), 1);
}

// A second registration starts the device over instead of merging: both sets come out empty and
// the connection is null. Code that registers again therefore has to call set_device,
// set_real_topics and set_real_resources again too.
TEST_F(HubTest, RegisteringAgainReplacesClassStoreAndSets) {
  auto first = add_device(dev, 1, {"a"}, {"b"});
  auto second = SdkParamStore::in_memory(dev, 2);
  hub->register_device(dev, 2, second);
  EXPECT_EQ(*hub->device_class(dev), 2);
  EXPECT_EQ(hub->sdk_param_store(dev), second);
  // The entry is read straight from the registry, so the shared lock has to last as long as the
  // reference into the map is used.
  std::shared_lock lock(HubAccess::impl(*hub).devices_mutex);
  const auto& entry = HubAccess::impl(*hub).devices.find(dev)->second;
  EXPECT_TRUE(entry.real_topics.empty());
  EXPECT_TRUE(entry.real_resources.empty());
  EXPECT_EQ(entry.device, nullptr);
}

// The count runs 1 on creation, 2 on reuse, then 1 and 0 on the releases. Reaching 0 erases the
// entry, so real_refs then gives -1 and not 0.
TEST_F(HubTest, TwoConsumersShareOneDeviceStreamUntilTheLastRelease) {
  add_device(dev, 0, {"imu"}, {});
  auto first = hub->subscribe_real(dev, "imu", *client);
  auto second = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(client->subscribes("imu"), 1);
  // This compares pointers, not the flags' values: equal pointers show that both handles belong to
  // the same registry entry.
  EXPECT_EQ(first->closed, second->closed);
  EXPECT_EQ(first->stream_id, second->stream_id);
  EXPECT_EQ(real_refs(dev, "imu"), 2);
  EXPECT_TRUE(logs.has("Reusing subscription for 'imu' on device '" + dev +
                       "' (stream_id=" + std::to_string(first->stream_id) + ", ref_count=2)"))
      << logs.all();

  ASSERT_TRUE(client->send("imu", {7, 1, 2}));
  EXPECT_EQ(bytes_of(next(first->receiver)), (std::vector<std::uint8_t>{7, 1, 2}));
  EXPECT_EQ(bytes_of(next(second->receiver)), (std::vector<std::uint8_t>{7, 1, 2}));

  hub->release_subscription(dev, "imu", first->closed);
  EXPECT_TRUE(
      logs.has("Releasing subscription for 'imu' on device '" + dev + "' (ref_count: 2 -> 1)"));
  EXPECT_EQ(client->live_streams("imu"), 1);
  // The flag is shared by both consumers, so it must stay false while one of them still holds a
  // reference.
  EXPECT_FALSE(first->closed->load());

  hub->release_subscription(dev, "imu", second->closed);
  EXPECT_TRUE(
      logs.has("Releasing subscription for 'imu' on device '" + dev + "' (ref_count: 1 -> 0)"));
  EXPECT_TRUE(logs.has("Cleaning up subscription for topic 'imu' on device '" + dev + "'"));
  EXPECT_TRUE(first->closed->load());
  EXPECT_EQ(real_refs(dev, "imu"), -1);
  // The forwarder is aborted: the device stream is released and both receivers end.
  EXPECT_TRUE(test::wait_until([&] { return client->live_streams("imu") == 0; }, 2s));
  EXPECT_TRUE(ends(first->receiver));
  EXPECT_TRUE(ends(second->receiver));

  // A third release of the same handle finds nothing and changes nothing.
  const auto before = logs.messages().size();
  hub->release_subscription(dev, "imu", second->closed);
  EXPECT_EQ(logs.messages().size(), before) << logs.all();
}

// A real stream's messages are passed on by the thread that sends them, as it sends them: a
// hub whose only thread is busy holds none of them back.
TEST_F(HubTest, ARealStreamsMessagesReachTheSubscriberWhileTheHubsThreadIsBusy) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(client->send("imu", {1}));  // once it is through, the forwarder has started
  ASSERT_EQ(bytes_of(next(sub->receiver)), std::vector<std::uint8_t>{1});

  // The guard blocks until the end of the scope, so the 48 sends of the loop, 2 to 49, happen
  // while the hub's thread cannot run.
  const HubThreadHeld held;
  for (std::uint8_t i = 2; i < 50; ++i) {
    ASSERT_TRUE(client->send("imu", {i}));
    auto got = sub->receiver.try_recv();  // no wait: the message is there or not
    EXPECT_EQ(bytes_of(got), std::vector<std::uint8_t>{i});
  }
}

TEST_F(HubTest, ReleaseOfAnEntryAtZeroWarnsAndKeepsZero) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  {
    // The count is forced to 0 by hand, since an ordinary release erases the entry under the same
    // lock in which the count reaches 0.
    std::unique_lock lock(HubAccess::impl(*hub).real_mutex);
    HubAccess::impl(*hub).real.find(HubKeyView(dev, "imu"))->second->ref_count = 0;
  }
  hub->release_subscription(dev, "imu", sub->closed);
  EXPECT_TRUE(logs.has("Attempted to release subscription for 'imu' on device '" + dev +
                       "' with ref_count already 0"))
      << logs.all();
  // The release subtracts first and adds back when it finds 0, so the count must read 0 here and
  // not the wrapped 2^64 - 1.
  EXPECT_EQ(real_refs(dev, "imu"), 0);
  EXPECT_FALSE(sub->closed->load());
}

// The old and the newer instance share device and path and differ only in their closed flag. The
// newer one stands at 2 after its two subscribers; the late release with the old flag leaves it at
// 2, and a release with its own flag takes it to 1.
TEST_F(HubTest, ReleaseByIdentityLeavesANewerInstanceAlone) {
  add_device(dev, 0, {"imu"}, {});
  auto old = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(old);
  hub->release_subscription(dev, "imu", old->closed);
  auto newer = hub->subscribe_real(dev, "imu", *client);
  auto other = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(newer && other);
  EXPECT_NE(newer->closed, old->closed);
  hub->release_subscription(dev, "imu", old->closed);  // late release of the old instance
  EXPECT_EQ(real_refs(dev, "imu"), 2);
  hub->release_subscription(dev, "imu", newer->closed);
  EXPECT_EQ(real_refs(dev, "imu"), 1);
}

// The client refuses the path before an entry is built, so there is nothing to undo and no
// reference to release.
TEST_F(HubTest, SubscribeOfAPathTheDeviceLacksFailsAndRegistersNothing) {
  add_device(dev, 0, {}, {});
  auto sub = hub->subscribe_real(dev, "nope", *client);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "Path not found: nope");
  EXPECT_EQ(real_refs(dev, "nope"), -1);
}

TEST_F(HubTest, RacingFirstSubscribersEndWithOneEntryAndOneLiveStream) {
  add_device(dev, 0, {"imu"}, {});
  client->gate_subscribes(2);  // both callers open a stream before either registers
  std::optional<Result<HubReceiver, SdkError>> a;
  std::optional<Result<HubReceiver, SdkError>> b;
  std::thread t1([&] { a = hub->subscribe_real(dev, "imu", *client); });
  std::thread t2([&] { b = hub->subscribe_real(dev, "imu", *client); });
  // Both results are written by the threads, so they may be read only after the joins.
  t1.join();
  t2.join();
  ASSERT_TRUE(*a && *b);
  // Two streams were opened on the device, yet both callers end up with the flag of the one entry
  // that reached the registry first.
  EXPECT_EQ(client->subscribes("imu"), 2);
  EXPECT_EQ((*a)->closed, (*b)->closed);
  EXPECT_EQ(real_refs(dev, "imu"), 2);
  EXPECT_EQ(logs.count("Created subscription for 'imu' on device '" + dev +
                       "' (stream_id=" + std::to_string((*a)->stream_id) + ")"),
            1u)
      << logs.all();
  EXPECT_TRUE(logs.has("Reusing subscription for 'imu' on device '" + dev +
                       "' (race resolved, stream_id=" + std::to_string((*a)->stream_id) + ")"));
  // The loser's forwarder is aborted, so its device stream is released.
  EXPECT_TRUE(test::wait_until([&] { return client->live_streams("imu") == 1; }, 2s));
  // Both handles carry the same flag, so the two calls take the count from 2 to 1 to 0, and the
  // second one ends the stream.
  hub->release_subscription(dev, "imu", (*a)->closed);
  hub->release_subscription(dev, "imu", (*b)->closed);
  EXPECT_TRUE(test::wait_until([&] { return client->live_streams("imu") == 0; }, 2s));
}

TEST_F(HubTest, AStreamThatEndsClosesItsEntryAndTheNextSubscriberOpensAFreshOne) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  client->end_stream("imu");
  EXPECT_TRUE(ends(sub->receiver));
  EXPECT_TRUE(sub->closed->load());
  // The entry is removed by the task's end callback, which may still be on its way when the
  // receiver has already seen the end, so the test polls.
  EXPECT_TRUE(test::wait_until([&] { return real_refs(dev, "imu") == -1; }, 2s));
  EXPECT_TRUE(logs.has("Subscription ended for topic 'imu' on device '" + dev + "': Disconnected"))
      << logs.all();

  auto again = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(again);
  EXPECT_EQ(client->subscribes("imu"), 2);
  ASSERT_TRUE(client->send("imu", {5}));
  EXPECT_EQ(bytes_of(next(again->receiver)), std::vector<std::uint8_t>{5});
  hub->release_subscription(dev, "imu", sub->closed);  // the ended instance: nothing happens
  EXPECT_EQ(real_refs(dev, "imu"), 1);
}

TEST_F(HubTest, SequenceNumbersAreCountedOnlyForTopicsWithoutASlash) {
  add_device(dev, 0, {"imu", "imu_raw/palm"}, {});
  auto plain = hub->subscribe_real(dev, "imu", *client);
  auto nested = hub->subscribe_real(dev, "imu_raw/palm", *client);
  ASSERT_TRUE(plain && nested);
  // The first payload byte is the sequence counter. With divisor 1 the step from 2 to 5 skips 3
  // and 4, which gives 3 received and 2 gaps for the plain topic.
  for (std::uint8_t seq : {1, 2, 5}) {
    ASSERT_TRUE(client->send("imu", {seq, 0xAA}));
    ASSERT_TRUE(client->send("imu_raw/palm", {seq, 0xAA}));
  }
  // Taking the messages out first makes sure they have passed through the forwarders before the
  // counters are read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(next(plain->receiver));
    ASSERT_TRUE(next(nested->receiver));
  }
  auto& stats = StreamStatsRegistry::global();
  ASSERT_NE(stats.find(dev, "imu"), nullptr);
  EXPECT_EQ(stats.find(dev, "imu")->counters().received, 3u);
  EXPECT_EQ(stats.find(dev, "imu")->counters().gaps, 2u);
  // Every created subscription sets its stream's divisor to 1, so the entry exists, but the
  // nested topic's messages are not counted.
  ASSERT_NE(stats.find(dev, "imu_raw/palm"), nullptr);
  EXPECT_EQ(stats.find(dev, "imu_raw/palm")->counters().received, 0u);
  EXPECT_EQ(stats.find(dev, "imu_raw/palm")->divisor(), 1);
}

TEST_F(HubTest, UnregisterClosesConsumersAndLaterReleasesAreSilent) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  hub->unregister_device(dev);
  EXPECT_TRUE(logs.has("unregister_device: device '" + dev + "' removed from hub"));
  EXPECT_EQ(real_refs(dev, "imu"), -1);
  EXPECT_TRUE(ends(sub->receiver));
  EXPECT_TRUE(test::wait_until([&] { return client->live_streams("imu") == 0; }, 2s));
  // The late release is silent because it finds no real entry, no virtual entry and no registered
  // device whose class could be asked about the path.
  const auto before = logs.messages().size();
  hub->release_subscription(dev, "imu", sub->closed);
  EXPECT_EQ(logs.messages().size(), before) << logs.all();
}

// The expected counters are, in order, received, duplicates, reorders and gaps; the fifth stays 0
// in these cases. With divisor 3, the step from 3 to 9 is 6, two expected steps, so one message is
// missing. In 1, 4, 3 the jump to 4 counts two gaps and the late 3 takes one back, leaving 1.
TEST(StreamStats, SequenceStepsCountDuplicatesReordersAndGapsByTheDivisor) {
  struct Case {
    std::uint16_t divisor;
    std::vector<std::uint32_t> seqs;
    StreamCounters expected;
  };
  const Case cases[] = {
      {1, {1, 2, 3}, {3, 0, 0, 0, 0}},  {1, {1, 1}, {2, 1, 0, 0, 0}}, {1, {1, 4}, {2, 0, 0, 2, 0}},
      {1, {1, 4, 3}, {3, 0, 1, 1, 0}},   // the reorder takes one gap back
      {1, {5, 4}, {2, 0, 1, 0, 0}},      // no gap to take back
      {3, {0, 3, 9}, {3, 0, 0, 1, 0}},   // steps of 3 are the expected step
      {3, {0, 4}, {2, 0, 0, 0, 0}},      // a step that is no multiple counts no gap
      {0, {0, 2}, {2, 0, 0, 1, 0}},      // divisor 0 counts as 1
      {1, {65535, 0}, {2, 0, 0, 0, 0}},  // 16-bit wrap is a forward step of 1
  };
  for (const Case& c : cases) {
    // Fresh statistics for each case, as the result depends on the last number seen.
    StreamStats stats;
    stats.set_divisor(c.divisor);
    for (auto s : c.seqs) stats.record_sequence(s);
    EXPECT_EQ(stats.counters(), c.expected) << "divisor " << c.divisor;
  }
}

// The divisor is native rate over requested rate, halves rounded up and never below 1: 1000/300 =
// 3.33 gives 3, 1000/400 = 2.5 gives 3, and 1000/2000 = 0.5 gives 1. A requested rate of 0 gives 1
// as well, with no division by zero.
TEST(StreamStats, DivisorFromRatesRoundsToTheNearest) {
  EXPECT_EQ(divisor_from_rates(1000, 300), 3);
  EXPECT_EQ(divisor_from_rates(1000, 400), 3);
  EXPECT_EQ(divisor_from_rates(1000, 600), 2);
  EXPECT_EQ(divisor_from_rates(1000, 1000), 1);
  EXPECT_EQ(divisor_from_rates(1000, 2000), 1);
  EXPECT_EQ(divisor_from_rates(1000, 0), 1);
  EXPECT_EQ(divisor_from_rates(1, 1), 1);
}

// Each byte carries 7 bits, lowest first, and its top bit says that another follows: 0x80 0x01 is
// 0 + (1 << 7) = 128. Four bytes cover 28 bits, so the fifth may add only 4 more, hence its limit
// of 15. Bytes after the end of the counter are ignored, as the 0xFF after 0x05 shows.
TEST(StreamStats, SequenceCounterIsAVarintOfAtMostFiveBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {{0x05, 0xFF}, 5},
      {{0x80, 0x01}, 128},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt},  // fifth byte above 15
      {{0x80, 0x80}, std::nullopt},                    // no end
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_sequence_counter(c.bytes), c.expected);
}

TEST(StreamStats, LagAndTotalsPerDevice) {
  // The registry is shared by the whole process, so a name of its own keeps other tests' counts
  // out of these totals.
  const std::string dev = fresh_serial("totals-dev-");
  auto& registry = StreamStatsRegistry::global();
  registry.record_lag(dev, "a", 3);
  record_subscription_lag(dev, "b", 4);
  registry.open(dev, "a")->record_sequence(1);
  // The totals add up the device's streams: lag 3 on "a" and 4 on "b" make 7, whichever of the two
  // functions recorded it.
  const auto totals = registry.device_totals(dev);
  EXPECT_EQ(totals.lagged, 7u);
  EXPECT_EQ(totals.received, 1u);
}

}  // namespace
}  // namespace ovix::sdk::testing
