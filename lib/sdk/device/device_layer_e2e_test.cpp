// The device layer's readings, checks and stream handlers against the simulated hand
// (build/bin/ovix-sim --device-layer) over loopback, through the device client.

#include <gtest/gtest.h>

#include <chrono>

#include "client/manager/registry.hpp"
#include "client/testing/fast_options.hpp"
#include "client/testing/next_message.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/fingertip.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics.hpp"
#include "sdk/device/hand2/fingertip_image.hpp"
#include "sdk/device/hand2/hand2_handlers.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/faults/error_code_tasks.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"
#include "support/sim/launch.hpp"

namespace ovix::sdk {
namespace {

using client::testing::next_message;

using namespace std::chrono_literals;

// Members are destroyed in reverse order: the device handle goes first, then the registry, and the
// simulator last, so the connection is not left facing a device that has already gone.
struct Hand {
  test::SimDevice sim;
  client::DeviceRegistry registry;
  std::shared_ptr<client::ClientManager> device;
};

// Uses EXPECT because ASSERT cannot return from a function with a result. On a failed connection
// `device` stays null, so each test must assert it before use.
std::unique_ptr<Hand> connect_hand() {
  auto h = std::make_unique<Hand>();
  h->sim = test::start_sim("hand2", {"--device-layer", "--trace", "--fingertip-images"});
  EXPECT_FALSE(h->sim.address.empty());
  auto m = h->registry.connect_by_address("hand", h->sim.address, client::testing::fast_options());
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  if (m) h->device = *m;
  return h;
}

// A batch set can succeed as a call and still fail for single joints, so the test looks at both
// the reply's failure list and a fresh read of the modes. An empty difference text means that
// every joint took the wanted mode.
TEST(DeviceLayerE2E, ControlModeBatchSetWithReadBack) {
  auto h = connect_hand();
  ASSERT_TRUE(h->device);
  auto modes = h->device->get_resource_raw("control_mode");
  ASSERT_TRUE(modes) << modes.error().message();
  auto before = core::compact_decode<core::ControlModeVec>(*modes);
  ASSERT_TRUE(before);
  ASSERT_TRUE(check_joint_count("control_mode", before->joints.size()));

  core::ControlModeVec wanted;
  wanted.joints.assign(kHand2Joints, 1);
  auto reply = h->device->call_resource_raw("control_mode", core::compact_to_bytes(wanted));
  ASSERT_TRUE(reply) << reply.error().message();
  auto failures = check_batch_reply(*reply);
  ASSERT_TRUE(failures) << failures.error().message();
  EXPECT_TRUE(failures->empty());
  auto read =
      core::compact_decode<core::ControlModeVec>(*h->device->get_resource_raw("control_mode"));
  ASSERT_TRUE(read);
  EXPECT_EQ(control_mode_differences(wanted.joints, read->joints), "");

  // A mode the joints refuse is reported per joint, and the others are applied.
  wanted.joints.assign(kHand2Joints, 2);
  // Index 3 is the thumb's fourth joint, reported as thumb/S4. It alone gets the refused mode 9,
  // while the other joints ask for 2.
  wanted.joints[3] = 9;
  auto partly = check_batch_reply(
      *h->device->call_resource_raw("control_mode", core::compact_to_bytes(wanted)));
  ASSERT_TRUE(partly);
  EXPECT_EQ(*partly, (std::vector<std::string>{"thumb/S4: SET Error"}));
  read = core::compact_decode<core::ControlModeVec>(*h->device->get_resource_raw("control_mode"));
  // The refused joint still holds the 1 from the first set, which is printed as mit. The other
  // joints now read 2 as wanted, so they do not appear in the text.
  EXPECT_EQ(control_mode_differences(wanted.joints, read->joints),
            "thumb/S4: expected unknown(9), read mit");

  auto contract = h->device->get_resource_raw("index/S2/position_command_contract");
  ASSERT_TRUE(contract) << contract.error().message();
  EXPECT_EQ(core::compact_decode<std::uint16_t>(*contract).value(), 1);
}

TEST(DeviceLayerE2E, InjectedFaultGivesItsRaiseAndClearLines) {
  testing::TestHome home;
  ASSERT_TRUE(set_sdk_log_dir(home.path() / "logs"));
  auto h = connect_hand();
  ASSERT_TRUE(h->device);
  // Subscribing comes before the injection so that the raise cannot pass unseen.
  auto stream = h->device->subscribe_resource_raw("hms_codes");
  ASSERT_TRUE(stream) << stream.error().message();
  // The first two values identify the fault throughout: they are the key {7, 0x0001} in the
  // handler's state and appear as 07-0001 in the log lines.
  core::HmsErrorInject inject{7, 0x0001, 300};
  ASSERT_TRUE(h->device->set_resource_raw("hms_inject", core::compact_to_bytes(inject)));
  HandCodeStreamHandler handler("SIM-HAND");
  bool raised = false, cleared = false;
  // The deadline is checked between messages only, so a last wait of up to 2 s can run past the 10
  // s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cleared && std::chrono::steady_clock::now() < deadline) {
    auto message = next_message(*stream, 2s);
    ASSERT_TRUE(message);
    ASSERT_TRUE(handler.on_message(*message));
    const bool active = handler.state().active.contains({7, 0x0001});
    // Messages without the code count as cleared only after it has been seen. For example, absent,
    // present, absent gives cleared = false, false, true, so a quiet start does not end the loop
    // early.
    raised = raised || active;
    cleared = raised && !active;
  }
  ASSERT_TRUE(cleared);
  // Pending lines have to be in the file before it is read below.
  flush_error_code_log(5s);
  const std::string text = test::read_file(home.path() / "logs" / "error_codes.log");
  EXPECT_NE(text.find("SIM-HAND index_mcp_abd (F1S2) state=active error=01-07-0001(TestWarning)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SIM-HAND index_mcp_abd (F1S2) state=cleared error=01-07-0001"),
            std::string::npos)
      << text;
}

TEST(DeviceLayerE2E, FingertipImagesAndDiagnosticsFrames) {
  auto h = connect_hand();
  ASSERT_TRUE(h->device);
  auto chunks = h->device->subscribe_resource_raw("fingertip/index/data");
  ASSERT_TRUE(chunks) << chunks.error().message();
  FingertipImageHandler images(h->device->serial_number(), "index");
  std::optional<std::vector<std::uint8_t>> image;
  // The handler returns nothing until a chunk completes an image, and the subscription may begin
  // in the middle of one. The limit of 40 chunks keeps a stream that never completes an image from
  // looping forever.
  for (int i = 0; i < 40 && !image; ++i) {
    auto message = next_message(*chunks, 2s);
    ASSERT_TRUE(message);
    image = images.on_message(*message);
  }
  ASSERT_TRUE(image);
  auto decoded = core::compact_decode<core::FingertipImage>(*image);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64);
  EXPECT_EQ(decoded->height, 48);
  // The size is read from the image bytes themselves, which checks them against the width and
  // height fields tested above.
  EXPECT_EQ(jpeg_size(decoded->data), (JpegSize{64, 48}));

  auto frames = h->device->subscribe_resource_raw("diag_frame");
  ASSERT_TRUE(frames) << frames.error().message();
  auto message = next_message(*frames, 5s);
  ASSERT_TRUE(message);
  auto frame = core::compact_decode<core::DiagFrame>(*message);
  ASSERT_TRUE(frame);
  diagnostics::DiagnosticsTracker tracker;
  diagnostics::TickInput in;
  in.serial_number = h->device->serial_number();
  // Taking the frame's own time as the present makes its age zero, so the `live` result does not
  // depend on how the host's clock relates to the device's.
  in.now_us = frame->header.timestamp_us;
  in.frame = *frame;
  in.host.connected = true;
  // The full report counts 1 + 20 + 5 + 5 + 1 + 1 = 33 components; without the 5 fingertips and
  // the IMU, 27 remain.
  auto out = diagnostics::build_diagnostics(tracker, in);
  EXPECT_TRUE(out.full.live);
  EXPECT_EQ(out.full.level, diagnostics::DiagLevel::Ok);
  // Whole device, 20 joints, 5 buses, 5 fingertips, the palm IMU and the host link.
  EXPECT_EQ(out.full.components.size(), 33u);
  // Users do not see the fingertips and the IMU.
  EXPECT_EQ(out.filtered.components.size(), 27u);
}

}  // namespace
}  // namespace ovix::sdk
