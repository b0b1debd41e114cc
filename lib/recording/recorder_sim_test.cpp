// A recording against the simulated hand, connected through the SDK manager: the joint states of
// its 1 kHz realtime stream reach the file whole, in order, with no frame dropped on the way.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/json/reader.hpp"
#include "recording/recorder.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/stream_stats.hpp"
#include "support/log_capture.hpp"
#include "support/mcap/check_dir.hpp"
#include "support/mcap/reader.hpp"
#include "support/temp_dir.hpp"

namespace ovix::recording {
namespace {

namespace tm = ovix::test::mcap;

TEST(RecordingOnTheSimulator, JointStatesAt1kHzArriveWholeAndInOrder) {
  test::LogCapture logs;
  sdk::testing::ConnectedSim hand("hand2", {"--device-layer", "--realtime-hz", "1000"});
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  test::TempDir dir;
  const auto path = dir / "sim.mcap";
  RecorderConfig config;
  ChannelConfig joints;
  joints.topic = "/" + sn + "/joint_states";
  joints.source_topic = "joint_states";
  joints.device_sn = sn;
  joints.schema_id = kJointStateSchemaId;
  joints.setting = 1000;
  ASSERT_TRUE(config.add_channel(joints));
  DeviceMap devices{{sn, *hand.device}};
  auto handle = start_recording(io.get_executor(), path, config, devices);
  ASSERT_TRUE(handle) << handle.error().message();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  auto stopped = asio::co_spawn(io, stop_recording(std::move(*handle)), asio::use_future);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto summary = stopped.get();
  ASSERT_TRUE(summary) << summary.error().message();
  work.reset();
  for (auto& t : threads) t.join();
  // What the SDK saw arrive from the device (gaps in the device's own counter).
  const auto arrived = sdk::StreamStatsRegistry::global().device_totals(sn);

  const std::string bytes = tm::read_file_bytes(path.string());
  auto stream = tm::read_stream(bytes);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->channels.size(), 2u);  // the joint states and their control-mode timeline
  std::vector<std::uint64_t> seqs;
  std::size_t timeline = 0;
  for (const auto& m : stream->messages) {
    if (m.channel_id != stream->channels[0].id) {
      ++timeline;
      continue;
    }
    auto value = base::json::parse(m.data);
    ASSERT_TRUE(value);
    seqs.push_back(*value->as_object().find("header")->as_object().find("seq")->as_number().as_u64());
  }
  EXPECT_FALSE(logs.has_prefix("FrameBuffer full"));
  ASSERT_GT(seqs.size(), 5000u) << "10 s at 1 kHz";
  std::vector<std::string> gaps;
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] != seqs[i - 1] + 1) gaps.push_back(std::to_string(seqs[i - 1]) + "->" + std::to_string(seqs[i]));
  }
  std::string related;
  for (const auto& m : logs.messages()) {
    if (m.find("lag") != std::string::npos || m.find("drop") != std::string::npos || m.find("lost") != std::string::npos) related += m + "\n";
  }
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, first " << gaps.front() << "\n" << related
                            << "arrived: received " << arrived.received << " gaps " << arrived.gaps
                            << " reordered " << arrived.reordered << " lagged " << arrived.lagged;
  EXPECT_GT(timeline, 10u);  // a snapshot every 200 ms
  tm::leave_for_check("recorder_sim_joint_states", bytes, {stream->messages});
}

}  // namespace
}  // namespace ovix::recording
