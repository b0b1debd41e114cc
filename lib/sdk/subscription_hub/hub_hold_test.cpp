// A held device: its subscriptions across a replaced link, resumed on the next link or ended.

#include "sdk/subscription_hub/hub_test_support.hpp"

namespace ovix::sdk::testing {
namespace {

/// A device whose link is replaced: the old link is `client`, the next one `link`.
class HoldTest : public HubTest {
 protected:
  /// The device is held and its old link unregistered; with `ended`, the old link's stream of
  /// every path in `paths` has ended too (else it is still open, to end late).
  void leave_old_link(const std::vector<std::string>& paths, bool ended) {
    hub->hold_device(dev);
    hub->unregister_device(dev);
    if (!ended) return;
    for (const auto& p : paths) client->end_stream(p);
    for (const auto& p : paths) {
      ASSERT_TRUE(test::wait_until([&] { return client->live_streams(p) == 0; }, 2s)) << p;
    }
  }
  /// The device registered again (class `cls`), its next link offering `paths`.
  std::shared_ptr<FakeHubClient> register_next_link(const std::vector<std::string>& paths,
                                                    bool set_link = true, std::uint8_t cls = 0) {
    auto next_link = std::make_shared<FakeHubClient>();
    for (const auto& p : paths) next_link->add_stream(p);
    hub->register_device(dev, cls, SdkParamStore::in_memory(dev, cls));
    if (set_link) hub->set_device(dev, next_link);
    hub->set_real_topics(dev, {paths.begin(), paths.end()});
    hub->set_real_resources(dev, {paths.begin(), paths.end()});
    return next_link;
  }
};

TEST_F(HoldTest, AHeldDeviceKeepsItsSubscriptionsForItsNextLinkOrEndsThemWhenNoneComes) {
  struct Case {
    const char* name;
    bool next_link;  // a new link comes (resume), else the hold is dropped
  };
  for (const Case c : {Case{"resumed on a new link", true}, Case{"dropped", false}}) {
    SCOPED_TRACE(c.name);
    add_device(dev, 0, {"imu"}, {});
    auto sub = hub->subscribe_real(dev, "imu", *client);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(client->send("imu", {1}));
    EXPECT_EQ(bytes_of(next(sub->receiver)), (std::vector<std::uint8_t>{1}));

    // The old link goes: its unregistration and the end of its stream leave the subscription.
    hub->hold_device(dev);
    hub->unregister_device(dev);
    client->end_stream("imu");
    EXPECT_TRUE(test::wait_until([&] { return client->live_streams("imu") == 0; }, 2s));
    EXPECT_EQ(real_refs(dev, "imu"), 1);
    EXPECT_FALSE(sub->closed->load());

    auto link = std::make_shared<FakeHubClient>();
    if (c.next_link) {
      link->add_stream("imu");
      hub->register_device(dev, 0, SdkParamStore::in_memory(dev, 0));
      hub->resume_device(dev, link);
      EXPECT_FALSE(hub->is_held(dev));
      EXPECT_EQ(link->subscribes("imu"), 1);
      // The same receiver is fed by the new link.
      ASSERT_TRUE(link->send("imu", {2}));
      EXPECT_EQ(bytes_of(next(sub->receiver)), (std::vector<std::uint8_t>{2}));
      // A stream that ends now, with nothing held, ends the subscription.
      link->end_stream("imu");
    } else {
      hub->drop_hold(dev);
      EXPECT_FALSE(hub->is_held(dev));
    }
    EXPECT_TRUE(ends(sub->receiver));
    EXPECT_TRUE(test::wait_until([&] { return real_refs(dev, "imu") == -1; }, 2s));
    hub->release_subscription(dev, "imu", sub->closed);
  }
}

TEST_F(HoldTest, AnOldLinkStillFedHandsItsStreamToTheNextWithNothingLostOrRepeated) {
  // A re-attach to the share that feeds the same keys: the old link's stream goes on while the
  // device is held, and from the moment the new one opens both deliver the same messages.
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(client->send("imu", {1}));
  hub->hold_device(dev);
  hub->unregister_device(dev);
  ASSERT_TRUE(client->send("imu", {2}));  // held, and still fed
  auto link = register_next_link({"imu"});
  link->on_opened([&](const std::string& path) {
    for (std::uint8_t both : {3, 4}) {
      EXPECT_TRUE(client->send(path, {both}));
      EXPECT_TRUE(link->send(path, {both}));
    }
  });
  hub->resume_device(dev, link);
  ASSERT_TRUE(link->send("imu", {5}));
  for (std::uint8_t expected = 1; expected <= 5; ++expected) {
    EXPECT_EQ(bytes_of(next(sub->receiver)), (std::vector<std::uint8_t>{expected}));
  }
  EXPECT_EQ(sub->receiver.recv_for(200ms).error().code, base::channel::ChannelErrc::TimedOut);
  // The old link's stream was let go of; a late message of it goes nowhere.
  EXPECT_TRUE(test::wait_until([&] { return client->live_streams("imu") == 0; }, 2s));
  hub->release_subscription(dev, "imu", sub->closed);
}

TEST_F(HoldTest, AStreamThatCannotBeOpenedOnTheNextLinkEndsItsSubscription) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  hub->hold_device(dev);
  hub->unregister_device(dev);
  client->end_stream("imu");
  auto link = std::make_shared<FakeHubClient>();  // offers no "imu"
  hub->register_device(dev, 0, SdkParamStore::in_memory(dev, 0));
  hub->resume_device(dev, link);
  EXPECT_TRUE(logs.has_prefix("Subscription 'imu' on device '" + dev +
                              "' cannot be opened on its new link"))
      << logs.all();
  EXPECT_TRUE(ends(sub->receiver));
  EXPECT_EQ(real_refs(dev, "imu"), -1);
}

// The old link's stream may end after the next link took its place (its end comes late, from
// another thread): that end belongs to a link that was replaced and leaves the entry alone.
TEST_F(HoldTest, TheReplacedLinksLateEndLeavesTheResumedSubscriptionOpen) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  leave_old_link({"imu"}, false);  // the old link's stream is still open
  auto link = register_next_link({"imu"});
  {
    // The old link's task cannot be stopped meanwhile: its end is as late as it can be.
    const HubThreadHeld busy;
    hub->resume_device(dev, link);
    client->end_stream("imu");
  }
  EXPECT_FALSE(sub->closed->load());
  ASSERT_TRUE(link->send("imu", {2}));
  EXPECT_EQ(bytes_of(next(sub->receiver)), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(real_refs(dev, "imu"), 1);
  // A new subscriber shares the resumed entry.
  auto joined = hub->subscribe_real(dev, "imu", *link);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->closed, sub->closed);
  EXPECT_EQ(link->subscribes("imu"), 1);
}

// Only what waited on the hold is opened again: a stream opened on the next link during the
// hold, and every stream at a second resume, are live and stay as they are.
TEST_F(HoldTest, AResumeOpensAgainOnlyWhatWaitedForTheNextLink) {
  add_device(dev, 0, {"imu"}, {});
  auto sub = hub->subscribe_real(dev, "imu", *client);
  ASSERT_TRUE(sub);
  leave_old_link({"imu"}, true);
  auto link = register_next_link({"imu", "tactile"});
  auto during = hub->subscribe_real(dev, "tactile", *link);  // on the next link already
  ASSERT_TRUE(during);

  hub->resume_device(dev, link);
  EXPECT_EQ(link->subscribes("imu"), 1);
  EXPECT_EQ(link->subscribes("tactile"), 1);
  hub->resume_device(dev, link);  // nothing is held any more
  EXPECT_EQ(link->subscribes("imu"), 1);
  EXPECT_EQ(link->subscribes("tactile"), 1);
  EXPECT_EQ(link->live_streams("imu"), 1);
  EXPECT_EQ(link->live_streams("tactile"), 1);
  ASSERT_TRUE(link->send("imu", {3}));
  ASSERT_TRUE(link->send("tactile", {4}));
  EXPECT_EQ(bytes_of(next(sub->receiver)), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(bytes_of(next(during->receiver)), (std::vector<std::uint8_t>{4}));
}

// The hold ends without a resume while the device is registered again (it came back through
// another way): what waited is fed through the link it came back with, or, with none yet, ends,
// so that no subscriber waits on, or joins, an entry nothing feeds.
TEST_F(HoldTest, ADroppedHoldOfADeviceThatCameBackFeedsWhatWaitedOrEndsIt) {
  struct Case {
    const char* name;
    bool link_set;  // the device's registration has its link
  };
  for (const Case c : {Case{"its link set", true}, Case{"no link yet", false}}) {
    SCOPED_TRACE(c.name);
    add_device(dev, 0, {"imu"}, {});
    auto sub = hub->subscribe_real(dev, "imu", *client);
    ASSERT_TRUE(sub);
    leave_old_link({"imu"}, true);
    auto link = register_next_link({"imu"}, c.link_set);
    hub->drop_hold(dev);
    EXPECT_FALSE(hub->is_held(dev));

    auto joined = hub->subscribe_real(dev, "imu", *link);
    ASSERT_TRUE(joined);
    if (c.link_set) {
      EXPECT_EQ(joined->closed, sub->closed);
      EXPECT_EQ(link->subscribes("imu"), 1);
      ASSERT_TRUE(link->send("imu", {5}));
      EXPECT_EQ(bytes_of(next(sub->receiver)), (std::vector<std::uint8_t>{5}));
      EXPECT_EQ(bytes_of(next(joined->receiver)), (std::vector<std::uint8_t>{5}));
    } else {
      EXPECT_TRUE(ends(sub->receiver));
      EXPECT_NE(joined->closed, sub->closed);
      ASSERT_TRUE(link->send("imu", {6}));
      EXPECT_EQ(bytes_of(next(joined->receiver)), (std::vector<std::uint8_t>{6}));
    }
    hub->unregister_device(dev);
  }
}

// A rate set on the old link is set again on the next one.
TEST_F(HoldTest, AResumedStreamGetsItsRateAgain) {
  add_device(dev, 1, {"imu_raw/palm"}, {});
  client->set_rate_capabilities(std::vector<client::RateCapability>{{"imu_raw/palm", 800}});
  auto sub = hub->subscribe_real(dev, "imu_raw/palm", *client);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(hub->set_stream_rate(dev, "imu_raw/palm", 200));
  leave_old_link({"imu_raw/palm"}, true);
  auto link = register_next_link({"imu_raw/palm"}, true, 1);
  hub->resume_device(dev, link);
  EXPECT_EQ(link->rate_requests(),
            (std::vector<std::pair<std::string, std::uint16_t>>{{"imu_raw/palm", 200}}));
  auto rate = hub->current_stream_rate(dev, "imu_raw/palm");
  ASSERT_TRUE(rate);
  EXPECT_EQ(*rate, std::optional<std::uint16_t>(200));
}

}  // namespace
}  // namespace ovix::sdk::testing
