// The device client over the USB serial transport, against the simulated device serving a
// pseudo-terminal: the whole connect flow, requests and a fragmented stream, through line noise,
// false frame starts, oversized false headers and frames split across reads.

#include <gtest/gtest.h>

#include "client/manager/registry.hpp"
#include "client/testing/fast_options.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/values.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;

ConnectOptions fast_options() { return testing::fast_options(1500); }

// Stands in for a discovery result: the address is the path of the serial port, and the fields not
// set here keep their defaults.
DeviceInfo usb_record(const std::string& port) {
  DeviceInfo d;
  d.address = port;
  d.transport = DeviceTransport::Usb;
  d.device_type = core::kDeviceClassGlove;
  return d;
}

// Each row gets its own simulator and registry and runs the same steps, so a disturbed line has to
// give the same results as the clean one. A failed ASSERT leaves the whole test, and later rows
// then do not run.
TEST(UsbClientE2E, ConnectsAndWorksThroughALineWithNoiseAndSplitFrames) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"clean line", {"--pty"}},
      {"noise and oversized headers", {"--pty", "--serial-noise"}},
      {"noise and split frames", {"--pty", "--serial-noise", "--serial-chunk", "7"}},
  };
  for (const Row& row : rows) {
    testing::LogCapture log;
    auto sim = test::start_sim("glove", row.args);
    ASSERT_FALSE(sim.address.empty()) << row.name;
    ASSERT_TRUE(sim.address.starts_with("/dev/pts/")) << sim.address;
    DeviceRegistry registry;
    auto m =
        registry.connect_discovered("glove", "usb-glove", usb_record(sim.address), fast_options());
    ASSERT_TRUE(m) << row.name << ": " << m.error().message();
    auto device = *m;
    EXPECT_EQ(device->serial_number(), sim.sn) << row.name;
    // Without this, two empty serial numbers would pass the comparison above.
    EXPECT_FALSE(sim.sn.empty()) << row.name;
    EXPECT_EQ(device->device_info().transport, DeviceTransport::Usb);
    EXPECT_EQ(device->list_resource_infos().size(), 12u) << row.name;
    auto hw = device->hardware_info();
    ASSERT_TRUE(hw) << row.name;
    EXPECT_TRUE(hw->has_version);
    EXPECT_EQ(hw->major, 1);

    ASSERT_TRUE(device->set_resource_raw("led/brightness", std::vector<std::uint8_t>{9}))
        << row.name;
    auto led = device->get_resource_raw("led/brightness");
    ASSERT_TRUE(led) << row.name << ": " << led.error().message();
    EXPECT_EQ(*led, std::vector<std::uint8_t>{9});
    // Comparing a long payload as a whole shows a byte that was lost, doubled or let in from the
    // noise.
    const std::vector<std::uint8_t> request(600, 0xA5);
    auto echoed = device->call_resource_raw("action/echo", request);
    ASSERT_TRUE(echoed) << row.name << ": " << echoed.error().message();
    EXPECT_EQ(*echoed, request);

    auto stream = device->subscribe_resource_raw("glove/tactile");
    ASSERT_TRUE(stream) << row.name << ": " << stream.error().message();
    for (int i = 0; i < 2; ++i) {
      std::optional<std::vector<std::uint8_t>> message;
      // A receive that brings nothing is tried again, up to ten waits of 2 s, so one slow or
      // failed receive does not fail the row.
      for (int tries = 0; tries < 10 && !message; ++tries) {
        auto r = stream->receiver().recv_for(2s);
        if (r) message = std::vector<std::uint8_t>(**r);
      }
      ASSERT_TRUE(message) << row.name;
      auto frame = core::compact_decode<core::TactileGloveFrame>(*message);
      ASSERT_TRUE(frame) << row.name;
      // The expected frame is rebuilt from the sequence and timestamp that arrived, then encoded
      // and compared byte for byte. The test therefore need not know which frame the subscription
      // starts with, and a gap between two messages is no failure.
      EXPECT_EQ(core::compact_to_bytes(sim::tactile_frame(frame->sequence, frame->timestamp_ms)),
                *message)
          << row.name;
    }
    // The clean row has one argument and the noisy ones two and four. The log line proves that a
    // false header really reached the parser and was skipped; otherwise these rows could pass
    // without having tested it.
    if (row.args.size() > 1) {
      EXPECT_TRUE(log.has("Frame too large: 2020 bytes (max=1500), skipping")) << row.name;
    }
    EXPECT_TRUE(registry.disconnect_device("glove", 0)) << row.name;
  }
}

// The directory in the path does not exist, so opening the port fails before any device is
// involved. The failed connect must also leave no alias behind in the registry.
TEST(UsbClientE2E, APortThatCannotBeOpenedIsATransportError) {
  DeviceRegistry registry;
  auto m = registry.connect_discovered("glove", "usb-glove", usb_record("/nonexistent/ttyACM9"),
                                       fast_options());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ClientError::Kind::Transport);
  EXPECT_TRUE(registry.list_aliases().empty());
}

}  // namespace
}  // namespace ovix::client
