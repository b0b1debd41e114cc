// A connect that fails, as telemetry records it: one "error.handshake_fail" event whose reason
// says what failed but neither where nor which device (no address, no port, no serial number),
// for refusals of the client and of a simulated device on loopback. (None of these texts
// carries an address of its own; the scrubbing of texts that do is usage_events_test's.)

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"

namespace ovix::sdk {
namespace {

TEST(HandshakeTelemetry, ARefusedConnectLeavesNoAddressInItsEvent) {
  const auto& queue = testing::started_process_telemetry();
  const auto reasons = [&] {
    process_telemetry().flush();
    std::vector<std::string> out;
    for (const auto& e : testing::queued_events_named(queue, "error.handshake_fail"))
      out.push_back(e.properties);
    return out;
  };
  // A device that refuses the session (HELLO answered "session already exists").
  test::SimDevice refusing =
      test::start_sim("glove", {"--sn", "ZG1K000000004242", "--reply-status", "0x02:19"});
  ASSERT_FALSE(refusing.address.empty());
  struct Case {
    const char* name;
    std::string address;
    std::string reason_start;
  };
  const Case cases[] = {
      {"a device that refuses the session", refusing.address, "Session already exists on device"},
      {"a port the client cannot use", "127.0.0.1:70000", "Internal error: Transport error: "},
      {"an IPv6 address", "[::1]:7400", "Internal error: Transport error: "},
  };
  testing::DirectManager manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = reasons().size();
    auto connected = manager.connect("handshake_probe", c.address);
    ASSERT_FALSE(connected);
    const auto after = reasons();
    ASSERT_EQ(after.size(), before + 1) << connected.error().message();
    const auto properties = base::json::parse(after.back());
    ASSERT_TRUE(properties) << after.back();
    const auto* reason = properties->find("payload")->find("reason");
    ASSERT_TRUE(reason && reason->is_string()) << after.back();
    EXPECT_TRUE(reason->as_string().starts_with(c.reason_start)) << after.back();
    const std::string port = c.address.substr(c.address.rfind(':') + 1);
    for (const std::string& secret :
         {std::string("127.0.0.1"), ":" + port, std::string("ZG1K000000004242")}) {
      EXPECT_EQ(after.back().find(secret), std::string::npos) << secret << " in " << after.back();
    }
    EXPECT_EQ(properties->find("sn"), nullptr) << "recorded without a device";
  }
}

}  // namespace
}  // namespace ovix::sdk
