// Virtual subscriptions: creation, inputs, reuse, rollback, root-stream fan-out, retirement.

#include <stdexcept>
#include <thread>

#include "sdk/storage/paths.hpp"
#include "sdk/subscription_hub/handler_refusals.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk::testing {
namespace {

using base::channel::make_broadcast;

constexpr std::string_view kAB[] = {"a", "b"};
constexpr std::string_view kParamAndRead[] = {"cfg", "calib"};
constexpr std::string_view kOptional[] = {"extra", "absent"};
constexpr std::string_view kSum[] = {"sum"};
constexpr std::string_view kLoopB[] = {"loop_b"};
constexpr std::string_view kLoopA[] = {"loop_a"};
constexpr std::string_view kMissing[] = {"a", "nope", "also_missing"};
constexpr std::string_view kRoot[] = {"root"};
constexpr std::string_view kTwoSums[] = {"sum", "a", "sum"};

constexpr AccessSet kGetSet{Access::Get, Access::Set};

const VirtualResourceSpec kVirtualTable[] = {
    {"sum", kAB, {}, kSub, 0x8001},
    {"cfg", {}, {}, kGetSet, 12},
    {"from_params", kParamAndRead, kOptional, kSub, 0x8002},
    {"chain", kSum, {}, kSub, 0x8003},
    {"loop_a", kLoopB, {}, kSub, 0x8003},
    {"loop_b", kLoopA, {}, kSub, 0x8003},
    {"needs_missing", kMissing, {}, kSub, 0x8003},
    {"no_handler", kA, {}, kSub, 0x8003},
    {"derived", kRoot, {}, kSub, 0x8004},
    {"twice", kTwoSums, {}, kSub, 0x8003},
    {"secret", kA, {}, kSub, 0x8003 | kVirtualHidden},
    {"reads_only", {}, {}, {Access::Get}, 0x8003},
};

// Splits each root payload: its first byte goes to "derived".
class FirstByteDecoder final : public RootStreamDecoder {
 public:
  void decode(std::span<const std::uint8_t> payload, FanoutOutputs& outputs) override {
    auto it = outputs.find("derived");
    if (it == outputs.end() || payload.empty()) return;
    if (payload[0] == kThrowingByte) throw std::runtime_error("no derived message of 0xEE");
    (void)it->second.sender.send(message_bytes({payload[0]}));
  }
  static constexpr std::uint8_t kThrowingByte = 0xEE;
};

class VirtualTest : public HubTest {
 protected:
  VirtualTest() {
    catalog->set_table(kTestClass, kVirtualTable);
    // The handler of "sum" passes its first input on.
    install("sum",
            [this](HubMessageReceiver primary, auto, auto,
                   client::Runtime&) -> Result<HubMessageReceiver, SdkError> {
              ++sum_starts;
              return primary;
            });
    install("chain",
            [](HubMessageReceiver primary, auto, auto,
               client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return primary; });
    install("loop_a",
            [](HubMessageReceiver p, auto, auto,
               client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
    install("loop_b",
            [](HubMessageReceiver p, auto, auto,
               client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
    install("needs_missing",
            [](HubMessageReceiver p, auto, auto,
               client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
    install("derived",
            [this](HubMessageReceiver p, auto, auto,
                   client::Runtime&) -> Result<HubMessageReceiver, SdkError> {
              ++derived_starts;
              return p;
            });
    install("twice",
            [](HubMessageReceiver p, auto, auto,
               client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
    install("secret",
            [](HubMessageReceiver p, auto, auto,
               client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
    // "from_params" keeps what it was handed and feeds a channel the test holds.
    install("from_params",
            [this](HubMessageReceiver primary, std::shared_ptr<SdkParamStore> store,
                   VirtualHandlerParams params,
                   client::Runtime&) -> Result<HubMessageReceiver, SdkError> {
              handed_params = params;
              handed_store = store;
              primary_closed =
                  primary.recv_for(1s).error().code == base::channel::ChannelErrc::Closed;
              auto [tx, rx] = make_broadcast<HubMessage>(16);
              output.emplace(std::move(tx));
              return rx;
            });
    catalog->set_root_stream_resolver(
        kTestClass, [](std::string_view path) -> std::optional<RootStreamRoute> {
          if (path != "root" && path != "derived") return std::nullopt;
          return RootStreamRoute{"root", [](const std::shared_ptr<SdkParamStore>&) {
                                   return std::make_unique<FirstByteDecoder>();
                                 }};
        });
    store = add_device(dev, kTestClass, {"a", "b", "root"}, {"calib", "extra"});
    client->add_resource("calib", {9, 8});
  }

  template <class F>
  void install(std::string name, F f) {
    catalog->set_handler(kTestClass, std::move(name), VirtualHandlerSpawnFn(std::move(f)));
  }

  std::shared_ptr<SdkParamStore> store;
  std::atomic<int> sum_starts{0};
  std::atomic<int> derived_starts{0};
  VirtualHandlerParams handed_params;
  std::shared_ptr<SdkParamStore> handed_store;
  bool primary_closed = false;
  std::optional<HubSender> output;
};

TEST_F(VirtualTest, SecondConsumerReusesTheEntryAndTheHandlerRunsOnce) {
  auto first = hub->subscribe_virtual_untyped(dev, "sum", *client);
  auto second = hub->subscribe_virtual_untyped(dev, "sum", *client);
  ASSERT_TRUE(first && second) << logs.all();
  EXPECT_EQ(sum_starts.load(), 1);
  EXPECT_EQ(first->closed, second->closed);
  EXPECT_EQ(first->stream_id, 0);
  EXPECT_EQ(virtual_refs(dev, "sum"), 2);
  EXPECT_EQ(real_refs(dev, "a"), 1);
  EXPECT_EQ(real_refs(dev, "b"), 1);
  EXPECT_TRUE(
      logs.has("Created virtual subscription for 'sum' on device '" + dev + "' (recursive)"));
  EXPECT_TRUE(logs.has("Reusing virtual subscription for 'sum' on device '" + dev +
                       "' (ref_count=2, recursive)"));

  ASSERT_TRUE(client->send("a", {3}));
  EXPECT_EQ(bytes_of(next(first->receiver)), std::vector<std::uint8_t>{3});
  EXPECT_EQ(bytes_of(next(second->receiver)), std::vector<std::uint8_t>{3});

  hub->release_subscription(dev, "sum", first->closed);
  EXPECT_EQ(virtual_refs(dev, "sum"), 1);
  hub->release_subscription(dev, "sum", second->closed);
  EXPECT_EQ(virtual_refs(dev, "sum"), -1);
  EXPECT_TRUE(first->closed->load());
  // The cascade gave back both inputs, first to last.
  EXPECT_EQ(real_refs(dev, "a"), -1);
  EXPECT_EQ(real_refs(dev, "b"), -1);
  auto msgs = logs.messages();
  auto pos = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(pos("Cleaning up subscription for topic 'a' on device '" + dev + "'"),
            pos("Cleaning up subscription for topic 'b' on device '" + dev + "'"));
  EXPECT_TRUE(ends(first->receiver));
}

TEST_F(VirtualTest, AVirtualInputIsSharedAndTwoReachesOfOneTopicAreNoCycle) {
  auto chain = hub->subscribe_virtual_untyped(dev, "twice", *client);
  ASSERT_TRUE(chain) << logs.all();
  EXPECT_EQ(sum_starts.load(), 1);
  EXPECT_EQ(virtual_refs(dev, "sum"), 2);  // reached twice, created once
  EXPECT_EQ(real_refs(dev, "a"), 2);       // by "sum" and by "twice" itself
  hub->release_subscription(dev, "twice", chain->closed);
  EXPECT_EQ(virtual_refs(dev, "sum"), -1);
  EXPECT_EQ(real_refs(dev, "a"), -1);
}

// A hub handle gives its reference back exactly once: on drop, on an explicit release, and
// never again from a moved-from handle; a released handle's rate change is refused.
TEST_F(VirtualTest, EachHubHandleGivesBackOneReferenceOnce) {
  auto first = hub->subscribe_virtual_untyped(dev, "sum", *client);
  auto second = hub->subscribe_virtual_untyped(dev, "sum", *client);
  ASSERT_TRUE(first && second) << logs.all();
  ASSERT_EQ(virtual_refs(dev, "sum"), 2);
  { HubSubscription dropped(hub, dev, "sum", first->closed); }
  EXPECT_EQ(virtual_refs(dev, "sum"), 1);
  HubSubscription held(hub, dev, "sum", second->closed);
  {
    HubSubscription moved(std::move(held));
    EXPECT_TRUE(held.released());
    held.release();  // the moved-from handle has nothing to give back
    EXPECT_EQ(virtual_refs(dev, "sum"), 1);
    moved.release();
    EXPECT_TRUE(moved.released());
    EXPECT_EQ(virtual_refs(dev, "sum"), -1);  // the last reference: the entry is gone
    EXPECT_EQ(real_refs(dev, "a"), -1);
    auto rate = moved.set_rate(10);
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().kind(), SdkError::Kind::StreamClosed);
  }  // its drop after the release gives nothing back
  EXPECT_FALSE(logs.has("ref_count already 0")) << logs.all();
}

// A stream input the handler does not read ("b" of "sum") is held for the entry's life; what
// every reader of that stream took is not kept for the entry, however many messages came.
TEST_F(VirtualTest, AHeldStreamInputKeepsNoMessageItsReadersTook) {
  auto sum = hub->subscribe_virtual_untyped(dev, "sum", *client);
  ASSERT_TRUE(sum) << logs.all();
  // A reader of "b" of its own: the messages went through the channel the entry holds.
  auto reader = hub->subscribe_real(dev, "b", *client);
  ASSERT_TRUE(reader) << logs.all();
  ASSERT_EQ(real_refs(dev, "b"), 2);
  for (const int count : {100, 1000}) {
    SCOPED_TRACE(count);
    const WatchedMessages sent = send_watched(*client, "b", count);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(count));
    ASSERT_TRUE(takes_each(reader->receiver, sent));
    EXPECT_TRUE(test::wait_until([&] { return kept(sent) == 0; }, 5s))
        << kept(sent) << " messages kept";
  }
  hub->release_subscription(dev, "b", reader->closed);
  hub->release_subscription(dev, "sum", sum->closed);
}

TEST_F(VirtualTest, CreationErrorsLeaveNothingBehind) {
  struct Case {
    std::string topic;
    std::string message;
  };
  const Case cases[] = {
      {"loop_a", "Internal error: Circular dependency detected: 'loop_a' depends on itself"},
      {"needs_missing", "Dependency not met for virtual resource 'needs_missing': missing 'nope'"},
      {"no_handler", "Internal error: No handler for virtual resource 'no_handler'"},
      {"unknown", "Path not found: unknown"},
  };
  for (const Case& c : cases) {
    auto sub = hub->subscribe_virtual_untyped(dev, c.topic, *client);
    ASSERT_FALSE(sub) << c.topic;
    EXPECT_EQ(sub.error().message(), c.message) << c.topic;
    EXPECT_EQ(virtual_refs(dev, c.topic), -1);
    EXPECT_EQ(real_refs(dev, "a"), -1) << c.topic;
  }
  EXPECT_EQ(client->subscribes("a"), 0);  // dependency and handler checks come first
  // A device of a class the catalog has no table for offers no virtual topic; its real
  // streams are untouched.
  const std::string stranger = dev + "-stranger";
  add_device(stranger, 0x7E, {"a"}, {});
  auto strange = hub->subscribe_virtual_untyped(stranger, "sum", *client);
  ASSERT_FALSE(strange);
  EXPECT_EQ(strange.error().message(), "Path not found: sum");
  EXPECT_EQ(virtual_refs(stranger, "sum"), -1);
  EXPECT_EQ(real_refs(stranger, "a"), -1);
  EXPECT_TRUE(hub->subscribe_real(stranger, "a", *client));
  // The creation lock was given back every time: another thread creates at once.
  std::optional<Result<HubReceiver, SdkError>> other;
  std::thread([&] { other = hub->subscribe_virtual_untyped(dev, "sum", *client); }).join();
  EXPECT_TRUE(*other);
}

TEST_F(VirtualTest, HandlerFailureAfterTwoStreamInputsRestoresTheirCounts) {
  auto held = hub->subscribe_real(dev, "a", *client);  // "a" already has one consumer
  ASSERT_TRUE(held);
  install(
      "sum",
      [](HubMessageReceiver, auto, auto, client::Runtime&) -> Result<HubMessageReceiver, SdkError> {
        return fail(SdkError::algorithm_error("no model"));
      });
  auto sub = hub->subscribe_virtual_untyped(dev, "sum", *client);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "Algorithm error: no model");
  EXPECT_EQ(real_refs(dev, "a"), 1);
  EXPECT_EQ(real_refs(dev, "b"), -1);
  EXPECT_EQ(virtual_refs(dev, "sum"), -1);
}

TEST_F(VirtualTest, AFailedStreamInputReleasesTheInputsTakenBefore) {
  // "b" is announced as a topic, but the device refuses to stream it.
  auto refusing = std::make_shared<FakeHubClient>();
  refusing->add_stream("a");
  auto sub = hub->subscribe_virtual_untyped(dev, "sum", *refusing);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "Path not found: b");
  EXPECT_EQ(real_refs(dev, "a"), -1);
  EXPECT_TRUE(test::wait_until([&] { return refusing->live_streams("a") == 0; }, 2s));
  EXPECT_EQ(virtual_refs(dev, "sum"), -1);
}

TEST_F(VirtualTest, AFailedReadReleasesTheStreamInputsTakenBefore) {
  // "needs_read" = a stream, then a device resource whose read fails.
  static constexpr std::string_view kInputs[] = {"a", "b", "calib"};
  static const VirtualResourceSpec table[] = {{"needs_read", kInputs, {}, kSub, 0x8003}};
  catalog->set_table(kTestClass, table);
  install("needs_read",
          [](HubMessageReceiver p, auto, auto,
             client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return p; });
  client->fail_resource("calib", client::ClientError::operation_timeout());
  auto sub = hub->subscribe_virtual_untyped(dev, "needs_read", *client);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind(), SdkError::Kind::OperationTimeout);
  EXPECT_EQ(real_refs(dev, "a"), -1);
  EXPECT_EQ(real_refs(dev, "b"), -1);
  auto msgs = logs.messages();
  auto pos = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  const auto a = pos("Cleaning up subscription for topic 'a' on device '" + dev + "'");
  const auto b = pos("Cleaning up subscription for topic 'b' on device '" + dev + "'");
  ASSERT_LT(b, static_cast<long>(msgs.size())) << logs.all();
  EXPECT_LT(a, b);
}

TEST_F(VirtualTest, ParametersReadsAndOptionalInputsReachTheHandler) {
  ASSERT_TRUE(store->set_value("cfg", toml::value<std::string>("left")));
  client->fail_resource("extra", client::ClientError::operation_timeout());
  auto sub = hub->subscribe_virtual_untyped(dev, "from_params", *client);
  ASSERT_TRUE(sub) << logs.all();
  EXPECT_TRUE(primary_closed);  // no stream input: the placeholder is closed
  EXPECT_EQ(handed_store, store);
  const std::string quoted = "\"left\"";
  EXPECT_EQ(handed_params["cfg"], std::vector<std::uint8_t>(quoted.begin(), quoted.end()));
  EXPECT_EQ(handed_params["calib"], (std::vector<std::uint8_t>{9, 8}));
  EXPECT_FALSE(handed_params.contains("extra"));
  EXPECT_FALSE(handed_params.contains("absent"));
  EXPECT_TRUE(logs.has("Optional dependency 'extra' of 'from_params' unavailable on device '" +
                       dev + "': Operation timeout - device not responding"))
      << logs.all();
  EXPECT_TRUE(
      logs.has("Optional dependency 'absent' of 'from_params' is not a real resource "
               "advertised by device '" +
               dev +
               "' (only device resources are supported as optional dependencies); "
               "skipping"));
  ASSERT_TRUE(output->send(message_bytes({4})));
  EXPECT_EQ(bytes_of(next(sub->receiver)), std::vector<std::uint8_t>{4});
  hub->release_subscription(dev, "from_params", sub->closed);

  // A readable optional input is handed over; an unstored parameter is empty bytes.
  store->remove_value("cfg");
  client->add_resource("extra", {1});
  auto again = hub->subscribe_virtual_untyped(dev, "from_params", *client);
  ASSERT_TRUE(again);
  EXPECT_EQ(handed_params["extra"], std::vector<std::uint8_t>{1});
  EXPECT_TRUE(handed_params.contains("cfg"));
  EXPECT_TRUE(handed_params["cfg"].empty());
}

TEST_F(VirtualTest, AnEntryWhoseForwarderEndedIsRemovedAndNeverReused) {
  auto first = hub->subscribe_virtual_untyped(dev, "from_params", *client);
  ASSERT_TRUE(first);
  output.reset();  // the handler's output closes
  EXPECT_TRUE(ends(first->receiver));
  EXPECT_TRUE(test::wait_until([&] { return virtual_refs(dev, "from_params") == -1; }, 2s));
  EXPECT_TRUE(first->closed->load());
  EXPECT_TRUE(logs.has("Virtual subscription 'from_params': handler closed"));

  auto second = hub->subscribe_virtual_untyped(dev, "from_params", *client);
  ASSERT_TRUE(second);
  EXPECT_NE(second->closed, first->closed);  // a new instance with a live handler
  ASSERT_TRUE(output->send(message_bytes({6})));
  EXPECT_EQ(bytes_of(next(second->receiver)), std::vector<std::uint8_t>{6});
  hub->release_subscription(dev, "from_params", first->closed);  // the old one: silent
  EXPECT_EQ(virtual_refs(dev, "from_params"), 1);
}

TEST_F(VirtualTest, AForwarderEndedBeforeRegistrationStillRetiresItsEntry) {
  // A handler whose output is closed before the forwarder even starts.
  install("from_params",
          [](HubMessageReceiver primary, auto, auto,
             client::Runtime&) -> Result<HubMessageReceiver, SdkError> { return primary; });
  auto sub = hub->subscribe_virtual_untyped(dev, "from_params", *client);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(ends(sub->receiver));
  EXPECT_TRUE(test::wait_until([&] { return virtual_refs(dev, "from_params") == -1; }, 2s));
}

TEST_F(VirtualTest, RootStreamFeedsDerivedTopicsWithoutAHandler) {
  auto derived = hub->subscribe_virtual_untyped(dev, "derived", *client);
  ASSERT_TRUE(derived) << logs.all();
  EXPECT_EQ(client->subscribes("root"), 1);
  EXPECT_EQ(derived_starts.load(), 0);
  ASSERT_TRUE(client->send("root", {42, 1, 2}));
  EXPECT_EQ(bytes_of(next(derived->receiver)), std::vector<std::uint8_t>{42});

  // The root stream ends: the derived channel closes and the topic counts as closed.
  client->end_stream("root");
  EXPECT_TRUE(ends(derived->receiver));
  EXPECT_TRUE(test::wait_until([&] { return derived->closed->load(); }, 2s));
  EXPECT_TRUE(test::wait_until([&] { return virtual_refs(dev, "derived") == -1; }, 2s));

  auto again = hub->subscribe_virtual_untyped(dev, "derived", *client);
  ASSERT_TRUE(again);
  EXPECT_EQ(client->subscribes("root"), 2);
  ASSERT_TRUE(client->send("root", {43}));
  EXPECT_EQ(bytes_of(next(again->receiver)), std::vector<std::uint8_t>{43});

  // Cleaning the derived topic up takes its registration out and releases the root.
  hub->release_subscription(dev, "derived", again->closed);
  EXPECT_EQ(real_refs(dev, "root"), -1);
}

// A virtual topic's messages are passed on by the thread that sends them, down to its
// subscribers' channel: a hub whose only thread is busy holds none of them back. "sum" passes a
// real stream on through its handler; "derived" is cut out of the root stream.
TEST_F(VirtualTest, VirtualTopicsReachTheirSubscribersWhileTheHubsThreadIsBusy) {
  struct Case {
    const char* topic;
    const char* stream;  // whose message {n, 1} the topic gives as a message beginning with n
  };
  for (const Case& c : {Case{"sum", "a"}, Case{"derived", "root"}}) {
    SCOPED_TRACE(c.topic);
    auto sub = hub->subscribe_virtual_untyped(dev, c.topic, *client);
    ASSERT_TRUE(sub) << logs.all();
    ASSERT_TRUE(client->send(c.stream, {1, 1}));  // once it is through, every forwarder runs
    ASSERT_TRUE(next(sub->receiver));

    {
      const HubThreadHeld held;
      for (std::uint8_t i = 2; i < 20; ++i) {
        ASSERT_TRUE(client->send(c.stream, {i, 1}));
        const auto got = bytes_of(sub->receiver.try_recv());  // no wait
        EXPECT_TRUE(!got.empty() && got[0] == i) << int(i);
      }
    }
    hub->release_subscription(dev, c.topic, sub->closed);
  }
}

// The root stream's messages are decoded on the thread that receives them from the device:
// a decoder that throws ends that stream's forwarding, logged, and leaves the device's receive
// loop (here the fake client's send) alone.
TEST_F(VirtualTest, ARootDecoderThatThrowsEndsTheForwardingAndNotTheDevicesLoop) {
  auto root = hub->subscribe_real(dev, "root", *client);
  auto derived = hub->subscribe_virtual_untyped(dev, "derived", *client);
  ASSERT_TRUE(root && derived) << logs.all();
  ASSERT_TRUE(client->send("root", {1}));
  EXPECT_EQ(bytes_of(next(root->receiver)), std::vector<std::uint8_t>{1});
  EXPECT_EQ(bytes_of(next(derived->receiver)), std::vector<std::uint8_t>{1});

  EXPECT_NO_THROW(client->send("root", {FirstByteDecoder::kThrowingByte}));
  EXPECT_TRUE(logs.has("Hub task ended by an exception: no derived message of 0xEE")) << logs.all();
  EXPECT_NO_THROW(client->send("root", {2}));
  EXPECT_EQ(bytes_of(next(root->receiver)),
            std::vector<std::uint8_t>{FirstByteDecoder::kThrowingByte});
  EXPECT_EQ(root->receiver.recv_for(100ms).error().code, base::channel::ChannelErrc::TimedOut)
      << "nothing is forwarded after the failure";
}

TEST_F(VirtualTest, AttachAgainstAReplacedRootInstanceIsDisconnected) {
  auto root = hub->subscribe_real(dev, "root", *client);
  ASSERT_TRUE(root);
  // The root's instance ends between the derived topic's input subscribe and its attach.
  catalog->set_root_stream_resolver(
      kTestClass, [&](std::string_view path) -> std::optional<RootStreamRoute> {
        if (path == "root") {
          return RootStreamRoute{"root", [](const std::shared_ptr<SdkParamStore>&) {
                                   return std::make_unique<FirstByteDecoder>();
                                 }};
        }
        if (path == "derived") {
          // Runs during the derived topic's attach: the root entry's instance ends just now.
          std::unique_lock lock(HubAccess::impl(*hub).real_mutex);
          auto it = HubAccess::impl(*hub).real.find(HubKeyView(dev, "root"));
          if (it != HubAccess::impl(*hub).real.end()) it->second->closed->store(true);
          return RootStreamRoute{"root", nullptr};
        }
        return std::nullopt;
      });
  auto derived = hub->subscribe_virtual_untyped(dev, "derived", *client);
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error().message(), "Device disconnected");
}

TEST_F(VirtualTest, UnregisterAbortsTheDevicesVirtualTopics) {
  auto sub = hub->subscribe_virtual_untyped(dev, "sum", *client);
  ASSERT_TRUE(sub);
  hub->unregister_device(dev);
  EXPECT_TRUE(sub->closed->load());
  EXPECT_TRUE(
      logs.has("unregister_device: aborted stale virtual subscription for 'sum' on '" + dev + "'"));
  EXPECT_TRUE(ends(sub->receiver));
  hub->release_subscription(dev, "sum", sub->closed);
  // Nothing is released twice and nothing warns.
  for (const auto& line : logs.lines())
    EXPECT_NE(line.level, base::log::Level::Warn) << line.message;
}

TEST_F(VirtualTest, TwoThreadsCreatingOneNewTopicMakeOneEntry) {
  install("sum",
          [this](HubMessageReceiver primary, auto, auto,
                 client::Runtime&) -> Result<HubMessageReceiver, SdkError> {
            ++sum_starts;
            std::this_thread::sleep_for(100ms);  // the other thread meets the creation lock
            return primary;
          });
  std::optional<Result<HubReceiver, SdkError>> a;
  std::optional<Result<HubReceiver, SdkError>> b;
  std::thread t1([&] { a = hub->subscribe_virtual_untyped(dev, "sum", *client); });
  std::thread t2([&] { b = hub->subscribe_virtual_untyped(dev, "sum", *client); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(sum_starts.load(), 1);
  EXPECT_EQ((*a)->closed, (*b)->closed);
  EXPECT_EQ(virtual_refs(dev, "sum"), 2);
  EXPECT_TRUE(logs.has("Reusing virtual subscription for 'sum' on device '" + dev +
                       "' (ref_count=2, double-check recursive)"))
      << logs.all();
}

TEST_F(VirtualTest, HandModelCachesOfTheUsersDevicesAreInvalidated) {
  auto mine =
      std::make_shared<SdkParamStore>("sn-mine", kTestClass, "user-1", toml::table{}, false);
  auto other =
      std::make_shared<SdkParamStore>("sn-other", kTestClass, "user-2", toml::table{}, false);
  hub->register_device("sn-mine", kTestClass, mine);
  hub->register_device("sn-other", kTestClass, other);
  const auto mine_before = mine->revision();
  const auto other_before = other->revision();
  hub->mark_user_hand_urdf_updated("user-1", HandSide::Right);
  EXPECT_GT(mine->revision(), mine_before);
  EXPECT_EQ(other->revision(), other_before);
  EXPECT_TRUE(
      logs.has("mark_user_hand_urdf_updated: invalidated hand URDF cache (user='user-1', "
               "sn='sn-mine', slot=Right)"))
      << logs.all();
}

TEST_F(VirtualTest, AvailabilityListsFollowInputsAndTheHiddenFlag) {
  auto topics = hub->available_virtual_topics(dev, false);
  std::vector<std::string> names;
  for (const auto& row : topics) names.push_back(row.path);
  // "needs_missing" lacks an input, the loops are cycles, "secret" is hidden, "cfg" and
  // "reads_only" are not subscribable.
  EXPECT_EQ(names, (std::vector<std::string>{"sum", "from_params", "chain", "no_handler", "derived",
                                             "twice"}));
  EXPECT_EQ(topics[0], (VirtualTopicRow{"sum", 0x8001, true, false, false, false}));
  names.clear();
  for (const auto& row : hub->available_virtual_topics(dev, true)) names.push_back(row.path);
  EXPECT_NE(std::find(names.begin(), names.end(), "secret"), names.end());

  names.clear();
  for (const auto& row : hub->available_virtual_resources(dev, false)) names.push_back(row.path);
  EXPECT_EQ(names, (std::vector<std::string>{"sum", "cfg", "from_params", "chain", "no_handler",
                                             "derived", "twice", "reads_only"}));
  EXPECT_TRUE(hub->available_virtual_topics("nobody", false).empty());
  EXPECT_TRUE(logs.has("available_virtual_topics: device 'nobody' not registered"));
}

// A topic's refusal is its own handler's note or that of an input on the way ("chain" reads
// "sum"); the note of another device or of a topic off the way is not it, and a taken-back note
// leaves nothing, even a loop of inputs ends.
TEST_F(VirtualTest, AHandlerRefusalIsFoundAlongTheInputs) {
  auto& notes = HandlerRefusals::global();
  EXPECT_EQ(hub->handler_refusal(dev, "chain"), std::nullopt);
  const auto other = notes.note("sn-elsewhere", "sum", "not this device");
  const auto off = notes.note(dev, "derived", "not on the way");
  const auto sum = notes.note(dev, "sum", "sum: input refused");
  EXPECT_EQ(hub->handler_refusal(dev, "chain"), "sum: input refused");
  EXPECT_EQ(hub->handler_refusal(dev, "sum"), "sum: input refused");
  const auto chain = notes.note(dev, "chain", "chain: model refused");
  EXPECT_EQ(hub->handler_refusal(dev, "chain"), "chain: model refused") << "its own note first";
  // A newer note of the same topic stays when an older holder takes its note back.
  notes.clear_if_same(dev, "chain", chain);
  const auto newer = notes.note(dev, "chain", "chain: newer");
  notes.clear_if_same(dev, "chain", chain);
  EXPECT_EQ(hub->handler_refusal(dev, "chain"), "chain: newer");
  notes.clear_if_same(dev, "chain", newer);
  notes.clear_if_same(dev, "sum", sum);
  EXPECT_EQ(hub->handler_refusal(dev, "chain"), std::nullopt);
  EXPECT_EQ(hub->handler_refusal(dev, "loop_a"), std::nullopt);
  EXPECT_EQ(hub->handler_refusal("nobody", "chain"), std::nullopt);
  notes.clear_if_same("sn-elsewhere", "sum", other);
  notes.clear_if_same(dev, "derived", off);
}

TEST_F(VirtualTest, ParameterAndResourceQueries) {
  EXPECT_TRUE(hub->is_virtual_parameter(kTestClass, "cfg"));
  EXPECT_FALSE(hub->is_virtual_parameter(kTestClass, "sum"));
  EXPECT_FALSE(hub->is_virtual_parameter(kTestClass, "nothing"));
  EXPECT_TRUE(hub->is_virtual_resource(dev, "reads_only"));
  EXPECT_FALSE(hub->is_virtual_resource(dev, "a"));
  EXPECT_EQ(hub->virtual_resource_schema_id(dev, "derived"), 0x8004);
  EXPECT_EQ(hub->virtual_resource_schema_id(dev, "a"), std::nullopt);
  EXPECT_FALSE(hub->class_has_virtual_resource(7, "sum"));  // a class without a table
}

}  // namespace
}  // namespace ovix::sdk::testing
