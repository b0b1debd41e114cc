// The memory of a long recording. The recording library's encoder (lib/recording over
// lib/mcap) writes OVIX_RECORDING_MEMORY_BENCH_HOURS (1 by default) of simulated time of the
// streams `record teleop` records against ovix-teleop-sim, each at its rate and with its
// message size there (the table below), fed as fast as it goes: each frame carries its
// simulated receive time, the bench's clock moves with it, and the encoder's 100 ms tick runs
// every simulated 100 ms. The file is LZ4-chunked with the command's chunking (4 MiB, 1 s)
// under TMPDIR (about 2.5 GiB an hour, removed at the end), its payloads written into the buffers
// the encoder gives back, as the sources write them. Measured: the heap in use (glibc's mallinfo2:
// every arena, mapped blocks included) and the resident set, every simulated ten minutes; the
// growth per hour is taken from the end of the first ten minutes (trackers, sync window and buffers
// warm) to the end. The anchor is what the file's summary must keep: its ChunkIndex and Statistics
// records, read back from the finished file's summary section, in bytes per hour. Printed: the
// heap's and the resident set's growth per hour, the summary's bytes per hour, the heap's growth
// beyond them (the rest, which should be near zero) and the ratio of the heap's growth to the
// summary's bytes (goal at most 1.05: the writer keeps each chunk's index as 64 bytes plus 10
// a channel, a little under the record's own size).
//
// Beside it, the same hours of the subscription hub, whose topics feed a recording's sources
// and keep no summary: a device whose computed topics take a fast stream and hold a slow one
// they do not read, as the glove's do (a skeleton from a 130 Hz stream, a device-independent
// tf from an 800 Hz one, both holding a 1 Hz stream whose messages sit in 4 KiB buffers, as
// the handlers' recycled ones do), fed through a fake device connection and read by a
// subscriber of each, in simulated time too. Its heap's growth per hour is printed (goal 0:
// at most 32 KiB an hour). The figures are checked at the end (bench/support/checks.hpp).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/channel/queue.hpp"
#include "base/channel/watch.hpp"
#include "mcap/format.hpp"
#include "recording/encoder.hpp"
#include "recording/mcap_writer.hpp"
#include "recording/recorder_config.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/subscription_hub/testing/fake_hub_client.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"
#include "support/checks.hpp"
#include "support/child_run.hpp"
#include "support/recording/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace rec = ovix::recording;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr std::uint64_t kTickNs = 100'000'000;
constexpr std::uint64_t kSampleNs = 600 * kSecondNs;  // ten minutes

// The streams of a teleoperation recording, as `record teleop` wrote them against
// ovix-teleop-sim (rates and mean JSON sizes read from such a file); the control-mode
// timeline is written but neither tracked nor synchronised.
struct Stream {
  const char* topic;
  std::uint32_t hz;
  std::size_t bytes;
  bool timeline = false;
};
constexpr Stream kStreams[] = {
    {"/ZG1K000000000002/emf_poses", 130, 888},
    {"/ZG1K000000000002/hand_skeleton", 130, 3813},
    {"/tf", 800, 209},
    {"/tf_static", 1, 378},
    {"/ZH2K000000000002/joint_command", 1000, 925},
    {"/ZH2K000000000002/joint_states", 100, 1477},
    {"/ZH2K000000000002/joint_states/control_mode", 5, 664, true},
    {"/ZH2K000000000002/joint_diagnostics", 100, 3528},
};
constexpr std::size_t kStreamCount = std::size(kStreams);
constexpr int kVariants = 64;

// JSON texts of about `bytes` bytes whose numbers differ between variants, so that chunks
// compress about as a recording's do.
std::vector<std::string> payloads(std::size_t bytes, unsigned seed) {
  std::vector<std::string> out;
  std::uint32_t x = 2463534242u ^ seed;
  for (int v = 0; v < kVariants; ++v) {
    std::string text = "{\"header\":{\"seq\":" + std::to_string(v) + "},\"values\":[";
    while (text.size() + 24 < bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      text += "{\"p\":";
      text += std::to_string(x % 400);
      text += '.';
      text += static_cast<char>('0' + (x >> 9) % 10);
      text += "},";
    }
    text += "0]}";
    out.push_back(std::move(text));
  }
  return out;
}

struct Memory {
  double heap = 0;      // bytes in use
  double resident = 0;  // bytes
};

Memory memory_now() {
  const struct mallinfo2 info = mallinfo2();
  Memory m;
  m.heap = static_cast<double>(info.uordblks + info.hblkhd);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  m.resident = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return m;
}

// The bytes of the summary's ChunkIndex and Statistics records of the finished file at
// `path`, read through its Footer; none when the file does not end as a finished one.
struct SummaryBytes {
  std::uint64_t chunk_indexes = 0;
  std::uint64_t statistics = 0;
  std::uint64_t chunks = 0;
};

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::optional<SummaryBytes> summary_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  // Footer record (opcode, length, summary start, summary offset start, CRC), then the magic.
  constexpr std::uint64_t kTail = 1 + 8 + 8 + 8 + 4 + 8;
  if (size < kTail) return std::nullopt;
  unsigned char tail[kTail];
  in.seekg(static_cast<std::streamoff>(size - kTail));
  in.read(reinterpret_cast<char*>(tail), kTail);
  if (!in || tail[0] != static_cast<unsigned char>(ovix::mcap::Opcode::Footer)) return std::nullopt;
  const std::uint64_t start = le64(tail + 9);
  const std::uint64_t end = le64(tail + 17);
  if (start == 0 || end < start || end > size) return std::nullopt;
  std::vector<unsigned char> summary(end - start);
  in.seekg(static_cast<std::streamoff>(start));
  in.read(reinterpret_cast<char*>(summary.data()), static_cast<std::streamsize>(summary.size()));
  if (!in) return std::nullopt;
  SummaryBytes out;
  for (std::size_t at = 0; at + 9 <= summary.size();) {
    const auto opcode = static_cast<ovix::mcap::Opcode>(summary[at]);
    const std::uint64_t record = 9 + le64(&summary[at + 1]);
    if (record > summary.size() - at) return std::nullopt;
    if (opcode == ovix::mcap::Opcode::ChunkIndex) {
      out.chunk_indexes += record;
      ++out.chunks;
    } else if (opcode == ovix::mcap::Opcode::Statistics) {
      out.statistics += record;
    }
    at += record;
  }
  return out;
}

struct Run {
  double hours = 0;
  double seconds = 0;  // wall time of the writing
  std::uint64_t messages = 0;
  std::uint64_t file_bytes = 0;
  std::vector<std::pair<double, Memory>> samples;  // (simulated hours, memory)
  SummaryBytes summary;
  bool ran = false;
  std::string why;
};

Run record(double hours) {
  Run run;
  run.hours = hours;
  ovix::test::TempDir dir;
  const auto path = dir / "recording.mcap";
  auto writer = rec::open_mcap_writer(path, rec::Compression::Lz4, rec::kDefaultChunkSize,
                                      rec::kDefaultChunkDurationNs);
  if (!writer) {
    run.why = writer.error().text();
    return run;
  }
  std::vector<std::uint16_t> ids, configured;
  std::map<std::uint16_t, std::uint32_t> rates;
  std::map<std::uint16_t, std::string> topics;
  std::set<std::uint16_t> excluded;
  std::vector<std::vector<std::string>> texts;
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    const Stream& s = kStreams[i];
    auto id = rec::register_channel(*writer, s.topic, "jsonschema", "{}");
    if (!id) {
      run.why = id.error().text();
      return run;
    }
    ids.push_back(*id);
    topics[*id] = s.topic;
    if (s.timeline) {
      excluded.insert(*id);
    } else {
      rates[*id] = s.hz;
      configured.push_back(*id);
    }
    texts.push_back(payloads(s.bytes, static_cast<unsigned>(i)));
  }
  auto clock = std::make_shared<ovix::test::recording::FakeClock>();
  auto [frames_tx, frames_rx] = rec::make_frame_buffer();
  auto [commands_tx, commands_rx] =
      ovix::base::channel::make_queue<rec::EncoderCommand>(rec::kEncoderCommandCapacity);
  auto [status_tx, status_rx] = ovix::base::channel::make_watch<rec::RecordingStatus>({});
  auto [quality_tx, quality_rx] = ovix::base::channel::make_watch<rec::QualitySnapshot>({});
  auto [alerts, alert_rx] = rec::new_alert_engine();
  auto [ticker, ticks] = ovix::test::recording::manual_ticker();
  rec::RecordingShared shared;
  rec::EncoderState state =
      rec::new_encoder_state(std::move(*writer), std::move(frames_rx), std::move(commands_rx),
                             std::move(status_tx), std::move(quality_tx), std::move(alerts), shared,
                             clock, std::move(ticker), rates, topics, configured, excluded);

  const std::uint64_t start = clock->wall_ns();
  const std::uint64_t length = static_cast<std::uint64_t>(hours * 3600.0 * kSecondNs);
  std::uint64_t next[kStreamCount];
  std::uint64_t sent[kStreamCount] = {};
  for (std::size_t i = 0; i < kStreamCount; ++i) next[i] = start + kSecondNs / kStreams[i].hz / 2;
  std::uint64_t next_tick = start + kTickNs;
  std::uint64_t next_sample = start + kSampleNs;
  std::uint64_t now = start;
  run.samples.push_back({0.0, memory_now()});
  const auto began = Clock::now();
  for (;;) {
    std::size_t due = 0;
    for (std::size_t i = 1; i < kStreamCount; ++i) {
      if (next[i] < next[due]) due = i;
    }
    const std::uint64_t t = next[due];
    if (t - start >= length) break;
    while (next_tick <= t) {
      clock->advance(next_tick - now);
      now = next_tick;
      rec::quality_tick(state);
      next_tick += kTickNs;
    }
    if (next_sample <= t) {
      run.samples.push_back({static_cast<double>(next_sample - start) / 3600e9, memory_now()});
      next_sample += kSampleNs;
    }
    clock->advance(t - now);
    now = t;
    std::string payload = shared.buffers->take();
    payload.assign(texts[due][sent[due] % kVariants]);
    rec::encode_frame(state,
                      rec::RecordedFrame{std::move(payload), shared.epoch->load(), t, t, ids[due]});
    if (state.write_failure) {
      run.why = *state.write_failure;
      return run;
    }
    ++sent[due];
    ++run.messages;
    next[due] = start + (sent[due] * 2 + 1) * kSecondNs / kStreams[due].hz / 2;
  }
  run.samples.push_back({hours, memory_now()});
  auto finished = rec::finish_writer(std::move(state.writer));
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (!finished) {
    run.why = finished.error().text();
    return run;
  }
  run.file_bytes = finished->size_bytes;
  auto summary = summary_of(path);
  if (!summary) {
    run.why = "the file's summary could not be read";
    return run;
  }
  run.summary = *summary;
  run.ran = true;
  return run;
}

// The hub's hours: the heap every simulated ten minutes, and what was delivered.
struct HubRun {
  std::vector<std::pair<double, Memory>> samples;
  std::uint64_t messages = 0;   // fed
  std::uint64_t delivered = 0;  // taken by the subscribers
  double seconds = 0;
  bool ran = false;
  std::string why;
};

namespace hub {

namespace sdk = ovix::sdk;
constexpr std::uint8_t kClass = 0x43;
constexpr std::string_view kSkeletonInputs[] = {"skeleton_raw", "side"};
constexpr std::string_view kTfInputs[] = {"imu", "side"};
const sdk::VirtualResourceSpec kTable[] = {
    {"skeleton", kSkeletonInputs, {}, sdk::AccessSet{sdk::Access::Sub}, 0x8001},
    {"tf", kTfInputs, {}, sdk::AccessSet{sdk::Access::Sub}, 0x8004 | sdk::kVirtualGlobal},
};
// The device's streams: rate, message size, room of the buffer each message sits in, and
// which subscriber takes what it feeds (none for the held stream).
struct Raw {
  const char* path;
  std::uint32_t hz;
  std::size_t bytes;
  std::size_t room;
  int output;  // 0 skeleton, 1 tf, -1 none
};
constexpr Raw kRaw[] = {
    {"skeleton_raw", 130, 3813, 3813, 0},
    {"imu", 800, 209, 209, 1},
    {"side", 1, 16, 4096, -1},
};

HubRun run(double hours) {
  HubRun out;
  auto catalog = std::make_shared<sdk::VirtualCatalogRegistry>();
  catalog->set_table(kClass, kTable);
  for (const char* name : {"skeleton", "tf"}) {
    catalog->set_handler(
        kClass, name,
        [](sdk::HubMessageReceiver primary, auto, auto, ovix::client::Runtime&)
            -> ovix::Result<sdk::HubMessageReceiver, sdk::SdkError> { return primary; });
  }
  auto hub = sdk::SubscriptionHub::create(catalog);
  auto client = std::make_shared<sdk::testing::FakeHubClient>();
  const std::string device = "bench-memory-glove";
  hub->register_device(device, kClass, sdk::SdkParamStore::in_memory(device, kClass));
  hub->set_device(device, client);
  std::unordered_set<std::string> paths;
  for (const Raw& r : kRaw) {
    client->add_stream(r.path);
    paths.insert(r.path);
  }
  hub->set_real_topics(device, paths);
  hub->set_real_resources(device, paths);
  auto skeleton = hub->subscribe_virtual_untyped(device, "skeleton", *client);
  auto tf = hub->subscribe_virtual_global("tf");
  if (!skeleton || !tf) {
    out.why = (!skeleton ? skeleton.error() : tf.error()).message();
    return out;
  }
  sdk::HubMessageReceiver* outputs[] = {&skeleton->receiver, &tf->receiver};
  std::uint64_t owed[2] = {};
  // Takes what the subscribers are owed; false, with the reason, when a message did not come.
  auto take = [&] {
    for (int o = 0; o < 2; ++o) {
      for (; owed[o] > 0; --owed[o]) {
        auto r = outputs[o]->recv_for(std::chrono::seconds(5));
        if (!r) {
          out.why = "a subscriber was not given its message within 5 s";
          return false;
        }
        ++out.delivered;
      }
    }
    return true;
  };
  constexpr std::size_t kRawCount = std::size(kRaw);
  const std::uint64_t length = static_cast<std::uint64_t>(hours * 3600.0 * kSecondNs);
  std::uint64_t sent[kRawCount] = {};
  std::uint64_t next[kRawCount];
  for (std::size_t i = 0; i < kRawCount; ++i) next[i] = kSecondNs / kRaw[i].hz / 2;
  std::uint64_t next_sample = kSampleNs;
  out.samples.push_back({0.0, memory_now()});
  const auto began = Clock::now();
  for (;;) {
    std::size_t due = 0;
    for (std::size_t i = 1; i < kRawCount; ++i) {
      if (next[i] < next[due]) due = i;
    }
    const std::uint64_t t = next[due];
    if (t >= length) break;
    if (next_sample <= t) {
      if (!take()) return out;
      out.samples.push_back({static_cast<double>(next_sample) / 3600e9, memory_now()});
      next_sample += kSampleNs;
    }
    const Raw& r = kRaw[due];
    std::vector<std::uint8_t> bytes;
    bytes.reserve(r.room);
    bytes.assign(r.bytes, static_cast<std::uint8_t>(sent[due]));
    if (!client->send_shared(r.path,
                             std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)))) {
      out.why = std::string("the fake device did not take a message of ") + r.path;
      return out;
    }
    if (r.output >= 0) ++owed[r.output];
    ++sent[due];
    ++out.messages;
    next[due] = (sent[due] * 2 + 1) * kSecondNs / r.hz / 2;
    if (owed[0] + owed[1] >= 256 && !take()) return out;
  }
  if (!take()) return out;
  out.samples.push_back({hours, memory_now()});
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  hub->release_subscription(device, "skeleton", skeleton->closed);
  hub->release_subscription(std::string(sdk::kGlobalDevice), "tf", tf->closed);
  hub->unregister_device(device);
  out.ran = true;
  return out;
}

}  // namespace hub

double kib(double bytes) { return bytes / 1024.0; }

// Growth per hour from the first ten minutes' sample to the last.
double growth_per_hour(const std::vector<std::pair<double, Memory>>& samples,
                       double Memory::*what) {
  const auto& warm = samples[1];
  const auto& last = samples.back();
  return (last.second.*what - warm.second.*what) / (last.first - warm.first);
}

}  // namespace

int main() {
  const double hours = ovix::bench::seconds_from_env("OVIX_RECORDING_MEMORY_BENCH_HOURS", 1.0);
  std::printf("recording memory bench: %.2f h of simulated teleoperation streams\n", hours);
  const Run run = record(hours);
  std::optional<double> heap_per_hour, resident_per_hour, summary_per_hour, rest_per_hour, ratio;
  if (!run.ran) {
    std::printf("  not measured: %s\n", run.why.c_str());
  } else if (run.samples.size() < 3) {
    std::printf("  not measured: a recording of at least 20 simulated minutes is needed\n");
  } else {
    std::uint64_t per_second = 0;
    for (const Stream& s : kStreams) per_second += s.hz;
    std::printf("  %llu messages (%llu a second), file %.1f MiB, written in %.1f s\n",
                static_cast<unsigned long long>(run.messages),
                static_cast<unsigned long long>(per_second),
                static_cast<double>(run.file_bytes) / 1048576.0, run.seconds);
    std::printf("  simulated time  heap in use  resident\n");
    for (const auto& [at, m] : run.samples) {
      std::printf("  %10.0f min  %8.0f KiB  %6.0f KiB\n", at * 60.0, kib(m.heap), kib(m.resident));
    }
    heap_per_hour = growth_per_hour(run.samples, &Memory::heap);
    resident_per_hour = growth_per_hour(run.samples, &Memory::resident);
    summary_per_hour =
        static_cast<double>(run.summary.chunk_indexes + run.summary.statistics) / run.hours;
    rest_per_hour = *heap_per_hour - *summary_per_hour;
    ratio = *heap_per_hour / *summary_per_hour;
    std::printf(
        "  the file's summary: %llu chunk indexes, %llu bytes, and statistics, %llu bytes\n",
        static_cast<unsigned long long>(run.summary.chunks),
        static_cast<unsigned long long>(run.summary.chunk_indexes),
        static_cast<unsigned long long>(run.summary.statistics));
    std::printf(
        "  per hour of recording: heap %+.1f KiB, resident %+.1f KiB; the summary keeps "
        "%.1f KiB; the rest %+.1f KiB\n",
        kib(*heap_per_hour), kib(*resident_per_hour), kib(*summary_per_hour), kib(*rest_per_hour));
    std::printf("  ratio heap growth / summary bytes: %.2f (goal 1.05)\n", *ratio);
  }
  std::printf("\nsubscription hub: %.2f h of a glove's computed topics\n", hours);
  const HubRun through_hub = hub::run(hours);
  std::optional<double> hub_per_hour;
  if (!through_hub.ran) {
    std::printf("  not measured: %s\n", through_hub.why.c_str());
  } else if (through_hub.samples.size() < 3) {
    std::printf("  not measured: a run of at least 20 simulated minutes is needed\n");
  } else {
    std::printf("  %llu messages fed, %llu taken by the subscribers, in %.1f s\n",
                static_cast<unsigned long long>(through_hub.messages),
                static_cast<unsigned long long>(through_hub.delivered), through_hub.seconds);
    std::printf("  simulated time  heap in use\n");
    for (const auto& [at, m] : through_hub.samples) {
      std::printf("  %10.0f min  %8.0f KiB\n", at * 60.0, kib(m.heap));
    }
    hub_per_hour = kib(growth_per_hour(through_hub.samples, &Memory::heap));
    std::printf("  per hour: heap %+.1f KiB (goal 0: it keeps no summary)\n", *hub_per_hour);
  }
  const bool pass = ovix::bench::print_checks({

      {"heap growth / summary bytes", ratio, 1.05, 1.05},
      {"heap growth beyond the summary (KiB/h)",
       rest_per_hour ? std::optional<double>(kib(*rest_per_hour)) : std::nullopt, 32, 32, "%.1f"},
      {"subscription hub's heap growth (KiB/h)", hub_per_hour, 32, 32, "%.1f"},
  });
  return pass ? 0 : 1;
}
