// Recordings against simulated devices connected through the SDK manager: the joint states of
// the hand's 1 kHz realtime stream and the glove's 100 Hz tactile frames reach the file whole,
// in order, with no frame dropped on the way; a pause of a stream stalls its channel and its
// return recovers it; frames the device leaves out count as drops on a channel given a rate.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/json/reader.hpp"
#include "core/schema/types.hpp"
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

// Two worker threads for a recording's tasks (its timelines' reads block briefly).
struct Workers {
  Workers() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Workers() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

// Simulated devices connected under one home folder, each by a name of its own.
struct Sims {
  ~Sims() {
    for (const auto& [name, device] : devices) {
      (void)sdk::SdkManager::global().disconnect(name);
      sdk::stop_device_log(device.serial_number());
      sdk::stop_comm_diag_poll(device.serial_number());
    }
    sdk::flush_error_code_log(std::chrono::seconds(2));
  }
  // Starts and connects a simulator of `kind`; its serial number, or "" (a test failure).
  std::string add(const std::string& name, const std::string& kind, std::vector<std::string> args) {
    args.insert(args.begin(), "--device-layer");
    sims.push_back(test::start_sim(kind, args));
    auto connected = manager.connect(name, sims.back().address);
    EXPECT_TRUE(connected) << connected.error().message();
    if (!connected) return {};
    devices.emplace_back(name, std::move(*connected));
    return devices.back().second.serial_number();
  }
  recording::DeviceMap device_map() const {
    DeviceMap map;
    for (const auto& [name, device] : devices) map.emplace(device.serial_number(), device);
    return map;
  }
  sdk::testing::TestHome home;
  sdk::testing::DirectManager manager;
  std::vector<test::SimDevice> sims;
  std::vector<std::pair<std::string, sdk::OvixDevice>> devices;
};

ChannelConfig device_channel(const std::string& sn, const std::string& topic,
                             std::uint16_t schema_id, std::uint32_t rate_hz) {
  ChannelConfig c;
  c.topic = "/" + sn + "/" + topic;
  c.source_topic = topic;
  c.device_sn = sn;
  c.schema_id = schema_id;
  c.setting = rate_hz;
  return c;
}

// Records `config` for `length`; `during` sees the running handle (on the test's thread).
Result<RecordingSummary, RecorderError> record_for(
    const std::filesystem::path& path, const RecorderConfig& config, const DeviceMap& devices,
    std::chrono::milliseconds length, const std::function<void(RecordingHandle&)>& during = {}) {
  Workers workers;
  auto handle = start_recording(workers.io.get_executor(), path, config, devices);
  if (!handle) return fail(std::move(handle.error()));
  if (during) {
    during(*handle);
  } else {
    std::this_thread::sleep_for(length);
  }
  auto stopped = asio::co_spawn(workers.io, stop_recording(std::move(*handle)), asio::use_future);
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return stopped.get();
}

struct TopicFrames {
  std::vector<std::uint64_t> seqs;       // header sequence numbers, in file order
  std::vector<std::uint64_t> log_times;  // ns
};

// Each channel's messages by topic.
std::map<std::string, TopicFrames> frames_by_topic(const tm::StreamView& stream) {
  std::map<std::uint16_t, std::string> topics;
  for (const auto& c : stream.channels) topics[c.id] = c.topic;
  std::map<std::string, TopicFrames> out;
  for (const auto& m : stream.messages) {
    TopicFrames& f = out[topics[m.channel_id]];
    f.log_times.push_back(m.log_time);
    auto value = base::json::parse(m.data);
    if (!value || !value->is_object()) continue;
    const auto* header = value->as_object().find("header");
    if (header == nullptr) continue;
    f.seqs.push_back(*header->as_object().find("seq")->as_number().as_u64());
  }
  return out;
}

// "a->b" for each step of `seqs` that is not +1.
std::vector<std::string> sequence_gaps(const std::vector<std::uint64_t>& seqs) {
  std::vector<std::string> gaps;
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] != seqs[i - 1] + 1)
      gaps.push_back(std::to_string(seqs[i - 1]) + "->" + std::to_string(seqs[i]));
  }
  return gaps;
}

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
    seqs.push_back(
        *value->as_object().find("header")->as_object().find("seq")->as_number().as_u64());
  }
  EXPECT_FALSE(logs.has_prefix("FrameBuffer full"));
  ASSERT_GT(seqs.size(), 5000u) << "10 s at 1 kHz";
  std::vector<std::string> gaps;
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] != seqs[i - 1] + 1)
      gaps.push_back(std::to_string(seqs[i - 1]) + "->" + std::to_string(seqs[i]));
  }
  std::string related;
  for (const auto& m : logs.messages()) {
    if (m.find("lag") != std::string::npos || m.find("drop") != std::string::npos ||
        m.find("lost") != std::string::npos)
      related += m + "\n";
  }
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, first " << gaps.front() << "\n"
                            << related << "arrived: received " << arrived.received << " gaps "
                            << arrived.gaps << " reordered " << arrived.reordered << " lagged "
                            << arrived.lagged;
  EXPECT_GT(timeline, 10u);  // a snapshot every 200 ms
  tm::leave_for_check("recorder_sim_joint_states", bytes, {stream->messages});
}

TEST(RecordingOnTheSimulator, TactileAt100HzBesideJointStatesAt1kHzArriveWhole) {
  test::LogCapture logs;
  Sims sims;
  const std::string hand = sims.add("hand", "hand2", {"--realtime-hz", "1000"});
  const std::string glove = sims.add("glove", "glove", {"--topic-rate", "tactile:100"});
  ASSERT_FALSE(hand.empty() || glove.empty());
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(device_channel(hand, "joint_states", kJointStateSchemaId, 1000)));
  ASSERT_TRUE(config.add_channel(
      device_channel(glove, "tactile", core::schema_id_of<core::TactileFrame>, 100)));
  test::TempDir dir;
  const auto path = dir / "two.mcap";
  auto summary = record_for(path, config, sims.device_map(), std::chrono::seconds(10));
  ASSERT_TRUE(summary) << summary.error().message();

  const std::string bytes = tm::read_file_bytes(path.string());
  auto stream = tm::read_stream(bytes);
  ASSERT_TRUE(stream) << stream.error();
  auto frames = frames_by_topic(*stream);
  const auto& joints = frames["/" + hand + "/joint_states"];
  const auto& tactile = frames["/" + glove + "/tactile"];
  EXPECT_FALSE(logs.has_prefix("FrameBuffer full"));
  EXPECT_GT(joints.seqs.size(), 8000u) << "10 s at 1 kHz";
  EXPECT_GT(tactile.seqs.size(), 900u) << "10 s at 100 Hz";
  const auto joint_gaps = sequence_gaps(joints.seqs);
  const auto tactile_gaps = sequence_gaps(tactile.seqs);
  EXPECT_TRUE(joint_gaps.empty()) << joint_gaps.size() << " gaps, first " << joint_gaps.front();
  EXPECT_TRUE(tactile_gaps.empty())
      << tactile_gaps.size() << " gaps, first " << tactile_gaps.front();
  // A whole tactile frame: 24 x 31 taxels.
  for (const auto& m : stream->messages) {
    if (m.channel_id != stream->channels.back().id) continue;  // joint states, timeline, tactile
    auto value = base::json::parse(m.data);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_object().find("data")->as_array().size(), 744u);
    break;
  }
  tm::leave_for_check("recorder_sim_two_devices", bytes, {stream->messages});
}

// The glove pauses its tactile stream for 1.5 s, 2 s after the subscription: the channel (100 Hz,
// stall time-out 480 ms) is reported stalled, then recovered with the stall's length, and the file
// holds every frame (a pause loses none) with the pause between two log times.
TEST(RecordingOnTheSimulator, AStreamsPauseStallsItsChannelAndItsReturnRecoversIt) {
  Sims sims;
  const std::string glove = sims.add(
      "glove", "glove", {"--topic-rate", "tactile:100", "--topic-gap", "tactile:2000:1500"});
  ASSERT_FALSE(glove.empty());
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(
      device_channel(glove, "tactile", core::schema_id_of<core::TactileFrame>, 100)));
  test::TempDir dir;
  const auto path = dir / "gap.mcap";
  std::vector<QualitySnapshot> snapshots;
  auto summary = record_for(path, config, sims.device_map(), {}, [&](RecordingHandle& handle) {
    auto quality = handle.quality();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5500);
    while (std::chrono::steady_clock::now() < end) {
      if (quality.changed_for(std::chrono::milliseconds(100))) {
        snapshots.push_back(quality.borrow_and_update());
      }
    }
  });
  ASSERT_TRUE(summary) << summary.error().message();
  std::optional<std::size_t> stalled_at;
  std::optional<std::size_t> recovered_at;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    ASSERT_EQ(snapshots[i].channels.size(), 1u);
    const ChannelQuality& c = snapshots[i].channels[0];
    if (c.stalled && !stalled_at) stalled_at = i;
    if (stalled_at && !c.stalled && !recovered_at) {
      recovered_at = i;
      ASSERT_TRUE(c.last_stall_ms);
      // From the stall's notice (480 ms after the last frame, seen at the next 100 ms tick) to
      // the first frame after the pause.
      EXPECT_GE(*c.last_stall_ms, 800u);
      EXPECT_LE(*c.last_stall_ms, 1200u);
    }
  }
  ASSERT_TRUE(stalled_at) << snapshots.size() << " snapshots, none stalled";
  ASSERT_TRUE(recovered_at) << "stalled at snapshot " << *stalled_at << ", never recovered";
  for (std::size_t i = *recovered_at; i < snapshots.size(); ++i)
    EXPECT_FALSE(snapshots[i].channels[0].stalled);

  const std::string bytes = tm::read_file_bytes(path.string());
  auto stream = tm::read_stream(bytes);
  ASSERT_TRUE(stream) << stream.error();
  const auto tactile = frames_by_topic(*stream)["/" + glove + "/tactile"];
  EXPECT_TRUE(sequence_gaps(tactile.seqs).empty());
  std::uint64_t longest = 0;
  for (std::size_t i = 1; i < tactile.log_times.size(); ++i) {
    longest = std::max(longest, elapsed_ns(tactile.log_times[i], tactile.log_times[i - 1]));
  }
  EXPECT_GE(longest, 1'400'000'000u);
  EXPECT_LE(longest, 1'700'000'000u);
  tm::leave_for_check("recorder_sim_gap", bytes, {stream->messages});
}

// The glove leaves out every 10th tactile frame: the file misses exactly those sequence numbers,
// the simulator's trace counts them (and the frames sent), and the channel, given its 100 Hz,
// counts each as a drop once its warm-up second is over.
TEST(RecordingOnTheSimulator, FramesTheDeviceLeavesOutCountAsDropsOnARatedChannel) {
  Sims sims;
  const std::string glove =
      sims.add("glove", "glove",
               {"--trace", "--topic-rate", "tactile:100", "--topic-drop-every", "tactile:10"});
  ASSERT_FALSE(glove.empty());
  RecorderConfig config;
  ASSERT_TRUE(config.add_channel(
      device_channel(glove, "tactile", core::schema_id_of<core::TactileFrame>, 100)));
  test::TempDir dir;
  const auto path = dir / "drops.mcap";
  auto summary = record_for(path, config, sims.device_map(), std::chrono::seconds(5));
  ASSERT_TRUE(summary) << summary.error().message();

  const std::string bytes = tm::read_file_bytes(path.string());
  auto stream = tm::read_stream(bytes);
  ASSERT_TRUE(stream) << stream.error();
  const auto tactile = frames_by_topic(*stream)["/" + glove + "/tactile"];
  ASSERT_GT(tactile.seqs.size(), 300u);
  std::uint64_t missing = 0;
  std::uint64_t missing_after_warmup = 0;
  for (std::size_t i = 1; i < tactile.seqs.size(); ++i) {
    for (std::uint64_t s = tactile.seqs[i - 1] + 1; s < tactile.seqs[i]; ++s) {
      EXPECT_EQ((s + 1) % 10, 0u) << "sequence " << s << " is missing";
      ++missing;
      if (tactile.log_times[i] > tactile.log_times[0] + 1'000'000'000) ++missing_after_warmup;
    }
  }
  EXPECT_NEAR(static_cast<double>(missing), tactile.seqs.size() / 9.0, 2.0);
  // The channel counts a drop for each gap between arrivals (the file's log times) over 1.5
  // intervals, 15 ms, once its first second is over. A frame left out makes such a gap; a frame
  // that the host receives late (a sanitized or busy build) makes one too, and may hide the next
  // one by closing it. So the count is at least the left-out frames (a margin of 3: one stall
  // may cover two of them), and most of them make a gap of their own.
  ASSERT_EQ(tactile.log_times.size(), tactile.seqs.size());
  const std::uint64_t warmed_up = tactile.log_times[0] + 1'000'000'000;
  std::uint64_t gaps = 0;
  std::uint64_t gaps_of_left_out = 0;
  for (std::size_t i = 1; i < tactile.seqs.size(); ++i) {
    const std::uint64_t gap_us = elapsed_ns(tactile.log_times[i], tactile.log_times[i - 1]) / 1000;
    if (tactile.log_times[i] <= warmed_up || gap_us <= 15'000) continue;
    ++gaps;
    if (tactile.seqs[i] != tactile.seqs[i - 1] + 1) ++gaps_of_left_out;
  }
  EXPECT_EQ(summary->total_drops, gaps) << "arrival gaps over 15 ms after the warm-up";
  EXPECT_GE(gaps + 3, missing_after_warmup)
      << gaps_of_left_out << " of the gaps at a left-out frame";
  EXPECT_GE(2 * gaps_of_left_out, missing_after_warmup)
      << "missing after the warm-up " << missing_after_warmup << "; gaps of frames received late "
      << gaps - gaps_of_left_out;

  // The recording's session ends with the devices (the stream's counts in the trace).
  (void)sdk::SdkManager::global().disconnect("glove");
  std::optional<std::string> end_line;
  while (auto line = sims.sims[0].read_line(std::chrono::seconds(5))) {
    if (line->find(R"("stream_end":"tactile")") != std::string::npos) {
      end_line = *line;
      break;
    }
  }
  ASSERT_TRUE(end_line);
  auto counts = base::json::parse(*end_line);
  ASSERT_TRUE(counts);
  const auto sent = *counts->as_object().find("sent")->as_number().as_u64();
  const auto dropped = *counts->as_object().find("dropped")->as_number().as_u64();
  // The stream ran on after the stop until the disconnect: at least the file's frames were
  // sent, and one frame in ten of all it made was left out.
  EXPECT_GE(sent, tactile.seqs.size());
  EXPECT_GE(dropped, missing);
  EXPECT_EQ(dropped, (sent + dropped) / 10) << sent << " sent";
  tm::leave_for_check("recorder_sim_drops", bytes, {stream->messages});
}

}  // namespace
}  // namespace ovix::recording
