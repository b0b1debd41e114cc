// End-to-end tests of the device client against the simulated device (build/bin/ovix-sim).

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/manager/registry.hpp"
#include "client/runtime.hpp"
#include "client/testing/fast_options.hpp"
#include "client/testing/log_capture.hpp"
#include "client/testing/next_message.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/trace_hash.hpp"
#include "support/sim/values.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using test::SimDevice;
using test::start_sim;

using testing::fast_options;
using testing::next_message;

using sim::fnv1a;

/// Whether `m` is exactly the IMU record the simulator sends for the counter and time it carries.
bool is_sim_imu(const std::vector<std::uint8_t>& m) {
  auto d = core::compact_decode<core::ImuData>(m);
  return d && core::compact_to_bytes(sim::imu_reading(d->header.seq, d->header.timestamp_us)) == m;
}

/// Whether `m` is exactly the tactile frame the simulator sends for its sequence number and
/// time; at 900 points it needs four fragments.
bool is_sim_tactile(const std::vector<std::uint8_t>& m) {
  auto f = core::compact_decode<core::TactileGloveFrame>(m);
  return f && f->pressure.size() == sim::kTactilePoints && m.size() > 3 * 1024 &&
         core::compact_to_bytes(sim::tactile_frame(f->sequence, f->timestamp_ms)) == m;
}

struct Connected {
  SimDevice sim;
  DeviceRegistry registry;
  std::shared_ptr<ClientManager> device;
};

std::unique_ptr<Connected> connect(const std::vector<std::string>& sim_args,
                                   std::optional<ConnectOptions> options = fast_options()) {
  auto c = std::make_unique<Connected>();
  std::vector<std::string> args{"--trace"};
  args.insert(args.end(), sim_args.begin(), sim_args.end());
  c->sim = start_sim("glove", args);
  EXPECT_FALSE(c->sim.address.empty());
  auto m = c->registry.connect_by_address("glove", c->sim.address, options);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  if (m) c->device = *m;
  return c;
}

TEST(ClientE2E, ConnectNegotiatesCapabilitiesAndPrefetches) {
  auto c = connect({});
  ASSERT_TRUE(c->device);
  // DISCOVER, HELLO, TIME_SYNC, TIME_SET, node-type pages 0 and 1, the node page, then GETs.
  for (const char* rx : {R"("rx":"0x00")", R"("rx":"0x02")", R"("rx":"0x0C")", R"("rx":"0x0E")",
                         R"("rx":"0x08")", R"("rx":"0x08")", R"("rx":"0x0A")", R"("rx":"0x20")"}) {
    EXPECT_TRUE(c->sim.wait_for(rx, 2s)) << rx;
  }
  EXPECT_EQ(c->device->serial_number(), c->sim.sn);
  EXPECT_FALSE(c->sim.sn.empty());
  EXPECT_TRUE(c->device->backend_is_connected());
  auto imu = c->device->find_resource_info("/glove/imu");
  ASSERT_TRUE(imu);
  EXPECT_EQ(imu->node_id, 1);
  EXPECT_EQ(imu->resource_id, 20);
  EXPECT_EQ(imu->access, kAccessSub);
  auto rate = c->device->find_resource_info("rate/request");
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->schema_id, 548);
  EXPECT_EQ(c->device->list_resource_infos().size(), 12u);

  auto hw = c->device->hardware_info();
  ASSERT_TRUE(hw);
  EXPECT_TRUE(hw->has_version);
  EXPECT_EQ(hw->major, 1);
  EXPECT_EQ(hw->minor, 2);
  EXPECT_EQ(hw->patch, 0);
  EXPECT_TRUE(hw->has_handedness);
  EXPECT_EQ(hw->handedness, 1);
  auto caps = c->device->rate_capabilities();
  ASSERT_TRUE(caps && *caps);
  ASSERT_EQ((*caps)->size(), 2u);
  EXPECT_EQ((**caps)[0], (RateCapability{"glove/imu", 100}));
  EXPECT_EQ((**caps)[1], (RateCapability{"glove/tactile", 20}));
  // Both came from the connect-time prefetch: three GETs in all, none since.
  auto counters = c->device->link_counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)[1], 0u);

  auto granted = c->device->set_stream_rate("glove/imu", 500);
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(*granted, 100);
  auto fixed = c->device->set_stream_rate("glove/status", 5);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(),
            "Operation not supported by backend: the device cannot change the rate of this stream");
  auto unknown = c->device->set_stream_rate("glove/none", 5);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ClientError::Kind::StreamNotFound);
  EXPECT_TRUE(c->registry.disconnect_device("glove", 0));
  EXPECT_TRUE(c->sim.wait_for(R"("rx":"0x06")", 2s));
}

TEST(ClientE2E, TheHandStreamsTypedJointStates) {
  auto sim = start_sim("hand2");
  ASSERT_FALSE(sim.address.empty());
  DeviceRegistry registry;
  auto m = registry.connect_by_address("hand", sim.address, fast_options());
  ASSERT_TRUE(m) << m.error().message();
  auto joints = (*m)->find_resource_info("hand/joint_state");
  ASSERT_TRUE(joints);
  EXPECT_EQ(joints->schema_id, core::schema_id_of<core::JointState>);
  auto s = (*m)->subscribe_resource_raw("hand/joint_state");
  ASSERT_TRUE(s) << s.error().message();
  std::optional<std::uint32_t> last;
  for (int i = 0; i < 3; ++i) {
    auto message = next_message(*s, 2s);
    ASSERT_TRUE(message);
    auto state = core::compact_decode<core::JointState>(*message);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->joints.size(), sim::kHandJoints);
    EXPECT_EQ(core::compact_to_bytes(sim::joint_state(state->cycle_id)), *message);
    if (last) {
      EXPECT_GT(state->cycle_id, *last);
    }
    last = state->cycle_id;
  }
  auto status = (*m)->subscribe_resource_raw("hand/status");
  ASSERT_TRUE(status) << status.error().message();
  auto message = next_message(*status, 2s);
  ASSERT_TRUE(message);
  auto decoded = core::compact_decode<core::TactileGloveStatus>(*message);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->state, 1);
}

TEST(ClientE2E, GetSetAndCall) {
  auto c = connect({});
  ASSERT_TRUE(c->device);
  auto before = c->device->get_resource_raw("led/brightness");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (std::vector<std::uint8_t>{128}));
  const std::vector<std::uint8_t> value{42};
  ASSERT_TRUE(c->device->set_resource_raw("led/brightness", value));
  EXPECT_EQ(*c->device->get_resource_raw("led/brightness"), value);

  const std::vector<std::uint8_t> request{1, 2, 3, 250};
  auto echoed = c->device->call_resource_raw("action/echo", request);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, request);

  auto missing = c->device->get_resource_raw("nope/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Resource path not found: nope/nothing");
  auto refused = c->device->get_resource_raw("glove/imu");  // SUB only
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Protocol error: Device returned error: Access denied (0x0004)");
}

TEST(ClientE2E, SubscribersShareOneStreamAndTheLastReleaseCancelsIt) {
  testing::LogCapture log;
  auto c = connect({});
  ASSERT_TRUE(c->device);
  auto opened_first = c->device->subscribe_resource_raw("glove/imu");
  ASSERT_TRUE(opened_first) << opened_first.error().message();
  auto opened_second = c->device->subscribe_resource_raw("glove/imu");
  ASSERT_TRUE(opened_second) << opened_second.error().message();
  std::optional<RawStream> first(std::move(*opened_first));
  std::optional<RawStream> second(std::move(*opened_second));
  EXPECT_EQ(first->stream_id(), second->stream_id());
  for (RawStream* s : {&*first, &*second}) {
    auto m = next_message(*s, 2s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(is_sim_imu(*m));
  }
  const std::string id = std::to_string(first->stream_id());
  EXPECT_TRUE(log.has("Joining existing active stream for glove/imu (resource_id=20, stream_id=" +
                      id + ", ref_count=2) without wire SUB"));
  auto wait_log = [&](const std::string& text) {
    for (int i = 0; i < 100 && !log.has(text); ++i) std::this_thread::sleep_for(20ms);
    return log.has(text);
  };
  first.reset();  // one holder lets go: only the count goes down
  EXPECT_TRUE(wait_log("Stream " + id + " ref_count decreased to 1, skip cancel"));
  EXPECT_FALSE(log.has("Cancelled stream " + id));
  second.reset();  // the last holder: CANCEL goes out
  EXPECT_TRUE(wait_log("Cancelled stream " + id));
  EXPECT_TRUE(c->sim.wait_for(R"("rx":"0x34")", 2s));
}

// Released on the only worker of another runtime, which then stays busy: the CANCEL must go
// out on the connection's own runtime (on the releasing thread's runtime it would wait for a
// worker that never comes free).
TEST(ClientE2E, AStreamReleasedOnAnotherRuntimesWorkerCancelsOnTheConnectionsRuntime) {
  auto c = connect({});
  ASSERT_TRUE(c->device);
  auto opened = c->device->subscribe_resource_raw("glove/imu");
  ASSERT_TRUE(opened) << opened.error().message();
  auto stream = std::make_shared<std::optional<RawStream>>(std::move(*opened));
  auto other = Runtime::create("other-runtime", 1);
  std::promise<void> released;
  std::promise<void> free_worker;
  auto worker_freed = free_worker.get_future().share();
  asio::post(other->executor(), [stream, &released, worker_freed] {
    stream->reset();
    released.set_value();
    worker_freed.wait();  // holds the runtime's only worker
  });
  ASSERT_EQ(released.get_future().wait_for(2s), std::future_status::ready);
  const bool cancelled = c->sim.wait_for(R"("rx":"0x34")", 2s);
  free_worker.set_value();
  other->shutdown();
  EXPECT_TRUE(cancelled) << "no CANCEL reached the device while the releasing runtime was busy";
}

TEST(ClientE2E, PublishesOnTheFastPathAndInFragments) {
  testing::LogCapture log;
  auto c = connect({});
  ASSERT_TRUE(c->device);
  auto pub = c->device->open_publisher_raw("glove/haptics");
  ASSERT_TRUE(pub) << pub.error().message();
  std::vector<std::uint8_t> small(100);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(pub->publish(small));
  EXPECT_TRUE(c->sim.wait_for(R"("pub":)" + std::to_string(pub->stream_id) +
                                  R"(,"len":100,"fnv":)" + std::to_string(fnv1a(small)),
                              2s));
  std::vector<std::uint8_t> large(5000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13);
  const auto& stats = c->device->connection()->stats();
  const std::uint64_t handed = stats.publishes_handed_over.load();
  ASSERT_TRUE(pub->publish(large));
  // Fragments go out through the actor: the publishing thread handed the message over.
  EXPECT_EQ(stats.publishes_handed_over.load(), handed + 1);
  EXPECT_TRUE(c->sim.wait_for(R"(,"len":5000,"fnv":)" + std::to_string(fnv1a(large)), 2s));
  EXPECT_TRUE(log.has("Sending 5 fragments for stream_id=" + std::to_string(pub->stream_id) +
                      ", data_len=5000"));
  auto too_big = pub->publish(std::vector<std::uint8_t>(65537));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "Protocol error: Fragmentation failed: TooManyFragments");
}

TEST(ClientE2E, ReassemblesFragmentedStreamsInAnyOrder) {
  for (const char* fault : {"--trace", "--reorder-fragments", "--duplicate-fragments"}) {
    auto c = connect({fault});
    ASSERT_TRUE(c->device);
    auto s = c->device->subscribe_resource_raw("glove/tactile");
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < 3; ++i) {
      auto m = next_message(*s, 2s);
      ASSERT_TRUE(m) << fault;
      EXPECT_TRUE(is_sim_tactile(*m)) << fault;
    }
  }
}

TEST(ClientE2E, RetransmittedRequestIsAnsweredOnce) {
  auto c = connect({"--drop-first-reply", "0x20"});
  ASSERT_TRUE(c->device);
  // The prefetch's first GET lost its reply and was sent again.
  EXPECT_TRUE(c->sim.wait_for(R"("dropped":"0x20")", 2s));
  auto counters = c->device->link_counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)[1], 1u);
  EXPECT_EQ((*counters)[2], 0u);
  auto hw = c->device->hardware_info();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->major, 1);
}

// A copy of a request that the device answered already (its answer lost on the way) is the
// same request: the device answers it again as it did, and does not run it a second time. With
// --run-copies the simulator plays a device that runs each copy as a new request.
TEST(ClientE2E, ARetransmittedCopyOfAnAnsweredRequestIsRunOnce) {
  struct Case {
    bool run_copies;
    const char* copy_trace;
  };
  for (const Case& row :
       {Case{false, R"({"answered_again":"0x22")"}, Case{true, R"({"run_again":"0x22")"}}) {
    SCOPED_TRACE(row.run_copies ? "copies run again" : "copies answered as kept");
    std::vector<std::string> args = {"--device-layer", "--drop-first-reply", "0x22"};
    if (row.run_copies) args.push_back("--run-copies");
    auto c = connect(args);
    ASSERT_TRUE(c->device);
    // An action the device traces each time it runs one.
    ASSERT_TRUE(c->device->set_resource_raw("identify", {}));
    EXPECT_TRUE(c->sim.wait_for(R"({"action":"identify"})", 2s));
    EXPECT_TRUE(c->sim.wait_for(R"("rx":"0x22")", 2s)) << "the copy never came";
    EXPECT_TRUE(c->sim.wait_for(row.copy_trace, 2s));
    EXPECT_EQ(c->sim.wait_for(R"({"action":"identify"})", row.run_copies ? 2s : 500ms),
              row.run_copies)
        << "the copy's run";
    auto counters = c->device->link_counters();
    ASSERT_TRUE(counters);
    EXPECT_EQ((*counters)[1], 1u);  // one copy sent
  }
}

TEST(ClientE2E, SilentDeviceTimesOut) {
  auto sim = start_sim("glove", {"--never-reply"});
  DeviceRegistry registry;
  const auto start = std::chrono::steady_clock::now();
  auto m = registry.connect_by_address("glove", sim.address, fast_options());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
            "static IP configuration 3) Firewall settings");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(registry.list_aliases().empty());
}

// A device that stops answering after the connect: a GET times out, from a plain thread (the
// blocking path) and from a runtime's worker, and each time-out is counted and logged once,
// whether the actor's expiry or the requester's deadline ends it (with these options they fall
// due together). Heartbeats far apart, so the session outlives the GETs.
TEST(ClientE2E, AGetToASilentDeviceTimesOutCountedAndLoggedOnce) {
  struct Row {
    const char* name;
    ConnectOptions options;
  };
  ConnectOptions fast = fast_options();
  ConnectOptions defaults;
  defaults.auto_time_sync_interval = std::nullopt;
  const Row rows[] = {{"short time-out", fast}, {"default time-out", defaults}};
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    row.options.heartbeat_interval_ms = 30000;
    auto c = connect({"--silent-after", "11"}, row.options);
    ASSERT_TRUE(c->device);
    // The device falls silent after its eleventh datagram: the connect's ten requests and the
    // first heartbeat, which the heartbeat task sends beside them. A GET that overtakes that
    // heartbeat (a loaded machine) would still be answered.
    ASSERT_TRUE(c->sim.wait_for(R"("rx":"0x04")", 5s)) << "the first heartbeat never came";
    auto worker = Runtime::create("silent-get", 2);
    for (bool on_worker : {false, true}) {
      SCOPED_TRACE(on_worker ? "on a runtime's worker" : "on a plain thread");
      testing::LogCapture log;
      const auto before = c->device->link_counters().value();
      const auto start = std::chrono::steady_clock::now();
      std::promise<Result<std::vector<std::uint8_t>, ClientError>> got;
      if (on_worker) {
        asio::post(worker->executor(),
                   [&] { got.set_value(c->device->get_resource_raw("led/brightness")); });
      } else {
        got.set_value(c->device->get_resource_raw("led/brightness"));
      }
      auto v = got.get_future().get();
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "Operation timeout - device not responding");
      EXPECT_GE(took, std::chrono::milliseconds(row.options.request_timeout_ms) - 100ms);
      // Counted before the GET returned; nothing counts it later.
      auto after = c->device->link_counters().value();
      EXPECT_EQ(after[2], before[2] + 1);
      std::this_thread::sleep_for(300ms);
      after = c->device->link_counters().value();
      EXPECT_EQ(after[1], before[1] + row.options.max_retries);
      EXPECT_EQ(after[2], before[2] + 1);
      std::size_t logged = 0;
      for (const auto& line : log.lines()) {
        logged += line.level == base::log::Level::Error &&
                  line.message.starts_with("Request timeout after ") &&
                  line.message.ends_with(
                      " - Please check: 1) Device is reachable (same subnet) 2) "
                      "Device IP configuration is correct 3) Firewall settings");
      }
      EXPECT_EQ(logged, 1u) << log.all();
    }
    worker->shutdown();
  }
}

TEST(ClientE2E, HeartbeatLossEndsTheSessionInAboutFourSeconds) {
  ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto sim = start_sim("glove", {"--silent-after", "11"});
  DeviceRegistry registry;
  auto events = registry.subscribe_device_events();
  // The device falls silent during or right after the connect; its last answered heartbeat is
  // the connect's first one.
  const auto connected = std::chrono::steady_clock::now();
  auto m = registry.connect_by_address("glove", sim.address, o);
  ASSERT_TRUE(m) << m.error().message();
  auto first = events.recv_for(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, DeviceEvent::Kind::Connected);
  auto lost = events.recv_for(8s);
  const auto elapsed = std::chrono::steady_clock::now() - connected;
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, DeviceEvent::Kind::Disconnected);
  EXPECT_EQ(lost->detail, static_cast<std::uint8_t>(DisconnectReason::HeartbeatTimeout));
  EXPECT_EQ(lost->alias, "glove");
  EXPECT_GT(elapsed, 3s);
  EXPECT_LT(elapsed, 6500ms);
  EXPECT_FALSE((*m)->backend_is_connected());
}

TEST(ClientE2E, HelloChecksTheProtocolMajorVersion) {
  {
    auto sim = start_sim("glove", {"--protocol-version", "0x10"});
    DeviceRegistry registry;
    auto m = registry.connect_by_address("glove", sim.address, fast_options());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "Protocol error: Incompatible protocol version: device=0x10, sdk=0x01");
  }
  auto c = connect({"--protocol-version", "0x0F"});
  EXPECT_TRUE(c->device);
}

TEST(ClientE2E, CorruptStreamFramesAreDroppedAndCounted) {
  // Every tenth stream frame the device sends is corrupt (its replies are all intact). Stream
  // frames are dropped before reassembly; what arrives is intact.
  auto c = connect({"--bad-stream-crc-every", "10"});
  ASSERT_TRUE(c->device);
  auto s = c->device->subscribe_resource_raw("glove/tactile");
  ASSERT_TRUE(s) << s.error().message();
  for (int i = 0; i < 3; ++i) {
    auto m = next_message(*s, 3s);
    ASSERT_TRUE(m);
    EXPECT_TRUE(is_sim_tactile(*m));
  }
  EXPECT_GT(c->device->connection()->stats().stream_crc_errors.load(), 0u);
}

}  // namespace
}  // namespace ovix::client

namespace ovix::client {
namespace {

// The registry half of the second-Disconnected window: a disconnect takes the device and
// stops its session's reporting in one hold of the registry's write lock. While the session's
// end is being reported (the report held here), the disconnect does not return and no new
// connection can take the alias; once it is done, a late end reaches no one.
TEST(ClientE2E, ADisconnectHoldsTheAliasUntilTheSessionsEndIsReported) {
  SimDevice sim = start_sim("glove");
  DeviceRegistry registry;
  auto manager = registry.connect_by_address("glove", sim.address, fast_options());
  ASSERT_TRUE(manager) << manager.error().message();

  std::mutex mu;
  std::condition_variable changed;
  bool hold = true;
  int reports = 0;
  (*manager)->connection()->set_disconnect_notifier([&](DisconnectReason) {
    std::unique_lock lock(mu);
    ++reports;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
  });
  auto core = (*manager)->connection()->clone_connection_handles().core();
  std::thread ending([&] { core->end_session(DisconnectReason::HeartbeatTimeout); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return reports == 1; }));
  }

  std::atomic<bool> disconnected{false};
  std::atomic<bool> replaced{false};
  std::thread disconnecting([&] {
    (void)registry.disconnect_device("glove", 0);
    disconnected = true;
  });
  std::this_thread::sleep_for(50ms);  // the disconnect is inside the registry now
  auto next =
      ClientManager::new_native("glove", "NEXT", DeviceInfo{}, std::make_shared<NativeBackend>());
  std::thread registering(
      [&] { replaced = registry.register_device("glove", "NEXT", next).has_value(); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(disconnected.load())
      << "the disconnect returned while the session's end was reported";
  EXPECT_FALSE(replaced.load())
      << "a new connection took the alias before the old one's end was reported";
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  changed.notify_all();
  ending.join();
  disconnecting.join();
  registering.join();
  EXPECT_TRUE(disconnected.load());
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(registry.find("glove"), next);

  core->end_session(DisconnectReason::HeartbeatTimeout);  // late: the notifier is disarmed
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace ovix::client
