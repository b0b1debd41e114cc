// The client's Zenoh connect to a device that speaks the session protocol itself: ovix-sim in
// its Zenoh mode, reached at 127.0.0.1:7447 with the Unix protocol inside this test's group.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/testing/log_capture.hpp"
#include "client/typed/publisher.hpp"
#include "client/zenoh/connect.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/sim/trace_hash.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::client::zenoh {
namespace {

using namespace std::chrono_literals;
using Capture = ::ovix::client::testing::LogCapture;

// ovix-sim in its Zenoh mode as the device `sn` (with the options `extra`), in this test's
// scouting group, its home a folder of its own.
class SimZenohDevice {
 public:
  SimZenohDevice(const std::string& sn, const std::vector<std::string>& extra)
      : env_({{"HOME", dir_.path().string()}, {"OVIX_ZENOH_PROTO", "unix"}}) {
    std::vector<std::string> args = {"--kind",  "hand2", "--bind", "127.0.0.1:0",
                                     "--zenoh", "--sn",  sn};
    args.insert(args.end(), extra.begin(), extra.end());
    test::RunOptions o;
    o.env = test::zenoh_namespace_env();
    sim_ = std::make_unique<test::Child>(test::bin_dir() / "ovix-sim", args, o);
    ready_ = sim_->read_line(10s).has_value();
  }
  bool ready() const { return ready_; }
  test::Child& sim() { return *sim_; }

  /// The client's router-role connect to the device at 127.0.0.1:7447.
  Result<std::shared_ptr<ClientManager>, ClientError> connect(DeviceRegistry& registry,
                                                              const std::string& sn) {
    ZenohConnectRequest request;
    request.alias = "zhand";
    request.device_id = sn;
    request.endpoint = "127.0.0.1:7447";
    request.role = ZenohSessionRole::Router;
    request.timeout = 10s;
    return connect_zenoh_endpoint(registry, request);
  }

 private:
  test::TempDir dir_;
  test::ScopedEnv env_;
  std::unique_ptr<test::Child> sim_;
  bool ready_ = false;
};

TEST(SimZenohE2e, RouterRoleSummaryPagesAndTimeSync) {
  Capture log;
  SimZenohDevice zenoh_device("ZS.1", {});
  ASSERT_TRUE(zenoh_device.ready());

  EXPECT_EQ(connect_endpoints(std::string("127.0.0.1:7447"), "unix"),
            std::optional<std::vector<std::string>>({"unix/127.0.0.1:7447"}));
  DeviceRegistry registry;
  auto device = zenoh_device.connect(registry, "ZS.1");
  ASSERT_TRUE(device.has_value()) << device.error().message() << "\n" << log.all();
  EXPECT_TRUE(log.has("Device connect: router role"));
  EXPECT_TRUE(log.has("Zenoh capability pages received: 1 page(s)"));
  EXPECT_EQ((*device)->serial_number(), "ZS.1");
  EXPECT_EQ((*device)->firmware_version(), "2.6.0");
  EXPECT_TRUE((*device)->find_resource_info("hand/joint_state").has_value());
  auto led = (*device)->get_resource_raw("led/brightness");
  ASSERT_TRUE(led.has_value()) << led.error().message();
  // The router role synchronises the device's clock; the device answers the apply "ok".
  EXPECT_TRUE(test::wait_until(
      [&] { return log.all().find("zenoh time-sync (initial): offset=") != std::string::npos; },
      10s, 10ms))
      << log.all();
  auto stream = (*device)->subscribe_resource_raw("hand/joint_state");
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(stream->receiver().recv_for(5s).has_value());
}

// A device that speaks the session protocol takes publications: typed values (encoded by the
// resource's encoding) and raw payloads are put on its topics and reach it.
TEST(SimZenohE2e, TypedAndRawPublicationsReachTheDevice) {
  Capture log;
  SimZenohDevice zenoh_device("ZS.2", {"--typed", "--trace"});
  ASSERT_TRUE(zenoh_device.ready());
  DeviceRegistry registry;
  auto device = zenoh_device.connect(registry, "ZS.2");
  ASSERT_TRUE(device.has_value()) << device.error().message() << "\n" << log.all();
  test::Child& sim = zenoh_device.sim();
  // Waits for the device's line of one put (other lines of its trace are passed over).
  const auto device_saw = [&](const std::string& path, std::span<const std::uint8_t> bytes) {
    const std::string line =
        fmt::format(R"({{"put":"{}","len":{},"fnv":{}}})", path, bytes.size(), sim::fnv1a(bytes));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const auto next = sim.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!next) return false;
      if (*next == line) return true;
    }
    return false;
  };

  auto typed = (*device)->publisher<core::JointCommandFrame>("typed/joint_commands");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  core::JointCommandFrame frame;
  frame.seq = 11;
  frame.joints[4].position = 0.75f;
  ASSERT_TRUE(typed->publish(frame));
  EXPECT_TRUE(device_saw("typed/joint_commands", core::compact_to_bytes(frame)));

  auto raw = (*device)->open_publisher_raw("hand/joint_command");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4};
  ASSERT_TRUE(raw->publish(payload));
  EXPECT_TRUE(device_saw("hand/joint_command", payload));

  // Once the connection is closed, a publication fails and puts nothing.
  ASSERT_TRUE((*device)->close_backend(std::nullopt));
  auto after = typed->publish(frame);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), ClientError::Kind::Disconnected);
}

}  // namespace
}  // namespace ovix::client::zenoh
