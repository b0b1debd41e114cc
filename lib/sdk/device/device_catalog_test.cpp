/*
 * Checks the device tables first as data, by looking up specs and the root-stream route, and then
 * in motion, by feeding encoded frames to the root decoder and to three of the hand's handlers.
 * Both tests fill a catalog of their own and send through in-memory broadcast channels, so they
 * need no device. The stream statistics are looked up in a global registry by serial number and
 * stream name, so the lag test takes a fresh serial for each case to keep one case's count out of
 * the next.
 */
#include "sdk/device/device_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/fingertip.hpp"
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
  // A raw fingertip topic is not cut from a root stream, so the lookup gives no route for it.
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
  // The flag is set before decoding while the channel itself stays usable. An empty receiver at
  // the end therefore shows that the decoder respects the flag, not that sending failed.
  auto diag_closed = make_closed_flag();
  diag_closed->store(true);  // the diagnostics subscription ended
  outputs.emplace("joint_diagnostics", FanoutOutput{diag_tx, diag_closed});

  core::RealtimeStreamFrame frame;
  frame.header.seq = 9;
  frame.num_joints = 1;
  frame.joints.resize(1);
  frame.joints[0].nid = 1;
  // 0.75 is exact in binary floating point, so the decoded position can be compared with plain
  // equality.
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

// Each hand-2 handler that reads a device stream of its own (the realtime split for a root stream
// opened without its fan-out, and each finger's image assembly): messages its input lost are
// counted against that stream and logged once per lag, and the handler goes on with the messages
// still kept.
// (Over 100 lines: the same lag shown on each handler in turn, beside each other.)
TEST(DeviceCatalog, HandHandlersCountAndLogWhatTheirInputLost) {
  using Payload = std::vector<std::uint8_t>;
  const auto realtime = [](std::uint32_t seq) {
    core::RealtimeStreamFrame frame;
    frame.header.seq = seq;
    frame.num_joints = 1;
    frame.joints.resize(1);
    frame.joints[0].nid = 1;
    return core::compact_to_bytes(frame);
  };
  // Chunks 1 to 3 each start an image; 4 and 5 carry one whole image.
  const auto chunk = [](std::uint32_t seq) {
    // The 17 bytes are split at 9: chunks 1 to 4 carry the first 9 bytes and chunk 5 the last 8.
    // After the lag, chunks 4 and 5 still join to the complete array.
    const Payload jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x20,
                          0x00, 0x30, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
    core::FingertipSensorData data;
    data.header.seq = seq;
    // The time repeats the sequence number, so the image completed by chunk 5 is recognised by the
    // key 5.
    data.header.timestamp_us = seq;
    data.data =
        seq == 5 ? Payload(jpeg.begin() + 9, jpeg.end()) : Payload(jpeg.begin(), jpeg.begin() + 9);
    return core::compact_to_bytes(data);
  };
  // An undecodable message gives nullopt, which fails the comparison with the expected key instead
  // of ending the test in a bad access.
  const auto states_seq = [](const Payload& m) -> std::optional<std::uint64_t> {
    auto states = core::compact_decode<core::JointStateFrame>(m);
    return states ? std::optional<std::uint64_t>(states->header.seq) : std::nullopt;
  };
  const auto diagnostics_seq = [](const Payload& m) -> std::optional<std::uint64_t> {
    auto diagnostics = core::compact_decode<core::JointDiagnosticsFrame>(m);
    return diagnostics ? std::optional<std::uint64_t>(diagnostics->header.seq) : std::nullopt;
  };
  // An image is known by the time of the chunk that completed it.
  const auto image_time = [](const Payload& m) -> std::optional<std::uint64_t> {
    auto image = core::compact_decode<core::FingertipImage>(m);
    return image ? std::optional<std::uint64_t>(image->header.timestamp_us) : std::nullopt;
  };
  // `stream` is the name the loss is counted under and can differ from `topic`: the ring finger's
  // image topic counts against its data stream. `target` and `line` must match the log record
  // exactly.
  struct Case {
    const char* topic;
    std::function<Payload(std::uint32_t)> input;
    std::function<std::optional<std::uint64_t>(const Payload&)> key;
    std::vector<std::uint64_t> produced;
    const char* stream;
    const char* target;
    const char* line;
  };
  const Case cases[] = {
      {"joint_states",
       realtime,
       states_seq,
       {4, 5},
       "realtime_stream",
       "ovix_sdk::devices::ovix_hand_2::handlers",
       "realtime_stream: lagged 3 messages"},
      {"joint_diagnostics",
       realtime,
       diagnostics_seq,
       {4, 5},
       "realtime_stream",
       "ovix_sdk::devices::ovix_hand_2::handlers",
       "realtime_stream: lagged 3 messages"},
      {"fingertip/ring/image",
       chunk,
       image_time,
       {5},
       "fingertip/ring/data",
       "ovix_sdk::devices::ovix_hand_2::handlers::fingertip_image",
       "fingertip/ring/image: lagged 3 chunks, dropping partial image"},
  };
  VirtualCatalogRegistry catalog;
  install_device_catalog(catalog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    auto handler = catalog.handler(core::kDeviceClassHand2, c.topic);
    ASSERT_TRUE(handler);
    const std::string sn = testing::fresh_serial("HAND-LAG-");
    auto store = std::make_shared<SdkParamStore>(sn, core::kDeviceClassHand2, std::nullopt,
                                                 toml::table{}, false);
    // Five messages into a channel that keeps two, before the handler reads any: three lost.
    auto [input, primary] = base::channel::make_broadcast<HubMessage>(2);
    for (std::uint32_t seq = 1; seq <= 5; ++seq) {
      (void)input.send(std::make_shared<const Payload>(c.input(seq)));
    }
    // The capture has to exist before the handler starts, because the lag is met at the handler's
    // first read.
    client::testing::LogCapture log;
    auto runtime = client::Runtime::create("hand-lag", 1);
    auto output = handler(std::move(primary), store, {}, *runtime);
    ASSERT_TRUE(output) << output.error().message();
    for (std::uint64_t key : c.produced) {
      auto message = output->recv_for(std::chrono::seconds(2));
      ASSERT_TRUE(message);
      EXPECT_EQ(c.key(**message), key);
    }
    auto stats = StreamStatsRegistry::global().find(sn, c.stream);
    ASSERT_TRUE(stats);
    // Five sent less two kept gives three. The lost messages come before message 4, so the outputs
    // received above show that the handler is already past the gap.
    EXPECT_EQ(stats->counters().lagged, 3u);
    std::size_t warned = 0;
    for (const auto& line : log.lines()) {
      // Each full match adds one. A total of 1 shows that the three lost messages share a single
      // warning instead of getting one each.
      warned +=
          line.level == base::log::Level::Warn && line.target == c.target && line.message == c.line;
    }
    EXPECT_EQ(warned, 1u) << log.all();

    // The input's end ends the handler's task before its runtime goes.
    { auto closing = std::move(input); }
    // With the sender gone, the handler's task should finish and drop its output. `Closed`
    // confirms that, whereas a timeout would mean the task is still running when the runtime shuts
    // down.
    auto end = output->recv_for(std::chrono::seconds(2));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, base::channel::ChannelErrc::Closed);
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace ovix::sdk
