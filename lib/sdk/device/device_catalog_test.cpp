#include "sdk/device/device_catalog.hpp"

#include <gtest/gtest.h>

#include "core/compact/compact.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/device/virtual_resources.hpp"

namespace ovix::sdk {
namespace {

TEST(DeviceCatalog, TablesAndTheHandsRootStream) {
  VirtualCatalogRegistry catalog;
  install_device_catalog(catalog);
  EXPECT_EQ(catalog.specs(core::kDeviceClassGlove).size(), 47u);
  EXPECT_EQ(catalog.specs(core::kDeviceClassHand2).size(), 13u);
  EXPECT_NE(catalog.find(core::kDeviceClassHand2, "joint_diagnostics"), nullptr);
  EXPECT_FALSE(catalog.root_stream(core::kDeviceClassHand2, "fingertip/thumb/data"));
  auto route = catalog.root_stream(core::kDeviceClassHand2, "joint_states");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->root, "realtime_stream");

  auto decoder = route->make_decoder(nullptr);
  ASSERT_TRUE(decoder);
  auto [states_tx, states_rx] = base::channel::make_broadcast<HubMessage>(8);
  auto [diag_tx, diag_rx] = base::channel::make_broadcast<HubMessage>(8);
  FanoutOutputs outputs;
  outputs.emplace("joint_states", FanoutOutput{states_tx, make_closed_flag()});
  auto diag_closed = make_closed_flag();
  diag_closed->store(true);  // the diagnostics subscription ended
  outputs.emplace("joint_diagnostics", FanoutOutput{diag_tx, diag_closed});

  core::RealtimeStreamFrame frame;
  frame.header.seq = 9;
  frame.num_joints = 1;
  frame.joints.resize(1);
  frame.joints[0].nid = 1;
  frame.joints[0].pos_rad_jnt_fb = 0.75f;
  decoder->decode(core::compact_to_bytes(frame), outputs);
  auto message = states_rx.try_recv();
  ASSERT_TRUE(message);
  auto states = core::compact_decode<core::JointStateFrame>(**message);
  ASSERT_TRUE(states);
  EXPECT_EQ(states->header.seq, 9u);
  EXPECT_EQ(states->joints[0].position, 0.75f);
  EXPECT_FALSE(diag_rx.try_recv());
}

}  // namespace
}  // namespace ovix::sdk
