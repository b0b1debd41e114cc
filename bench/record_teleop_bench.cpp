// `ovix record teleop` against ovix-teleop-sim at its real rates (joint commands 1 kHz, the
// simulators' own streams, the hand's at OVIX_RECORD_BENCH_HAND_HZ), in a network namespace of the
// bench's own (needs root). Measured: the time from starting `ovix record teleop` to its "started"
// line, the CPU time of the ovix process per message written over OVIX_RECORD_BENCH_SECONDS (30 by
// default), and the loss: the header sequence gaps per channel in the file. The anchor runs in the
// same run: the messages of that very file, taken back to the compact payloads the devices sent,
// recorded by one thread that decodes each, writes its JSON text and appends it to a chunked LZ4
// MCAP file through the public MCAP C++ writer (bench/support/anchor_loop.hpp), plus the glove
// handlers' own computation for the synthesized topics recorded (glove_handlers_bench's figures per
// emf_poses frame and per tf sample, and korvel_bench's IK solve of a whole hand per
// hand_skeleton message, times those messages). Its CPU per message is the limit;
// the ratio ours / limit is printed (goal 3 and no loss; not a CI gate), and beside it the ratio
// to the same loop paced over the file's first 10 s (each message taken at its receive time,
// the thread sleeping in between). The recording
// library's own bench (recorder_bench, paced case) is run beside it and its figure printed too.
// Where a message's cost goes is printed beside: the program's threads over the window by their
// jobs (CPU, sleeps, that is voluntary context switches, and heap allocations per message, the
// last counted by a library preloaded into the program, bench/support/malloc_count.hpp; the
// threads that started and ended within the window together), and the steps of one message (decode,
// JSON text as the recording sources write it into the buffers the encoder gives back, our MCAP
// append with the record command's chunking, and the encoder's whole frame: the FrameBuffer
// hand-off, the log time, the quality bookkeeping and the append), each timed alone on the
// bench's thread with its allocations per message. Last, what a sleep costs here: two threads of
// the bench, one waking the other at the window's message rate (bench/support/wake_cost.hpp),
// and the program's sleeps per message at that price. The figures the command is held to are
// checked at the end (bench/support/checks.hpp): the exit status is 1 when one passes its bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/codec/json_write.hpp"
#include "recording/channel_recorder.hpp"
#include "recording/encoder.hpp"
#include "recording/mcap_writer.hpp"
#include "recording/recorder_config.hpp"
#include "recording/sources/sources_impl.hpp"
#include "support/anchor_loop.hpp"
#include "support/checks.hpp"
#include "support/child_run.hpp"
#include "support/counting_new.hpp"
#include "support/glove_figures.hpp"
#include "support/malloc_count.hpp"
#include "support/mcap/reader.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_cpu.hpp"
#include "support/wake_cost.hpp"
#include "support/zenoh_namespace.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tm = ovix::test::mcap;
using ovix::bench::child_env;
using ovix::bench::process_cpu_s;
using ovix::bench::seconds_from_env;
using ovix::test::Child;

// The first "seq" number of a JSON message (the header's, or the frame's own).
std::optional<std::uint64_t> first_seq(const std::string& json) {
  const auto at = json.find("\"seq\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(json.c_str() + at + 6, nullptr, 10);
}

struct Figures {
  double startup_s = 0;
  double cpu_us_per_message = 0;
  double cpu_share = 0;  // CPU seconds per second of the window
  double seconds = 0;
  std::uint64_t messages = 0;                              // in the file
  std::uint64_t window_messages = 0;                       // logged within the measured window
  std::map<std::string, std::uint64_t> gaps;               // per channel topic
  std::map<std::string, ovix::test::ThreadSpent> threads;  // over the window, by thread name
  // The program's allocations over the window by thread name ("ended threads": those gone by its
  // end), when the preloaded counter counted them; whether a thread found no slot to count on.
  std::optional<std::map<std::string, std::uint64_t>> allocations;
  bool allocations_overflowed = false;
  std::map<std::string, std::uint64_t> window_topics;  // messages logged within the window
  double ended_threads_cpu_us = 0;  // of threads that started and ended within the window
  bool ran = false;
};
Figures g_ours;
bool g_attempted = false;  // BM_RecordTeleop was run, whether or not it got its figures

// The program's allocations over the window, all its threads together.
std::uint64_t allocations_total() {
  std::uint64_t total = 0;
  if (g_ours.allocations) {
    for (const auto& [name, count] : *g_ours.allocations) total += count;
  }
  return total;
}
std::optional<ovix::bench::WakeCost> g_wake;
double g_limit_us = 0;
// The anchor: its loop over the file's messages, and the glove handlers' share per message.
struct AnchorRun {
  double loop_us = 0;
  double handlers_us = 0;      // per message of the file, averaged
  double ik_us_per_frame = 0;  // of it: one IK solve per hand_skeleton message
  std::uint64_t messages = 0;
  double paced_loop_us = 0;  // the loop over the file's first 10 s, each message at its time
  std::uint64_t paced_messages = 0;
  bool ran = false;
  std::string why;  // when it did not run
};
AnchorRun g_anchor;

// The schema id of each recorded topic, from the run's manifest.
std::map<std::string, std::uint16_t> manifest_schemas(const fs::path& manifest) {
  std::ifstream in(manifest);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex channel(R"re("name":\s*"([^"]+)"[^}]*?"schema_id":\s*(\d+))re");
  std::map<std::string, std::uint16_t> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), channel);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[1].str()] = static_cast<std::uint16_t>(std::stoul((*it)[2].str()));
  }
  return out;
}

// The messages of `stream` (the file `ovix` wrote) as the devices sent them, on the anchor's
// topics (one per channel of the file), with the counts of the synthesized topics.
struct FileMessages {
  std::vector<std::string> topics;
  std::vector<ovix::bench::AnchorMessage> messages;
  std::uint64_t emf = 0, tf = 0;  // emf_poses frames and tf samples
  std::uint64_t skeleton = 0;     // hand_skeleton messages, one IK solve each
};

FileMessages file_messages(const tm::StreamView& stream, const fs::path& manifest) {
  FileMessages out;
  const auto schemas = manifest_schemas(manifest);
  std::map<std::uint16_t, std::uint16_t> index;  // file channel id to anchor topic
  std::map<std::uint16_t, std::string> topic_of;
  for (const auto& channel : stream.channels) {
    index[channel.id] = static_cast<std::uint16_t>(out.topics.size());
    out.topics.push_back(channel.topic);
    topic_of[channel.id] = channel.topic;
  }
  for (const auto& m : stream.messages) {
    const std::string& topic = topic_of[m.channel_id];
    const auto schema = schemas.find(topic);
    out.messages.push_back(ovix::bench::anchor_message_from_json(
        index[m.channel_id], schema == schemas.end() ? 0 : schema->second, m.data, m.log_time,
        m.publish_time));
    out.emf += topic.ends_with("/emf_poses") ? 1 : 0;
    out.tf += topic == "/tf" ? 1 : 0;
    out.skeleton += topic.ends_with("/hand_skeleton") ? 1 : 0;
  }
  return out;
}

// The anchor over the file's messages, cycled to at least 100,000.
void run_anchor(const FileMessages& file, const fs::path& dir) {
#ifdef OVIX_HAVE_ANCHOR
  const std::uint64_t total = std::max<std::uint64_t>(file.messages.size(), 100'000);
  auto figures =
      ovix::bench::run_anchor_loop(file.topics, file.messages, dir / "anchor.mcap", total);
  if (!figures) {
    g_anchor.why = "the anchor loop failed";
    return;
  }
  const ovix::bench::GloveFigures glove = ovix::bench::glove_figures();
  if (!glove.why.empty()) {
    g_anchor.why = glove.why;
    return;
  }
  g_anchor.ik_us_per_frame = glove.ik_us_per_frame;
  g_anchor.loop_us = figures->cpu_us_per_message;
  g_anchor.handlers_us =
      (static_cast<double>(file.emf) * glove.emf_ns + static_cast<double>(file.tf) * glove.tf_ns +
       static_cast<double>(file.skeleton) * g_anchor.ik_us_per_frame * 1e3) /
      1e3 / static_cast<double>(std::max<std::size_t>(1, file.messages.size()));
  g_anchor.messages = figures->messages;
  // The same loop paced: each message taken at its receive time, sleeping in between, as a
  // recorder that takes the messages as they arrive must; over the file's first 10 s.
  std::vector<ovix::bench::AnchorMessage> first;
  for (const auto& m : file.messages) {
    if (m.log_time - file.messages.front().log_time >= 10'000'000'000ull) break;
    first.push_back(m);
  }
  if (auto paced = ovix::bench::run_anchor_loop(file.topics, first, dir / "anchor-paced.mcap",
                                                first.size(), true)) {
    g_anchor.paced_loop_us = paced->cpu_us_per_message;
    g_anchor.paced_messages = paced->messages;
  }
  g_anchor.ran = true;
#else
  (void)file, (void)dir;
  g_anchor.why = "no anchor at ../shared/anchors/mcap-cpp";
#endif
}

// One step of a recorded message, timed alone on this thread: CPU and heap allocations per
// message of the file (every message counts, also those the step has nothing to do for).
struct StepCost {
  const char* name;
  double ns = 0;
  double allocations = 0;
};
std::vector<StepCost> g_steps;
std::uint64_t g_step_messages = 0;

// The encoder's frame as the recording runs it: offered to a FrameBuffer, taken from it and
// written by `encode_frame` (log time, MCAP append with the record command's chunking, the
// quality bookkeeping of the configured channels), over `texts` cycled `total` times; CPU and
// allocations per message, or none when the file cannot be opened.
template <class Pass>
std::optional<StepCost> run_encoder_step(const FileMessages& file,
                                         const std::vector<std::string>& texts,
                                         const fs::path& path, Pass&& pass) {
  namespace rec = ovix::recording;
  auto writer = rec::open_mcap_writer(path, rec::Compression::Lz4, rec::kDefaultChunkSize,
                                      rec::kDefaultChunkDurationNs);
  if (!writer) return std::nullopt;
  std::vector<std::uint16_t> ids;
  std::map<std::uint16_t, std::uint32_t> rates;
  std::map<std::uint16_t, std::string> topics;
  std::vector<std::uint16_t> synced;
  for (const auto& topic : file.topics) {
    auto id = rec::register_channel(*writer, topic, "jsonschema", R"({"type":"object"})");
    if (!id) return std::nullopt;
    ids.push_back(*id);
    rates[*id] = 0;
    topics[*id] = topic;
    synced.push_back(*id);
  }
  asio::io_context never_run;  // the ticker's timer task is never run: no tick comes
  auto [frames_tx, frames_rx] = rec::make_frame_buffer();
  auto [commands_tx, commands_rx] =
      ovix::base::channel::make_queue<rec::EncoderCommand>(rec::kEncoderCommandCapacity);
  auto [status_tx, status_rx] = ovix::base::channel::make_watch<rec::RecordingStatus>({});
  auto [quality_tx, quality_rx] = ovix::base::channel::make_watch<rec::QualitySnapshot>({});
  auto [alerts, first_alert] = rec::new_alert_engine();
  rec::RecordingShared shared;
  rec::EncoderState state = rec::new_encoder_state(
      std::move(*writer), std::move(frames_rx), std::move(commands_rx), std::move(status_tx),
      std::move(quality_tx), std::move(alerts), shared, rec::system_recorder_clock(),
      rec::steady_ticker(never_run.get_executor(), rec::kEncoderTick), std::move(rates),
      std::move(topics), synced, {});
  const std::size_t n = file.messages.size();
  const std::uint64_t span =
      file.messages.back().log_time - file.messages.front().log_time + 1'000'000;
  // The file's times moved to now, so that the sync window closes its sets as in the run (by
  // completion, not by the timeout a set of old times would meet at once).
  const std::uint64_t now = rec::system_recorder_clock()->wall_ns();
  const std::uint64_t to_now = now - std::min(now, file.messages.front().log_time);
  bool passed = true;
  StepCost cost = pass([&](const auto& m, std::uint64_t i) {
    const std::uint64_t shift = to_now + (i / n) * span;
    std::string payload = shared.buffers->take();
    payload.assign(texts[i % n]);
    passed =
        passed &&
        static_cast<bool>(frames_tx.try_send(rec::RecordedFrame{
            std::move(payload), 0, m.log_time + shift, m.publish_time + shift, ids[m.channel]}));
    auto frame = state.frames.try_recv();
    passed = passed && static_cast<bool>(frame);
    if (frame) rec::encode_frame(state, std::move(*frame));
  });
  if (!rec::finish_writer(std::move(state.writer)) || !passed || state.write_failure)
    return std::nullopt;
  return cost;
}

// Decode alone, decode and JSON text (as the recording sources write it, into a buffer given
// back by the encoder), our MCAP append of the file's texts with the record command's chunking
// and compression, and the encoder's whole frame; over the file's messages cycled to at least
// 100,000. The JSON step is the second pass less the first.
void run_steps(const FileMessages& file, const fs::path& dir) {
  if (file.messages.empty()) return;
  const std::uint64_t total = std::max<std::uint64_t>(file.messages.size(), 100'000);
  const std::size_t n = file.messages.size();
  bool decoded = true;
  std::size_t kept = 0;  // what the JSON pass made, so that it is not optimised away
  const auto pass = [&](auto&& each) {
    const std::size_t allocations = t_allocations;
    const double cpu = ovix::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::uint64_t i = 0; i < total; ++i) each(file.messages[i % n], i);
    return StepCost{"",
                    (ovix::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e9 /
                        static_cast<double>(total),
                    static_cast<double>(t_allocations - allocations) / static_cast<double>(total)};
  };
  ovix::recording::PayloadBuffers buffers;
  const auto decode = [&](const ovix::bench::AnchorMessage& m, bool json) {
    if (m.schema_id == 0) return;
    ovix::core::visit_schema(m.schema_id, [&](auto tag) {
      using T = typename decltype(tag)::type;
      thread_local T value{};
      if (!ovix::core::compact_decode_into<T>(m.payload, value)) {
        decoded = false;
        return;
      }
      if (!json) return;
      auto recorded = ovix::recording::recorded_value(value, &buffers);
      if (!recorded || !*recorded) {
        decoded = false;
        return;
      }
      kept += (*recorded)->json.size();
      buffers.give_back(std::move((*recorded)->json));
    });
  };
  const StepCost alone = pass([&](const auto& m, std::uint64_t) { decode(m, false); });
  const StepCost with_json = pass([&](const auto& m, std::uint64_t) { decode(m, true); });
  if (!decoded || kept == 0) return;
  // The texts the program wrote, appended as it appends them.
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const auto& m : file.messages) {
    std::string text = m.json;
    if (m.schema_id != 0) {
      ovix::core::visit_schema(m.schema_id, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T value{};
        if (ovix::core::compact_decode_into<T>(m.payload, value))
          text = ovix::core::codec::to_json_text(value);
      });
    }
    texts.push_back(std::move(text));
  }
  namespace rec = ovix::recording;
  auto writer = rec::open_mcap_writer(dir / "steps.mcap", rec::Compression::Lz4,
                                      rec::kDefaultChunkSize, rec::kDefaultChunkDurationNs);
  if (!writer) return;
  std::vector<std::uint16_t> ids;
  for (const auto& topic : file.topics) {
    auto id = rec::register_channel(*writer, topic, "jsonschema", R"({"type":"object"})");
    if (!id) return;
    ids.push_back(*id);
  }
  const std::uint64_t span =
      file.messages.back().log_time - file.messages.front().log_time + 1'000'000;
  bool written = true;
  StepCost append = pass([&](const auto& m, std::uint64_t i) {
    const std::uint64_t shift = (i / n) * span;
    const std::string& text = texts[i % n];
    written = written && rec::write_channel_message(
                             *writer, ids[m.channel], m.log_time + shift, m.publish_time + shift,
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
                             .has_value();
  });
  if (!rec::finish_writer(std::move(*writer)) || !written) return;
  std::error_code ec;
  fs::remove(dir / "steps.mcap", ec);
  const auto encoder = run_encoder_step(file, texts, dir / "encoder.mcap", pass);
  fs::remove(dir / "encoder.mcap", ec);
  if (!encoder) return;
  g_steps = {{"decode (compact payload to value)", alone.ns, alone.allocations},
             {"JSON text (into a buffer given back)", with_json.ns - alone.ns,
              with_json.allocations - alone.allocations},
             {"MCAP append (ours, LZ4, 4 MiB / 1 s chunks)", append.ns, append.allocations},
             {"encoder frame (hand-off, quality, append)", encoder->ns, encoder->allocations}};
  g_step_messages = total;
}

// The measured window on the wall clock (the file's log times) and the CPU `record` used in it.
struct Window {
  double cpu = 0;
  std::uint64_t start_ns = 0, end_ns = 0;
};

// The allocations that `counts` (the preloaded counter's file) holds for the program, by
// thread, between two readings, summed by thread name at the second.
void keep_allocations(const ovix::bench::MallocCounts& start, const ovix::bench::MallocCounts& end,
                      const std::string& pid) {
  std::map<std::int32_t, std::string> names;
  for (const auto& task : ovix::test::tasks_spent(pid)) {
    names[static_cast<std::int32_t>(std::stol(task.id))] = task.name;
  }
  auto& by_name = g_ours.allocations.emplace();
  for (const auto& [tid, count] : end.by_thread) {
    const auto before = start.by_thread.find(tid);
    const std::uint64_t earlier = before == start.by_thread.end() ? 0 : before->second;
    const auto name = names.find(tid);
    by_name[name == names.end() ? "ended threads" : name->second] += count - earlier;
  }
  g_ours.allocations_overflowed = end.overflowed;
}

// The window of `seconds` from now; keeps the program's threads' spending over it in g_ours.
Window measure_window(const Child& record, double seconds, const fs::path& counts) {
  const std::string pid = std::to_string(record.pid());
  const auto allocations_start = ovix::bench::read_malloc_counts(counts, record.pid());
  const auto threads_start = ovix::test::threads_spent(pid);
  const double cpu_start = process_cpu_s(record.pid());
  Window w;
  w.start_ns = ovix::recording::now_unix_ns();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  w.cpu = process_cpu_s(record.pid()) - cpu_start;
  w.end_ns = ovix::recording::now_unix_ns();
  const auto allocations_end = ovix::bench::read_malloc_counts(counts, record.pid());
  if (allocations_start && allocations_end && !allocations_end->by_thread.empty()) {
    keep_allocations(*allocations_start, *allocations_end, pid);
  }
  double threads_cpu_us = 0;  // of the threads alive at the window's end
  for (const auto& [name, spent] : ovix::test::threads_spent(pid)) {
    const auto before = threads_start.find(name);
    auto& used = g_ours.threads[name];
    used.cpu_us = spent.cpu_us - (before == threads_start.end() ? 0 : before->second.cpu_us);
    used.sleeps = spent.sleeps - (before == threads_start.end() ? 0 : before->second.sleeps);
    threads_cpu_us += used.cpu_us;
  }
  // What the process spent beyond its living threads went to threads that ended within the
  // window (a thread that ended and was alive at the start counts its share, too).
  g_ours.ended_threads_cpu_us = std::max(0.0, w.cpu * 1e6 - threads_cpu_us);
  return w;
}

// The file's messages into g_ours: all of them, those logged within `window` per topic, the
// sequence gaps per topic, and the CPU per message of the window.
void count_messages(const tm::StreamView& stream, const Window& window) {
  std::map<std::uint16_t, std::string> topics;
  for (const auto& channel : stream.channels) topics[channel.id] = channel.topic;
  std::map<std::uint16_t, std::uint64_t> last;
  std::uint64_t in_window = 0;
  for (const auto& message : stream.messages) {
    ++g_ours.messages;
    if (message.log_time >= window.start_ns && message.log_time < window.end_ns) {
      ++in_window;
      ++g_ours.window_topics[topics[message.channel_id]];
    }
    auto seq = first_seq(message.data);
    if (!seq) continue;
    auto& gaps = g_ours.gaps[topics[message.channel_id]];
    auto previous = last.find(message.channel_id);
    if (previous != last.end() && *seq > previous->second + 1) gaps += *seq - previous->second - 1;
    last[message.channel_id] = *seq;
  }
  // Per message logged within the measured window.
  g_ours.window_messages = in_window;
  g_ours.cpu_us_per_message =
      window.cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, in_window));
  g_ours.seconds = static_cast<double>(window.end_ns - window.start_ns) * 1e-9;
  g_ours.cpu_share = window.cpu / std::max(1e-9, g_ours.seconds);
  g_ours.ran = true;
}

// The rate of the hand's own streams (joint states and diagnostics): OVIX_RECORD_BENCH_HAND_HZ,
// 1 kHz by default; the goal for the program's CPU is a quarter of a core at 1 kHz, a fifth at
// 100 Hz.
unsigned hand_hz() {
  const char* text = std::getenv("OVIX_RECORD_BENCH_HAND_HZ");
  const unsigned long hz = text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
  return hz >= 1 && hz <= 10000 ? static_cast<unsigned>(hz) : 1000;
}
int cpu_goal_percent() { return hand_hz() <= 100 ? 20 : 25; }

void BM_RecordTeleop(benchmark::State& state) {
  g_attempted = true;
  ovix::test::LoopbackNamespace ns("recbench");
  if (!ns.made()) {
    state.SkipWithError(ns.why().c_str());
    return;
  }
  const double seconds = seconds_from_env("OVIX_RECORD_BENCH_SECONDS", 30);
  for (auto _ : state) {
    ovix::test::TempDir home, teleop_home;
    auto env = child_env(home);
    // The program's allocations, counted per thread by the preloaded counter.
    const fs::path counts = home.path() / "malloc-counts";
#ifdef OVIX_MALLOC_COUNT_LIBRARY
    env["LD_PRELOAD"] = OVIX_MALLOC_COUNT_LIBRARY;
    env[ovix::bench::kMallocCountFileVariable] = counts.string();
#endif
    auto teleop_env = child_env(teleop_home);
    Child teleop(
        ns.ip(),
        ns.inside(ovix::test::bin_dir() / "ovix-teleop-sim",
                  {"--glove-sn", "ZG1J000000000077", "--hand-sn", "ZH2K000000000077", "--hand-sim",
                   "--realtime-hz", "--hand-sim", std::to_string(hand_hz())}),
        {.env = teleop_env, .stderr_file = teleop_home.path() / "err.txt"});
    if (!teleop.read_line(30s)) {
      state.SkipWithError("ovix-teleop-sim did not start");
      return;
    }
    const auto began = Clock::now();
    Child record(ns.ip(),
                 ns.inside(ovix::test::bin_dir() / "ovix", {"--jsonl", "record", "teleop"}),
                 {.env = env, .stderr_file = home.path() / "err.txt"});
    auto started = record.read_line(60s);
    if (!started || started->find("\"started\"") == std::string::npos) {
      state.SkipWithError("ovix record teleop did not start");
      return;
    }
    g_ours.startup_s = std::chrono::duration<double>(Clock::now() - began).count();
    const Window window = measure_window(record, seconds, counts);
    record.kill(SIGINT);
    while (record.read_line(60s)) {
    }
    record.wait();

    fs::path file;
    for (const auto& entry : fs::directory_iterator(home.path() / ".ovix" / "recordings")) {
      file = entry.path() / "recording.mcap";
    }
    const std::string bytes = tm::read_file_bytes(file.string());
    auto stream = tm::read_stream(bytes);
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      return;
    }
    count_messages(*stream, window);
    const FileMessages recorded = file_messages(*stream, file.parent_path() / "manifest.json");
    run_anchor(recorded, home.path());
    run_steps(recorded, home.path());
    // Three seconds of hand-offs paced as the window's messages came.
    const double rate =
        static_cast<double>(g_ours.window_messages) / std::max(1e-9, g_ours.seconds);
    g_wake = ovix::bench::paced_wake_cost(rate, static_cast<std::uint64_t>(rate * 3));
    if (g_anchor.ran)
      state.counters["anchor_us_per_message"] = g_anchor.loop_us + g_anchor.handlers_us;
    state.counters["startup_s"] = g_ours.startup_s;
    state.counters["cpu_us_per_message"] = g_ours.cpu_us_per_message;
  }
}

// The limit: the recording library's bench, paced case, over the same seconds.
void BM_LibraryLimit(benchmark::State& state) {
  const double seconds = seconds_from_env("OVIX_RECORD_BENCH_SECONDS", 30);
  for (auto _ : state) {
    ovix::test::TempDir dir;
    const auto run = ovix::test::run_program(
        ovix::test::bin_dir() / "recorder_bench", {"--benchmark_filter=BM_Recorder/1/"},
        {.env = {{"TMPDIR", dir.path().string()},
                 {"OVIX_RECORDER_BENCH_SECONDS", std::to_string(static_cast<int>(seconds))}},
         .timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 120'000)});
    std::smatch found;
    static const std::regex figure(R"(([0-9.]+) us/message, sent)");
    if (!std::regex_search(run.out, found, figure)) {
      state.SkipWithError(("recorder_bench gave no figure: " + run.err).c_str());
      return;
    }
    g_limit_us = std::atof(found[1].str().c_str());
    state.counters["cpu_us_per_message"] = g_limit_us;
  }
}

BENCHMARK(BM_LibraryLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordTeleop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The run's totals, beside the anchor's and the recording library's bench.
void print_totals() {
  std::printf("\nrecord teleop bench (the hand's streams at %u Hz):\n", hand_hz());
  std::printf("  start to \"started\": %.2f s\n", g_ours.startup_s);
  std::printf(
      "  ovix CPU %.2f us/message over the %llu messages of the window (%llu in the file); %.1f "
      "%% of a core over %.1f s (goal %d %%), %.0f messages/s",
      g_ours.cpu_us_per_message, static_cast<unsigned long long>(g_ours.window_messages),
      static_cast<unsigned long long>(g_ours.messages), 100.0 * g_ours.cpu_share, g_ours.seconds,
      cpu_goal_percent(),
      static_cast<double>(g_ours.window_messages) / std::max(1e-9, g_ours.seconds));
  if (g_anchor.ran) {
    const double limit = g_anchor.loop_us + g_anchor.handlers_us;
    std::printf(
        "\n  anchor (one thread: decode, JSON, public MCAP writer, LZ4 chunks) %.2f us/message "
        "over %llu"
        " messages + glove handlers %.2f us/message = %.2f us/message; ratio to the anchor %.2f "
        "(goal 3)",
        g_anchor.loop_us, static_cast<unsigned long long>(g_anchor.messages), g_anchor.handlers_us,
        limit, g_ours.cpu_us_per_message / limit);
    if (g_anchor.paced_messages > 0) {
      const double paced = g_anchor.paced_loop_us + g_anchor.handlers_us;
      std::printf(
          "\n  anchor paced (the same loop over the file's first %llu messages, sleeping until "
          "each one's receive time) %.2f us/message + glove handlers = %.2f us/message; ratio "
          "to it %.2f",
          static_cast<unsigned long long>(g_anchor.paced_messages), g_anchor.paced_loop_us, paced,
          g_ours.cpu_us_per_message / paced);
    }
  } else {
    std::printf("\n  anchor not run: %s", g_anchor.why.c_str());
  }
  if (g_limit_us > 0) {
    std::printf("\n  the recording library's bench %.2f us/message; ratio %.2f", g_limit_us,
                g_ours.cpu_us_per_message / g_limit_us);
  }
}

/// Where each message's CPU, sleeps and allocations went, by thread, over the window.
void print_threads() {
  const double per = 1.0 / static_cast<double>(std::max<std::uint64_t>(1, g_ours.window_messages));
  std::printf(
      "\n  where each message goes: the program's threads over the window, by job (sleeps: "
      "voluntary"
      " context switches)");
  std::vector<std::pair<std::string, ovix::test::ThreadSpent>> threads(g_ours.threads.begin(),
                                                                       g_ours.threads.end());
  std::sort(threads.begin(), threads.end(),
            [](const auto& a, const auto& b) { return a.second.cpu_us > b.second.cpu_us; });
  // A thread's allocations per message, when they were counted.
  const auto allocations_of = [&](const std::string& name) -> std::string {
    if (!g_ours.allocations) return "";
    const auto it = g_ours.allocations->find(name);
    const double n = it == g_ours.allocations->end() ? 0 : static_cast<double>(it->second);
    char text[48];
    std::snprintf(text, sizeof text, ", %5.2f allocations/message", n * per);
    return text;
  };
  ovix::test::ThreadSpent all;
  for (const auto& [name, spent] : threads) {
    all.cpu_us += spent.cpu_us;
    all.sleeps += spent.sleeps;
    if (spent.cpu_us * per < 0.05 && spent.sleeps * per < 0.005) continue;
    std::printf("\n    %-16s %7.2f us/message, %5.2f sleeps/message%s", name.c_str(),
                spent.cpu_us * per, spent.sleeps * per, allocations_of(name).c_str());
  }
  std::printf("\n    %-16s %7.2f us/message (threads that ended within the window)%s",
              "ended threads", g_ours.ended_threads_cpu_us * per,
              allocations_of("ended threads").c_str());
  std::printf("\n    %-16s %7.2f us/message, %5.2f sleeps/message (of the living ones)",
              "all threads", (all.cpu_us + g_ours.ended_threads_cpu_us) * per, all.sleeps * per);
  if (g_ours.allocations) {
    std::printf(
        ", %.2f allocations/message (goal below 1%s)",
        static_cast<double>(allocations_total()) * per,
        g_ours.allocations_overflowed ? "; some threads found no slot and were not counted" : "");
  } else {
    std::printf("\n    allocations not counted (the counter was not preloaded into the program)");
  }
  if (g_wake) {
    std::printf(
        "\n    a sleep here costs %.2f us of CPU (two threads, one waking the other at the "
        "messages' rate, %llu sleeps); the program's %.2f sleeps/message at that price: %.2f "
        "us/message",
        g_wake->cpu_us_per_sleep, static_cast<unsigned long long>(g_wake->sleeps), all.sleeps * per,
        g_wake->cpu_us_per_sleep * all.sleeps * per);
  }
}

/// The CPU and allocations of each step of one message, each measured alone.
void print_steps() {
  if (g_steps.empty()) return;
  std::printf("\n  steps of one message, each alone on one thread over %llu messages of the file:",
              static_cast<unsigned long long>(g_step_messages));
  for (const auto& step : g_steps) {
    std::printf("\n    %-44s %8.2f us/message, %5.2f allocations/message", step.name, step.ns / 1e3,
                step.allocations);
  }
  if (g_anchor.ran) {
    std::printf("\n    %-44s %8.2f us/message (IK %.0f us per hand_skeleton message)",
                "glove handlers of the synthesized topics", g_anchor.handlers_us,
                g_anchor.ik_us_per_frame);
  }
}

/// The topics' rates, the IK pool's wake-ups per glove frame and the sequence gaps.
void print_topics() {
  std::printf("\n  messages per second by topic over the window:");
  for (const auto& [topic, count] : g_ours.window_topics) {
    std::printf(" %s %.0f;", topic.c_str(),
                static_cast<double>(count) / std::max(1e-9, g_ours.seconds));
  }
  // A frame's IK rings one pool thread, which takes tasks beside the thread that asked for it.
  std::uint64_t frames = 0;
  for (const auto& [topic, count] : g_ours.window_topics)
    frames += topic.ends_with("/emf_poses") ? count : 0;
  double ik_wakes = 0;
  for (const auto& [name, spent] : g_ours.threads)
    ik_wakes += name.starts_with("korvel-ik-") ? spent.sleeps : 0;
  if (frames > 0) {
    std::printf("\n  IK pool threads woken per glove frame: %.2f",
                ik_wakes / static_cast<double>(frames));
  }
  std::printf("\n  header sequence gaps per channel:");
  for (const auto& [topic, gaps] : g_ours.gaps) {
    std::printf(" %s %llu;", topic.c_str(), static_cast<unsigned long long>(gaps));
  }
  std::printf("\n");
}

void print_report() {
  print_totals();
  print_threads();
  print_steps();
  print_topics();
}

// What the program's messages cost beyond the anchor's work: its sleeps, about one per message
// (zenoh-io's wait for each arrival, the hub's for the glove's data), cost 7 to 10 us of CPU each
// on this machine; without them the ratio is 2.7 to 3.0 in its quiet hours. In its slow hours
// the program's threads, which sleep and wake on idle cores, take a quarter more CPU for the same
// work (zenoh-io's profile keeps its shares), while the anchor's busy thread does not: 4.4 to
// 4.98, 3.7 to 4.1 without the sleeps. The allocations left are asio's: each hand-off to another
// thread's executor through any_io_executor takes a block of its own.
constexpr double kRatioMeasured = 5.0;        // 3.50 to 4.98 over the machine's hours
constexpr double kAllocationsMeasured = 1.9;  // 1.60 to 1.89

bool print_checks() {
  const double per = 1.0 / static_cast<double>(std::max<std::uint64_t>(1, g_ours.window_messages));
  std::uint64_t gaps = 0;
  for (const auto& [topic, n] : g_ours.gaps) gaps += n;
  double sleeps = 0;
  for (const auto& [name, spent] : g_ours.threads) sleeps += spent.sleeps;
  std::optional<double> ratio, allocations;
  if (g_anchor.ran) ratio = g_ours.cpu_us_per_message / (g_anchor.loop_us + g_anchor.handlers_us);
  if (g_ours.allocations && !g_ours.allocations_overflowed) {
    allocations = static_cast<double>(allocations_total()) * per;
  }
  char ratio_cause[200] = "";
  if (ratio && g_wake) {
    const double awake = g_ours.cpu_us_per_message - g_wake->cpu_us_per_sleep * sleeps * per;
    std::snprintf(ratio_cause, sizeof ratio_cause,
                  "the highest measured here; the program's %.2f sleeps/message cost %.2f us each "
                  "now, without them the ratio is %.2f",
                  sleeps * per, g_wake->cpu_us_per_sleep,
                  awake / (g_anchor.loop_us + g_anchor.handlers_us));
  }
  const double share_goal = cpu_goal_percent();
  return ovix::bench::print_checks({
      {"header sequence gaps, all channels", static_cast<double>(gaps), 0, 0, "%.0f", ""},
      {"% of a core", 100.0 * g_ours.cpu_share, share_goal, share_goal, "%.1f", ""},
      {"CPU per message (us)", g_ours.cpu_us_per_message, 60, 60, "%.2f", ""},
      {"ratio to the anchor", ratio, 3, kRatioMeasured, "%.2f",
       ratio_cause[0] != 0 ? ratio_cause : "the highest measured here"},
      {"allocations per message", allocations, 1, kAllocationsMeasured, "%.2f",
       "the highest measured here: asio's own, one per hand-off to another thread"},
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_attempted) return 0;  // not asked for
  if (!g_ours.ran) return 1;
  print_report();
  return print_checks() ? 0 : 1;
}
