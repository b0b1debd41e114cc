#include "sdk/device/device_catalog.hpp"

#include <gtest/gtest.h>

#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/device/virtual_resources.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"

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


// The split of the hand's realtime stream by a handler of its own (a root stream opened without
// its fan-out): messages its input lost are counted against the device's realtime stream and
// logged once per lag, and the split goes on with the messages still kept.
TEST(DeviceCatalog, TheRealtimeSplitCountsAndLogsWhatItsInputLost) {
  VirtualCatalogRegistry catalog;
  install_device_catalog(catalog);
  for (const char* topic : {"joint_states", "joint_diagnostics"}) {
    SCOPED_TRACE(topic);
    auto handler = catalog.handler(core::kDeviceClassHand2, topic);
    ASSERT_TRUE(handler);
    const std::string sn = testing::fresh_serial("SPLIT-LAG-");
    auto store = std::make_shared<SdkParamStore>(sn, core::kDeviceClassHand2, std::nullopt,
                                                 toml::table{}, false);
    // Five messages into a channel that keeps two, before the handler reads any: three lost.
    auto [input, primary] = base::channel::make_broadcast<HubMessage>(2);
    for (std::uint32_t seq = 1; seq <= 5; ++seq) {
      core::RealtimeStreamFrame frame;
      frame.header.seq = seq;
      frame.num_joints = 1;
      frame.joints.resize(1);
      frame.joints[0].nid = 1;
      (void)input.send(std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(frame)));
    }
    client::testing::LogCapture log;
    auto runtime = client::Runtime::create("split-lag", 1);
    auto output = handler(std::move(primary), store, {}, *runtime);
    ASSERT_TRUE(output) << output.error().message();
    for (std::uint32_t seq : {4u, 5u}) {
      auto message = output->recv_for(std::chrono::seconds(2));
      ASSERT_TRUE(message);
      const auto seq_of = [&]() -> std::optional<std::uint32_t> {
        if (std::string_view(topic) == "joint_states") {
          auto states = core::compact_decode<core::JointStateFrame>(**message);
          return states ? std::optional(states->header.seq) : std::nullopt;
        }
        auto diagnostics = core::compact_decode<core::JointDiagnosticsFrame>(**message);
        return diagnostics ? std::optional(diagnostics->header.seq) : std::nullopt;
      };
      EXPECT_EQ(seq_of(), seq);
    }
    auto stats = StreamStatsRegistry::global().find(sn, "realtime_stream");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->counters().lagged, 3u);
    std::size_t warned = 0;
    for (const auto& line : log.lines()) {
      warned += line.level == base::log::Level::warn &&
                line.target == "ovix_sdk::devices::ovix_hand_2::handlers" &&
                line.message == "realtime_stream: lagged 3 messages";
    }
    EXPECT_EQ(warned, 1u) << log.all();

    // The input's end ends the handler's task before its runtime goes.
    { auto closing = std::move(input); }
    auto end = output->recv_for(std::chrono::seconds(2));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, base::channel::ChannelErrc::kClosed);
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace ovix::sdk
