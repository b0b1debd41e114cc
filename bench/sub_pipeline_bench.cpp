// `ovix --jsonl sub joint_states` from the simulated hand's realtime stream, as a whole process,
// at 100 Hz and 1 kHz, beside the limit of this work in the same run: a plain receive loop on
// one blocking socket that takes the same datagrams (stream frames of the same realtime
// messages, sent at the same rate), decodes them with the compact codec, splits out the joint
// states as the hand's stream split does, and writes the same JSON line (members in key order)
// for each. For both: the CPU time per message and the messages lost (gaps in the frames'
// sequence numbers, and the ones that never came); the ratio ours / anchor.
//
// Ours is measured twice: the whole process over N messages (start, session and the stream
// included) and the increment between a run of N messages and a run of one message, which is
// the per-message path alone. The anchor's CPU is its receive thread's own. A third run of
// ours, without a count, shows where that CPU goes: per message, the CPU of its connection's
// thread, of the subscription hub's and of the command's ("ovix", the main thread, and its
// "ovix-worker" threads), of all others together, and how often its threads slept (each sleep
// is a wake-up by another thread or the socket).
//
// Beside them `ovix --jsonl sub hand_skeleton` of the simulated glove (EMF frames at 130 Hz), each
// line into a file, over 10 s after its first half second: the process's CPU per line by thread
// (CPU and sleeps), beside the limit of that work, each step alone on one thread: the glove
// handlers' emf_poses frame and the IK of a whole hand (their benches' figures,
// bench/support/glove_figures.hpp), and the line's JSON text and its write (timed here over the
// lines the command printed, read back); and what a sleep costs here at the lines' rate. Its CPU
// per line is checked at the end (bench/support/checks.hpp): the exit status is 1 past its bound.
//
// The machine is shared: run it pinned (`taskset -c 0-3 build/bench/sub_pipeline_bench`) for
// figures that compare between runs. `--minute` runs each case for 60 s (the no-loss run).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/compact/compact.hpp"
#include "core/frame.hpp"
#include "core/schema/types.hpp"
#include "support/checks.hpp"
#include "support/child_run.hpp"
#include "support/glove_figures.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/values.hpp"
#include "support/sim/wire.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_cpu.hpp"
#include "support/thread_lines.hpp"
#include "support/wake_cost.hpp"

namespace {

using namespace ovix;
using Clock = std::chrono::steady_clock;
using bench::run_ms;

/// Seconds per run by default: five at 100 Hz, three at 1 kHz (a minute each with `--minute`).
int default_seconds(int hz) { return hz >= 1000 ? 3 : 5; }

/// The header sequence numbers of the JSON lines in `path` (the first "seq" of each line).
std::vector<std::uint64_t> line_seqs(const std::string& path) {
  std::vector<std::uint64_t> seqs;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return seqs;
  static char line[1 << 16];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* at = std::strstr(line, "\"seq\":");
    if (at != nullptr) seqs.push_back(std::strtoull(at + 6, nullptr, 10));
  }
  std::fclose(f);
  return seqs;
}

/// Lost of `expected`: the gaps between the sequence numbers, and the ones never seen.
double lost_of(const std::vector<std::uint64_t>& seqs, int expected) {
  std::uint64_t gaps = 0;
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] > seqs[i - 1]) gaps += seqs[i] - seqs[i - 1] - 1;
  }
  const std::size_t seen = std::min<std::size_t>(seqs.size(), static_cast<std::size_t>(expected));
  return static_cast<double>(gaps) + static_cast<double>(static_cast<std::size_t>(expected) - seen);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct AnchorFigures {
  double cpu_us_per_message = 0;
  double lost = 0;
};

/// The limit: `messages` stream frames sent at `hz` to a blocking socket whose loop receives,
/// decodes, splits and writes one JSON line each into `out_path`.
AnchorFigures run_anchor(int hz, int messages, const std::string& out_path) {
  AnchorFigures figures;
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  const int buffer = 4 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval wait{2, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) {
    const std::uint64_t ts = 1'700'000'000'000'000ull + 1000ull * static_cast<std::uint64_t>(i);
    const auto message =
        core::compact_to_bytes(sim::realtime_frame(static_cast<std::uint32_t>(i), ts));
    sim::wire::Writer w;
    w.varint(1).varint(ts).raw(message);
    frames.push_back(sim::wire::encode(core::MsgType::STREAM_DATA, 1, 0, 2, w.bytes()));
  }

  std::vector<std::uint64_t> seqs;
  seqs.reserve(static_cast<std::size_t>(messages));
  double cpu_s = 0;
  std::thread loop([&] {
    const double cpu0 = thread_cpu_seconds();
    std::uint8_t datagram[core::kMaxFrameSize + 64];
    std::string line;
    for (int got = 0; got < messages; ++got) {
      const ssize_t n = ::recv(rx, datagram, sizeof datagram, 0);
      if (n <= 0) break;
      auto view = core::decode_frame_view(
          std::span<const std::uint8_t>(datagram, static_cast<std::size_t>(n)));
      if (!view) continue;
      sim::wire::Reader r(view->payload);
      if (!r.varint16() || !r.varint()) continue;
      auto frame = core::compact_decode<core::RealtimeStreamFrame>(r.rest());
      if (!frame) continue;
      core::JointStateFrame states;
      states.header = frame->header;
      states.num_joints = frame->num_joints;
      states.joints.reserve(frame->joints.size());
      for (const auto& j : frame->joints) {
        states.joints.push_back({j.nid, j.pos_rad_jnt_fb, j.vel_rad_s_jnt_fb, j.effort});
      }
      line.clear();
      base::json::Writer writer(line);
      core::codec::write_json_key_order(writer, states);
      line.push_back('\n');
      if (::write(out, line.data(), line.size()) < 0) break;
      seqs.push_back(states.header.seq);
    }
    cpu_s = thread_cpu_seconds() - cpu0;
  });
  auto next = Clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  for (const auto& frame : frames) {
    std::this_thread::sleep_until(next);
    ::sendto(tx, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
             sizeof addr);
    next += period;
  }
  loop.join();
  ::close(out);
  ::close(rx);
  ::close(tx);
  figures.cpu_us_per_message = cpu_s * 1e6 / messages;
  figures.lost = lost_of(seqs, messages);
  return figures;
}

/// Where a streaming run of ours spends its CPU, per message printed (see the top).
struct ThreadShares {
  double connection_us = 0;
  double hub_us = 0;
  double command_us = 0;
  double other_us = 0;
  double sleeps = 0;
  bool measured = false;
};

std::size_t lines_in(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

/// Starts `argv` (a sub without a count), waits until it has printed for half a second, takes
/// the threads' figures, again two seconds later, then ends it with Ctrl+C.
ThreadShares sample_threads(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& out, int hz) {
  ThreadShares shares;
  const pid_t pid = bench::spawn_child(argv, env, out);
  if (pid < 0) return shares;
  const std::string id = std::to_string(pid);
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (lines_in(out) < static_cast<std::size_t>(hz / 2) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t first = lines_in(out);
  const auto before = test::threads_spent(id);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto after = test::threads_spent(id);
  const std::size_t last = lines_in(out);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (last <= first) return shares;
  const double n = static_cast<double>(last - first);
  for (const auto& [name, spent] : after) {
    const auto was = before.find(name);
    const test::ThreadSpent start = was == before.end() ? test::ThreadSpent{} : was->second;
    double& into = name == "ovix-client"                     ? shares.connection_us
                   : name == "subscription-hu"               ? shares.hub_us
                   : name == "ovix" || name == "ovix-worker" ? shares.command_us
                                                             : shares.other_us;
    into += (spent.cpu_us - start.cpu_us) / n;
    shares.sleeps += (spent.sleeps - start.sleeps) / n;
  }
  shares.measured = true;
  return shares;
}

void BM_SubPipeline(benchmark::State& state) {
  const int hz = static_cast<int>(state.range(0));
  const int messages = hz * static_cast<int>(state.range(1));
  test::SimDevice sim = test::start_sim("hand2", {"--realtime-hz", std::to_string(hz)});
  if (sim.address.empty()) {
    state.SkipWithError("ovix-sim did not start");
    return;
  }
  test::TempDir home;
  const std::string out = (home.path() / "ours.jsonl").string();
  const std::string anchor_out = (home.path() / "anchor.jsonl").string();
  const std::string threads_out = (home.path() / "threads.jsonl").string();
  const std::string bin = test::bin_dir().string();
  const auto sub = [&](int count) {
    return std::vector<std::string>{bin + "/ovix",  "--jsonl",  "sub",
                                    "joint_states", "--count",  std::to_string(count),
                                    "--address",    sim.address};
  };
  const auto env = bench::bench_env(home);
  double whole_us = 0, marginal_us = 0, lost = 0, anchor_us = 0, anchor_lost = 0;
  ThreadShares shares_sum;
  int runs = 0, sampled = 0;
  for (auto _ : state) {
    double cpu_one = 0, cpu_all = 0;
    if (run_ms(sub(1), env, "", &cpu_one) < 0 || run_ms(sub(messages), env, out, &cpu_all) < 0) {
      state.SkipWithError("ovix sub failed");
      return;
    }
    whole_us += cpu_all * 1e6 / messages;
    marginal_us += (cpu_all - cpu_one) * 1e6 / (messages - 1);
    lost += lost_of(line_seqs(out), messages);
    const AnchorFigures anchor = run_anchor(hz, messages, anchor_out);
    anchor_us += anchor.cpu_us_per_message;
    anchor_lost += anchor.lost;
    const ThreadShares shares =
        sample_threads({bin + "/ovix", "--jsonl", "sub", "joint_states", "--address", sim.address},
                       env, threads_out, hz);
    if (shares.measured) {
      shares_sum.connection_us += shares.connection_us;
      shares_sum.hub_us += shares.hub_us;
      shares_sum.command_us += shares.command_us;
      shares_sum.other_us += shares.other_us;
      shares_sum.sleeps += shares.sleeps;
      ++sampled;
    }
    ++runs;
  }
  if (runs == 0) return;
  const double n = runs;
  state.counters["hz"] = hz;
  state.counters["messages"] = messages;
  state.counters["ours_cpu_us_per_msg"] = whole_us / n;
  state.counters["ours_marginal_us_per_msg"] = marginal_us / n;
  state.counters["ours_lost"] = lost / n;
  state.counters["anchor_cpu_us_per_msg"] = anchor_us / n;
  state.counters["anchor_lost"] = anchor_lost / n;
  state.counters["ratio"] = anchor_us > 0 ? whole_us / anchor_us : 0;
  state.counters["marginal_ratio"] = anchor_us > 0 ? marginal_us / anchor_us : 0;
  if (sampled > 0) {
    const double m = sampled;
    state.counters["ours_connection_us_per_msg"] = shares_sum.connection_us / m;
    state.counters["ours_hub_us_per_msg"] = shares_sum.hub_us / m;
    state.counters["ours_command_us_per_msg"] = shares_sum.command_us / m;
    state.counters["ours_other_us_per_msg"] = shares_sum.other_us / m;
    state.counters["ours_sleeps_per_msg"] = shares_sum.sleeps / m;
  }
}

// `ovix --jsonl sub hand_skeleton` of the simulated glove, whose EMF frames come at 130 Hz.
struct SkeletonFigures {
  double cpu_us_per_line = 0;
  double lines_per_s = 0;
  std::map<std::string, test::ThreadSpent> threads;  // per line, by thread name
  double json_us = 0, write_us = 0;                  // the line's JSON text and its write, alone
  std::size_t rewritten = 0, identical = 0;          // lines timed, and of them written as ours
  bench::GloveFigures glove;
  std::optional<bench::WakeCost> wake;
  bool ran = false;
};
SkeletonFigures g_skeleton;
bool g_skeleton_attempted = false;  // BM_SubSkeleton was run, whether or not it got its figures

/// Each of `lines` read back into a HandSkeleton, then its JSON text written into a reused string
/// and that into a file of `dir`, as the command does for each message: the CPU of each step per
/// line, and how many of the texts are the lines themselves.
void time_skeleton_lines(const std::vector<std::string>& lines, const test::TempDir& dir) {
  std::vector<core::HandSkeleton> values;
  std::vector<const std::string*> read;
  for (const auto& line : lines) {
    if (auto value = core::codec::from_json_text<core::HandSkeleton>(line)) {
      values.push_back(std::move(*value));
      read.push_back(&line);
    }
  }
  const int out = ::open((dir.path() / "rewritten.jsonl").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  std::string text;
  std::vector<std::string> texts;
  texts.reserve(values.size());
  const double json0 = thread_cpu_seconds();
  for (const auto& value : values) {
    text.clear();
    base::json::Writer writer(text);
    core::codec::write_json_key_order(writer, value);
    text.push_back('\n');
    texts.push_back(text);
  }
  const double json_s = thread_cpu_seconds() - json0;
  const double write0 = thread_cpu_seconds();
  for (const auto& line : texts) {
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  const double write_s = thread_cpu_seconds() - write0;
  ::close(out);
  if (values.empty()) return;
  const double n = static_cast<double>(values.size());
  g_skeleton.json_us = json_s * 1e6 / n;
  g_skeleton.write_us = write_s * 1e6 / n;
  g_skeleton.rewritten = values.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    g_skeleton.identical += texts[i].compare(0, texts[i].size() - 1, *read[i]) == 0 ? 1 : 0;
  }
}

void BM_SubSkeleton(benchmark::State& state) {
  g_skeleton_attempted = true;
  const int seconds = static_cast<int>(state.range(0));
  test::SimDevice sim = test::start_sim("glove", {"--sn", "ZG1E00000001", "--device-layer"});
  if (sim.address.empty()) {
    state.SkipWithError("ovix-sim did not start");
    return;
  }
  test::TempDir home;
  const std::string out = (home.path() / "skeleton.jsonl").string();
  const std::string bin = test::bin_dir().string();
  for (auto _ : state) {
    const pid_t pid = bench::spawn_child(
        {bin + "/ovix", "--jsonl", "sub", "hand_skeleton", "--address", sim.address},
        bench::bench_env(home), out);
    if (pid < 0) {
      state.SkipWithError("ovix sub did not start");
      return;
    }
    const std::string id = std::to_string(pid);
    // Past the start: its first half second of lines.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (lines_in(out) < 65 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t first = lines_in(out);
    const auto before = test::threads_spent(id);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = test::threads_spent(id);
    const double window_s = std::chrono::duration<double>(Clock::now() - from).count();
    const std::size_t last = lines_in(out);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (last <= first) {
      state.SkipWithError("ovix sub printed no line in the window");
      return;
    }
    const double n = static_cast<double>(last - first);
    double cpu_us = 0;
    for (const auto& [name, spent] : after) {
      const auto was = before.find(name);
      const test::ThreadSpent start = was == before.end() ? test::ThreadSpent{} : was->second;
      test::ThreadSpent& per_line = g_skeleton.threads[name];
      per_line.cpu_us = (spent.cpu_us - start.cpu_us) / n;
      per_line.sleeps = (spent.sleeps - start.sleeps) / n;
      cpu_us += spent.cpu_us - start.cpu_us;
    }
    g_skeleton.cpu_us_per_line = cpu_us / n;
    g_skeleton.lines_per_s = n / window_s;
    state.counters["cpu_us_per_line"] = g_skeleton.cpu_us_per_line;
    std::vector<std::string> lines;
    std::ifstream in(out);
    std::size_t index = 0;
    for (std::string line; index < last && std::getline(in, line); ++index) {
      if (index >= first) lines.push_back(std::move(line));
    }
    time_skeleton_lines(lines, home);
  }
  g_skeleton.glove = bench::glove_figures();
  g_skeleton.wake = bench::paced_wake_cost(g_skeleton.lines_per_s,
                                           static_cast<std::uint64_t>(g_skeleton.lines_per_s * 3));
  g_skeleton.ran = true;
}

// On this machine 320 to 345 us per line in its quiet hours and 419 to 471 us in its busiest.
// Of it, the IK: 113 us of computation alone, about 150 us as a frame's tasks are shared by the
// hub's thread and the one pool thread it rings; and about five sleeps a line, one on each thread
// it passes (the device's client, the hub, the IK pool thread, the command's worker), 8 to 30 us
// each.
constexpr double kSkeletonMeasured = 480;

void print_skeleton() {
  const SkeletonFigures& f = g_skeleton;
  std::printf(
      "\nsub hand_skeleton bench (ovix-sim's glove, its EMF frames at 130 Hz; each line into a "
      "file):\n  ovix CPU %.0f us per line (goal 250), %.0f lines/s",
      f.cpu_us_per_line, f.lines_per_s);
  if (f.glove.why.empty() && f.rewritten > 0) {
    const double limit = f.glove.emf_ns / 1e3 + f.glove.ik_us_per_frame + f.json_us + f.write_us;
    std::printf(
        "\n  limit (each step alone on one thread): emf_poses frame %.1f us + IK %.0f us + the "
        "line's JSON %.1f us + its write %.1f us = %.0f us; ratio %.2f\n  (the JSON timed over "
        "%zu of the lines read back, %zu of them written byte for byte as the command wrote them)",
        f.glove.emf_ns / 1e3, f.glove.ik_us_per_frame, f.json_us, f.write_us, limit,
        f.cpu_us_per_line / limit, f.rewritten, f.identical);
  } else if (!f.glove.why.empty()) {
    std::printf("\n  no limit: %s", f.glove.why.c_str());
  }
  std::printf("\n  by thread (sleeps: voluntary context switches):");
  const double sleeps = bench::print_thread_lines(f.threads, "line", 4);
  if (f.wake) {
    std::printf(
        "\n  a sleep here costs %.2f us of CPU (two threads, one waking the other at the lines' "
        "rate, %llu sleeps); the program's %.2f sleeps per line at that price: %.0f us per line",
        f.wake->cpu_us_per_sleep, static_cast<unsigned long long>(f.wake->sleeps), sleeps,
        f.wake->cpu_us_per_sleep * sleeps);
  }
  std::printf("\n");
}

bool skeleton_checks() {
  std::optional<double> cpu;
  if (g_skeleton.ran) cpu = g_skeleton.cpu_us_per_line;
  return bench::print_checks(
      {{"sub hand_skeleton: CPU per line (us)", cpu, 250, kSkeletonMeasured, "%.0f",
        "the highest measured here: the IK's 113 us, shared with one pool thread, and about five "
        "sleeps a line"}});
}
}  // namespace

int main(int argc, char** argv) {
  // `--minute`: each rate runs for 60 s (the no-loss run) instead of its default seconds.
  bool minute = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minute") == 0) {
      minute = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  for (const int hz : {100, 1000}) {
    benchmark::RegisterBenchmark("BM_SubPipeline", BM_SubPipeline)
        ->Args({hz, minute ? 60 : default_seconds(hz)})
        ->ArgNames({"hz", "s"})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_SubSkeleton", BM_SubSkeleton)
      ->Arg(minute ? 60 : 10)
      ->ArgNames({"s"})
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_skeleton_attempted) return 0;  // the checks are the skeleton's
  if (g_skeleton.ran) print_skeleton();
  return skeleton_checks() ? 0 : 1;
}
