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
// thread, of the subscription hub's and of the command's ("ovix": the main thread and the
// command workers), of all others together, and how often its threads slept (each sleep is a
// wake-up by another thread or the socket).
//
// The machine is shared: run it pinned (`taskset -c 0-3 build/bench/sub_pipeline_bench`) for
// figures that compare between runs. `--minute` runs each rate for 60 s (the no-loss run).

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
#include <string>
#include <thread>
#include <vector>

#include "base/json/write.hpp"
#include "core/codec/json_write.hpp"
#include "core/compact/compact.hpp"
#include "core/frame.hpp"
#include "core/schema/types.hpp"
#include "support/child_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/sim/values.hpp"
#include "support/sim/wire.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_cpu.hpp"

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
    double& into = name == "ovix-client"       ? shares.connection_us
                   : name == "subscription-hu" ? shares.hub_us
                   : name == "ovix"            ? shares.command_us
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
