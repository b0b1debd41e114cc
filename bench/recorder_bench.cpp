// The recorder end to end: `start_recording` of a hand's joint states (1 kHz) and a glove's
// tactile frames (744 values, 100 Hz), fed as compact payloads through fake device connections
// (the path of a device subscription: client stream, hub, typed decode), LZ4 chunks of 4 MiB, into
// a file under TMPDIR. The recording runs on the hub's runtime, as `record teleop` starts it, and
// the fake streams are as deep as a real connection's. Paced at those rates
// (OVIX_RECORDER_BENCH_SECONDS, 60 by default), then at 20 times them
// (OVIX_RECORDER_BENCH_FAST_SECONDS, 10 by default). Measured: the process's CPU time per written
// message without the feeding thread's, and loss (messages in the file against sent, "FrameBuffer
// full" warnings). The limit runs in the same program: our MCAP writer alone writing the same
// messages' JSON texts (bench/mcap_bench.cpp's path), CPU per message; the ratio ours / limit is
// printed at exit. Beside it the anchor: the same messages, one second of both topics cycled over
// the same seconds, recorded by one thread that decodes each compact payload, writes its JSON text
// and appends it to an LZ4-chunked file through the public MCAP C++ writer
// (bench/support/anchor_loop.hpp); the ratio ours / anchor is printed too (goal 2), and for the
// paced case its ratio to the same loop paced as its messages come. Also printed:
// the allocations of `drain` on an empty source and of `try_recv` on an empty FrameBuffer.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/stream/manager.hpp"
#include "client/typed/payload_codec.hpp"
#include "core/codec/json_write.hpp"
#include "core/schema/types.hpp"
#include "mcap/writer.hpp"
#include "platform/temp_entry.hpp"
#include "recording/frame_buffer.hpp"
#include "recording/recorder.hpp"
#include "recording/sources/open.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "sdk/subscription_hub/hub_task.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/subscription_hub/testing/fake_hub_client.hpp"  // message_bytes
#include "sdk/typed/typed_test_support.hpp"
#include "support/anchor_loop.hpp"
#include "support/checks.hpp"
#include "support/child_run.hpp"
#include "support/cpu_time.hpp"
#include "support/log_capture.hpp"
#include "support/mcap/reader.hpp"
#include "support/recording_frames.hpp"

// Every allocation of the measuring thread is counted (`t_allocations`).
#include "support/counting_new.hpp"

namespace {

namespace core = ovix::core;
namespace rec = ovix::recording;
namespace sdk = ovix::sdk;
namespace tm = ovix::test::mcap;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "BENCH-HAND-1";
constexpr const char* kGloveSerial = "BENCH-GLOVE-1";
constexpr std::uint16_t kTactileSchema = core::schema_id_of<core::TactileFrame>;

using ovix::bench::cpu_seconds;
using ovix::bench::seconds_from_env;

// The messages, encoded ahead: compact payloads to feed, JSON texts for the limit.
struct Messages {
  std::vector<std::vector<std::uint8_t>> joint_compact, tactile_compact;
  std::vector<std::string> joint_json, tactile_json;
};

const Messages& messages() {
  static const Messages m = [] {
    Messages out;
    for (int f = 0; f < 1000; ++f) {
      const auto frame = ovix::bench::bench_joint_frame(f);
      out.joint_compact.push_back(*ovix::client::encode_stream_payload(frame, 0));
      out.joint_json.push_back(core::codec::to_json_text(frame));
    }
    for (int f = 0; f < 100; ++f) {
      const auto frame = ovix::bench::bench_tactile_frame(f);
      out.tactile_compact.push_back(*ovix::client::encode_stream_payload(frame, 0));
      out.tactile_json.push_back(core::codec::to_json_text(frame));
    }
    return out;
  }();
  return m;
}

// Two devices, one topic each, whose streams the bench feeds through their connections'
// backends (the path of a device subscription from the client up through the hub).
struct BenchDevice {
  BenchDevice(std::string sn, std::string topic, std::uint16_t schema)
      : fake({{std::move(topic), schema, ovix::client::kAccessSub}}, false, 2, "bench-" + sn, sn),
        device(sdk::OvixDevice::create(fake.connection, false)) {
    // As deep as a real connection's streams: a burst of the fast case is not lost here.
    fake.state->stream_capacity = ovix::client::kStreamChannelCapacity;
  }
  ~BenchDevice() { sdk::SubscriptionHub::global()->unregister_device(device.serial_number()); }
  // Sends on the newest stream opened; false when none is open or it is closed.
  bool send(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(fake.state->mutex);
    if (fake.state->streams.empty()) return false;
    return static_cast<bool>(fake.state->streams.back().send(sdk::testing::message_bytes(bytes)));
  }
  sdk::testing::FakeDevice fake;
  sdk::OvixDevice device;
};

struct BenchDevices {
  BenchDevice hand{kSerial, "joint_states", 330};
  BenchDevice glove{kGloveSerial, "tactile", kTactileSchema};
};

struct Outcome {
  double cpu_per_message_us = 0;
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  std::uint64_t frame_buffer_full = 0;
};
/// The messages sent that the file does not hold.
std::uint64_t lost(const Outcome& o) { return o.sent - std::min(o.sent, o.written); }
std::map<std::string, Outcome>& outcomes() {
  static auto* all = new std::map<std::string, Outcome>;  // printed by a static object at exit
  return *all;
}

// Feeds `seconds` of both topics at `scale` times their rates, one batch per millisecond;
// returns the messages sent and the feeding thread's CPU time.
std::pair<std::uint64_t, double> feed(BenchDevices& devices, int scale, double seconds) {
  const Messages& m = messages();
  const double cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = Clock::now();
  const auto ticks = static_cast<std::uint64_t>(seconds * 1000.0);
  std::uint64_t sent = 0, joints = 0, tactile = 0;
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    for (int i = 0; i < scale; ++i) {
      sent += devices.hand.send(m.joint_compact[joints++ % m.joint_compact.size()]) ? 1 : 0;
    }
    // 100 Hz times the scale: `scale` frames every 10 ms, spread over the ten ticks.
    const std::uint64_t due = (tick + 1) * static_cast<std::uint64_t>(scale) / 10;
    while (tactile < due) {
      sent += devices.glove.send(m.tactile_compact[tactile++ % m.tactile_compact.size()]) ? 1 : 0;
    }
  }
  return {sent, cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start};
}

std::filesystem::path bench_file(const std::string& name) {
  return ovix::platform::temp_folder() / ("ovix_recorder_bench_" + name + ".mcap");
}

void BM_Recorder(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const double seconds = scale == 1 ? seconds_from_env("OVIX_RECORDER_BENCH_SECONDS", 60)
                                    : seconds_from_env("OVIX_RECORDER_BENCH_FAST_SECONDS", 10);
  const std::string key = scale == 1 ? "paced" : "20x";
  for (auto _ : state) {
    ovix::test::LogCapture logs;
    sdk::testing::TestHome home;
    BenchDevices bench;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    const auto path = bench_file(key);
    std::filesystem::remove(path);
    rec::RecorderConfig config;
    rec::ChannelConfig joints;
    joints.topic = std::string("/") + kSerial + "/joint_states";
    joints.source_topic = "joint_states";
    joints.device_sn = kSerial;
    joints.schema_id = 330;
    joints.setting = 1000 * scale;
    rec::ChannelConfig tactile = joints;
    tactile.topic = std::string("/") + kGloveSerial + "/tactile";
    tactile.device_sn = kGloveSerial;
    tactile.source_topic = "tactile";
    tactile.schema_id = kTactileSchema;
    tactile.setting = 100 * scale;
    (void)config.add_channel(joints);
    (void)config.add_channel(tactile);
    rec::DeviceMap devices{{kSerial, bench.hand.device}, {kGloveSerial, bench.glove.device}};
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Where `record teleop` runs it: the channel recorders take each message on the hub's
    // thread that forwards it.
    auto handle = rec::start_recording(sdk::hub_runtime().executor(), path, config, devices);
    if (!handle) {
      state.SkipWithError(handle.error().message().c_str());
      work.reset();
      for (auto& t : threads) t.join();
      return;
    }
    std::uint64_t sent = 0;
    double feeder_cpu = 0;
    std::thread feeder([&] { std::tie(sent, feeder_cpu) = feed(bench, scale, seconds); });
    feeder.join();
    // The stop cuts what is still on its way (the channel recorders end at once): let the last
    // messages sent reach the file first, so that "lost" counts what the recording lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto stopped = asio::co_spawn(io, rec::stop_recording(std::move(*handle)), asio::use_future);
    auto summary = stopped.get();
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start - feeder_cpu;
    work.reset();
    for (auto& t : threads) t.join();
    if (!summary) {
      state.SkipWithError(summary.error().message().c_str());
      return;
    }
    std::uint64_t written = 0;
    {
      const std::string bytes = tm::read_file_bytes(path.string());
      auto stream = tm::read_stream(bytes);
      if (!stream) {
        state.SkipWithError(stream.error().c_str());
        return;
      }
      for (const auto& msg : stream->messages) {
        // The data channels' messages (the joint states' control-mode timeline is not fed).
        if (msg.data.find("\"header\"") != std::string::npos) ++written;
      }
    }
    std::filesystem::remove(path);
    std::uint64_t full = 0;
    for (const auto& line : logs.messages()) full += line.starts_with("FrameBuffer full") ? 1 : 0;
    Outcome o{cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, written)), sent, written,
              full};
    outcomes()[key] = o;
    state.counters["cpu_us_per_message"] = o.cpu_per_message_us;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["lost"] = static_cast<double>(lost(o));
    state.counters["framebuffer_full"] = static_cast<double>(o.frame_buffer_full);
  }
}

// The limit: our MCAP writer alone, the same JSON texts in the same order (one second of
// both topics, cycled for `seconds` of messages), CPU per message.
void BM_WriterLimit(benchmark::State& state) {
  const Messages& m = messages();
  const double seconds = seconds_from_env("OVIX_RECORDER_BENCH_SECONDS", 60);
  const auto path = bench_file("limit");
  for (auto _ : state) {
    std::filesystem::remove(path);
    const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    auto output = ovix::mcap::FileOutput::create(path, ovix::platform::ExistingFile::Fail);
    auto writer =
        ovix::mcap::Writer::open(std::move(*output), {.compression = ovix::mcap::Compression::Lz4,
                                                      .chunk_size = rec::kDefaultChunkSize,
                                                      .compression_level = 0});
    auto joints = writer->add_channel(0, "/joint_states", "json");
    auto tactile = writer->add_channel(0, "/tactile", "json");
    std::uint64_t count = 0;
    const auto ticks = static_cast<std::uint64_t>(seconds * 1000.0);
    for (std::uint64_t tick = 0; tick < ticks; ++tick) {
      const std::uint64_t t = 1712000000000000000ull + tick * 1'000'000ull;
      const std::string& j = m.joint_json[tick % m.joint_json.size()];
      (void)writer->write_message({*joints,
                                   static_cast<std::uint32_t>(count++),
                                   t,
                                   t,
                                   {reinterpret_cast<const std::uint8_t*>(j.data()), j.size()}});
      if (tick % 10 == 9) {
        const std::string& p = m.tactile_json[(tick / 10) % m.tactile_json.size()];
        (void)writer->write_message({*tactile,
                                     static_cast<std::uint32_t>(count++),
                                     t,
                                     t,
                                     {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}});
      }
    }
    (void)writer->finish();
    const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    outcomes()["limit"] = {cpu * 1e6 / static_cast<double>(count), count, count, 0};
    state.counters["cpu_us_per_message"] = outcomes()["limit"].cpu_per_message_us;
  }
  std::filesystem::remove(path);
}

#ifdef OVIX_HAVE_ANCHOR
// The anchor: one second of both topics as the devices send them (joint states every
// millisecond, a tactile frame every tenth), cycled over the paced case's seconds.
void BM_AnchorLimit(benchmark::State& state) {
  const Messages& m = messages();
  const double seconds = seconds_from_env("OVIX_RECORDER_BENCH_SECONDS", 60);
  std::vector<ovix::bench::AnchorMessage> second;
  for (std::uint64_t tick = 0; tick < 1000; ++tick) {
    const std::uint64_t t = 1712000000000000000ull + tick * 1'000'000ull;
    second.push_back({0, 330, m.joint_compact[tick % m.joint_compact.size()], {}, t, t});
    if (tick % 10 == 9)
      second.push_back({1, kTactileSchema, m.tactile_compact[tick / 10], {}, t, t});
  }
  const bool paced = state.range(0) != 0;
  // Paced: each message waited for at its time, as the paced case's messages come; over at
  // most 10 s, which the per-message figure needs.
  const double span = paced ? std::min(seconds, 10.0) : seconds;
  for (auto _ : state) {
    auto figures =
        ovix::bench::run_anchor_loop({"/joint_states", "/tactile"}, second, bench_file("anchor"),
                                     static_cast<std::uint64_t>(span * 1100.0), paced);
    if (!figures) {
      state.SkipWithError("the anchor loop failed");
      return;
    }
    outcomes()[paced ? "anchor paced" : "anchor"] = {figures->cpu_us_per_message, figures->messages,
                                                     figures->messages, 0};
    state.counters["cpu_us_per_message"] = figures->cpu_us_per_message;
  }
}
BENCHMARK(BM_AnchorLimit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// Allocations of `drain` on an empty subscription source and of `try_recv` on an empty
// FrameBuffer, over 10,000 calls each.
void BM_EmptyReceives(benchmark::State& state) {
  sdk::testing::TestHome home;
  BenchDevices bench;
  auto source = rec::open_recording_subscription(bench.hand.device, 330, "joint_states");
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return;
  }
  auto [tx, rx] = rec::make_frame_buffer();
  (*source)->drain();  // warm: what a first call sets up once
  (void)rx.try_recv();
  for (auto _ : state) {
    const std::uint64_t before = t_allocations;
    for (int i = 0; i < 10000; ++i) (*source)->drain();
    const std::uint64_t drains = t_allocations - before;
    const std::uint64_t mid = t_allocations;
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(rx.try_recv());
    const std::uint64_t receives = t_allocations - mid;
    state.counters["drain_allocations"] = static_cast<double>(drains);
    state.counters["try_recv_allocations"] = static_cast<double>(receives);
    std::printf(
        "empty drain: %llu allocations over 10000 calls; empty FrameBuffer try_recv: %llu\n",
        static_cast<unsigned long long>(drains), static_cast<unsigned long long>(receives));
  }
}

void print_report() {
  auto& all = outcomes();
  std::printf("\nrecorder bench (CPU per written message, feeding thread excluded):\n");
  const auto limit = all.find("limit");
  const auto anchor = all.find("anchor");
  const auto anchor_paced = all.find("anchor paced");
  for (const auto& [it, what] :
       {std::pair{anchor, "one thread: decode, JSON, public MCAP writer, LZ4 chunks"},
        std::pair{anchor_paced,
                  "the same loop, sleeping until each message is due, as the "
                  "paced case's messages come"}}) {
    if (it == all.end()) continue;
    std::printf("  %s (%s) %.2f us/message over %llu\n", it->first.c_str(), what,
                it->second.cpu_per_message_us, static_cast<unsigned long long>(it->second.written));
  }
  for (const auto& [key, o] : all) {
    if (key == "limit" || key.starts_with("anchor")) continue;
    std::printf(
        "  %-6s %.2f us/message, sent %llu, in file %llu, lost %llu, \"FrameBuffer full\" %llu",
        key.c_str(), o.cpu_per_message_us, static_cast<unsigned long long>(o.sent),
        static_cast<unsigned long long>(o.written), static_cast<unsigned long long>(lost(o)),
        static_cast<unsigned long long>(o.frame_buffer_full));
    if (limit != all.end() && limit->second.cpu_per_message_us > 0) {
      std::printf("; ratio to the writer alone (%.2f us/message): %.2f",
                  limit->second.cpu_per_message_us,
                  o.cpu_per_message_us / limit->second.cpu_per_message_us);
    }
    if (anchor != all.end() && anchor->second.cpu_per_message_us > 0) {
      std::printf("; ratio to the anchor: %.2f (goal 2)",
                  o.cpu_per_message_us / anchor->second.cpu_per_message_us);
    }
    if (key == "paced" && anchor_paced != all.end() &&
        anchor_paced->second.cpu_per_message_us > 0) {
      std::printf("; ratio to the anchor paced: %.2f",
                  o.cpu_per_message_us / anchor_paced->second.cpu_per_message_us);
    }
    std::printf("\n");
  }
}

// Paced, the recording sleeps as its messages come, and so does the anchor paced the same way:
// 2.04 to 3.23 times the anchor that takes them back to back on this machine (the higher in its
// slow hours, as with record teleop), 1.02 to 1.39 the paced one.
constexpr double kPacedRatioMeasured = 3.3;

// The ratio of `key`'s CPU per message to `anchor`'s; none when either did not run.
std::optional<double> ratio_of(const std::string& key, const std::string& anchor) {
  const auto& all = outcomes();
  const auto ours = all.find(key), limit = all.find(anchor);
  if (ours == all.end() || limit == all.end() || limit->second.cpu_per_message_us <= 0) {
    return std::nullopt;
  }
  return ours->second.cpu_per_message_us / limit->second.cpu_per_message_us;
}

bool print_checks() {
  std::vector<ovix::bench::Check> checks;
  for (const char* key : {"paced", "20x"}) {
    const auto it = outcomes().find(key);
    if (it == outcomes().end()) continue;
    const Outcome& o = it->second;
    checks.push_back({std::string(key) + ": lost, and \"FrameBuffer full\"",
                      static_cast<double>(lost(o) + o.frame_buffer_full), 0, 0, "%.0f", ""});
  }
  // The ratios of the cases that ran beside their anchors (a filter may leave either out).
  if (const auto ratio = ratio_of("20x", "anchor")) {
    checks.push_back({"20x: ratio to the anchor", ratio, 2, 2, "%.2f", ""});
  }
  if (const auto ratio = ratio_of("paced", "anchor")) {
    checks.push_back({"paced: ratio to the anchor", ratio, 2, kPacedRatioMeasured, "%.2f",
                      "the highest measured here: paced as these messages come, the anchor's own "
                      "loop costs twice its back-to-back figure, see the next"});
  }
  if (const auto ratio = ratio_of("paced", "anchor paced")) {
    checks.push_back({"paced: ratio to the anchor paced", ratio, 2, 2, "%.2f", ""});
  }
  return ovix::bench::print_checks(checks);
}

}  // namespace

BENCHMARK(BM_WriterLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recorder)
    ->Arg(1)
    ->Arg(20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyReceives)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (outcomes().empty()) return 0;
  print_report();
  return print_checks() ? 0 : 1;
}
