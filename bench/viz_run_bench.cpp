// `ovix viz` against ovix-sim at 200 Hz, hand and glove, with one stream client reading the
// viewer's stream as soon as bytes come (as a page does). Measured over OVIX_VIZ_BENCH_SECONDS
// (10 by default) after 2 s of start: the time from the simulator's send of a frame (its
// timestamp_us) to the arrival of the row that shows it (p50, p95), and the CPU time of the
// ovix process per 60 Hz tick. The glove's rows carry the frame's timestamp on device_time;
// the hand's rows carry the time since its first frame on sensor_time, placed against the
// simulator's sends (--trace-sends) where every row's time is one that was sent. The limit
// runs in the same run: viz_bench's one-viewer tick (the scene's logging, encoding and serving
// of a tick) and its latency cases (the newest frame of a 200 Hz device, logged at the tick and
// flushed at once); the ratios ours / limit are printed (targets: p95 2x, CPU 2.5x; not CI
// gates), and beside them the latency with the scenes' own 16 ms batching, which the program
// keeps. The CPU per tick is also measured over as many seconds with no viewer connected
// (before the client connects) and with four (three more clients), and the stream's bytes per
// tick that the one client received. Where the CPU of a tick with no viewer goes is printed by
// the program's threads, named after their jobs (CPU and sleeps, that is voluntary context
// switches, per tick), and beside them what a sleep costs here (two threads of the bench waking
// each other as often, bench/support/wake_cost.hpp) times their sleeps. The hand's tick with no
// viewer is checked at the end (bench/support/checks.hpp): the exit status is 1 past its bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.hpp"
#include "support/child_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_cpu.hpp"
#include "support/thread_lines.hpp"
#include "support/viz_rows.hpp"
#include "support/wake_cost.hpp"
#include "support/zenoh_namespace.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ovix::bench::child_env;
using ovix::bench::process_cpu_s;
using ovix::bench::seconds_from_env;

// What the program runs with: the bench's own home folder and sharing namespace, nothing sent,
// a terminal that draws nothing.
std::map<std::string, std::optional<std::string>> env_for(const ovix::test::TempDir& home) {
  auto env = child_env(home);
  env["TERM"] = "dumb";
  return env;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Device {
  const char* name;
  std::vector<std::string> sim;
  const char* timeline;
  const char* limit;  ///< viz_bench's cases of this scene
};

const Device kHand{
    "hand",
    {"--sn", "ZH2K00000001", "--device-layer", "--realtime-hz", "200", "--trace-sends"},
    "sensor_time",
    "Hand"};
const Device kGlove{"glove",
                    {"--sn", "ZG1E00000001", "--device-layer", "--topic-rate", "emf_raw_data:200"},
                    "device_time",
                    "Glove"};

struct Figures {
  double p50_us = 0, p95_us = 0, cpu_us_per_tick = 0;
  double cpu_us_per_tick_0 = 0, cpu_us_per_tick_4 = 0;  ///< no viewer, four viewers
  double bytes_per_tick = 0;                            ///< received by one viewer
  std::map<std::string, ovix::test::ThreadSpent>
      threads_0;                                  ///< per tick with no viewer, by thread name
  std::optional<ovix::bench::WakeCost> wake;      ///< a sleep, paced as the program's with none
  double batched_p50_us = 0, batched_p95_us = 0;  ///< limit: with the scenes' 16 ms batching
  std::size_t rows = 0;
};
std::map<std::string, Figures> g_ours, g_limit;

// The simulator's sends, read from its standard output (which must be drained anyway).
class Sends {
 public:
  explicit Sends(ovix::test::SimDevice& sim)
      : thread_([this, &sim] {
          static const std::regex sent(R"re("ts_us":([0-9]+))re");
          while (run_) {
            auto line = sim.read_line(200ms);
            if (!line) continue;
            std::smatch m;
            if (std::regex_search(*line, m, sent)) {
              std::lock_guard lock(mutex_);
              ts_us_.insert(std::stoll(m[1].str()));
            }
          }
        }) {}
  ~Sends() {
    run_ = false;
    thread_.join();
  }
  std::set<std::int64_t> ts_us() const {
    std::lock_guard lock(mutex_);
    return ts_us_;
  }

 private:
  std::atomic<bool> run_{true};
  mutable std::mutex mutex_;
  std::set<std::int64_t> ts_us_;
  std::thread thread_;
};

// The hand's first frame time: the sent time that, added to the most rows' sensor times,
// gives times that were sent.
std::optional<std::int64_t> first_frame_us(
    const std::set<std::int64_t>& sent,
    const std::map<std::int64_t, ovix::bench::RowArrival>& rows) {
  std::optional<std::int64_t> best;
  std::size_t best_hits = 0;
  std::size_t tried = 0;
  for (const std::int64_t candidate : sent) {
    if (++tried > 400) break;  // the first frame is among the first sent
    std::size_t hits = 0;
    for (const auto& [ns, at] : rows) hits += sent.count(candidate + ns / 1000);
    if (hits > best_hits) {
      best_hits = hits;
      best = candidate;
    }
  }
  if (best_hits * 2 < rows.size()) return std::nullopt;
  return best;
}

// Where the viewer reads the program's stream: the proxy's host:port, its port, the token.
struct StreamAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
};

// The stream address from the viewer line the program writes to `err` within 20 s; nullopt
// with `error` set when there is none.
std::optional<StreamAddress> stream_address(const std::filesystem::path& err, std::string& error) {
  std::smatch found;
  static const std::regex viewer(R"(Viewer: \S*[?&]url=([^&\s]+)\S*&token=([0-9a-f]+))");
  const auto deadline = Clock::now() + 20s;
  std::string text;
  while (!std::regex_search(text = file_text(err), found, viewer) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (found.empty()) {
    error = "ovix viz printed no viewer address: " + text;
    return std::nullopt;
  }
  const std::string proxy = percent_decoded(found[1].str());  // http://127.0.0.1:PORT/proxy
  static const std::regex host_port(R"(http://([0-9.]+):([0-9]+)/)");
  std::smatch hp;
  if (!std::regex_search(proxy, hp, host_port)) {
    error = "unexpected stream address " + proxy;
    return std::nullopt;
  }
  return StreamAddress{hp[1].str() + ":" + hp[2].str(),
                       static_cast<std::uint16_t>(std::stoi(hp[2].str())), found[2].str()};
}

// The CPU of `viz` per 60 Hz tick over `seconds` from now; with `threads`, also by thread.
double cpu_per_tick(const ovix::test::Child& viz, double seconds,
                    std::map<std::string, ovix::test::ThreadSpent>* threads) {
  const auto start = Clock::now();
  const std::string pid = std::to_string(viz.pid());
  const auto threads_start = ovix::test::threads_spent(pid);
  const double cpu_start = process_cpu_s(viz.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = process_cpu_s(viz.pid()) - cpu_start;
  const double ticks = std::chrono::duration<double>(Clock::now() - start).count() * 60.0;
  if (threads) {
    for (const auto& [name, spent] : ovix::test::threads_spent(pid)) {
      const auto before = threads_start.find(name);
      auto& per = (*threads)[name];
      per.cpu_us =
          (spent.cpu_us - (before == threads_start.end() ? 0 : before->second.cpu_us)) / ticks;
      per.sleeps =
          (spent.sleeps - (before == threads_start.end() ? 0 : before->second.sleeps)) / ticks;
    }
  }
  return used * 1e6 / ticks;
}

// One viewer's measured window: its span on the steady clock, the CPU `viz` used in it and the
// stream bytes `client` received in it.
struct Window {
  Clock::time_point from, to;
  double cpu = 0;
  std::uint64_t bytes = 0;
};

// The window of `seconds` that starts once the client's replay is past; returns after the
// window's last rows have had time to arrive.
Window one_viewer_window(const ovix::test::Child& viz, const ovix::bench::TimelineArrivals& client,
                         double seconds) {
  std::this_thread::sleep_for(2s);  // past the replay
  Window w;
  w.from = Clock::now();
  const double cpu_from = process_cpu_s(viz.pid());
  const std::uint64_t bytes_from = client.bytes();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  w.cpu = process_cpu_s(viz.pid()) - cpu_from;
  w.bytes = client.bytes() - bytes_from;
  w.to = Clock::now();
  std::this_thread::sleep_for(200ms);  // the window's last rows
  return w;
}

// The CPU of `viz` per tick over `seconds` with three more clients reading the stream.
double four_viewers_cpu(const ovix::test::Child& viz, const StreamAddress& address,
                        const Device& device, double seconds) {
  std::vector<std::unique_ptr<ovix::bench::TimelineArrivals>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<ovix::bench::TimelineArrivals>(address.port, address.host,
                                                                   address.token, device.timeline));
  }
  std::this_thread::sleep_for(2s);  // past their replays
  return cpu_per_tick(viz, seconds, nullptr);
}

void publish(benchmark::State& state, const Figures& f) {
  state.counters["latency_p50_us"] = f.p50_us;
  state.counters["latency_p95_us"] = f.p95_us;
  state.counters["cpu_us_per_tick"] = f.cpu_us_per_tick;
  state.counters["cpu_us_per_tick_0_viewers"] = f.cpu_us_per_tick_0;
  state.counters["cpu_us_per_tick_4_viewers"] = f.cpu_us_per_tick_4;
  state.counters["bytes_per_tick_per_viewer"] = f.bytes_per_tick;
  state.counters["rows_timed"] = static_cast<double>(f.rows);
}

void run_ours(benchmark::State& state, const Device& device) {
  const double seconds = seconds_from_env("OVIX_VIZ_BENCH_SECONDS", 10);
  for (auto _ : state) {
    ovix::test::TempDir home;
    ovix::test::SimDevice sim =
        ovix::test::start_sim(device.name == std::string("hand") ? "hand2" : "glove", device.sim);
    if (sim.address.empty()) {
      state.SkipWithError("ovix-sim did not start");
      return;
    }
    Sends sends(sim);
    const auto err = home.path() / "stderr.txt";
    ovix::test::Child viz(ovix::test::bin_dir() / "ovix",
                          {"--address", "udp://" + sim.address, "viz", "--no-open", "--no-zero"},
                          {.env = env_for(home), .stderr_file = err});
    std::string error;
    const auto address = stream_address(err, error);
    if (!address) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::this_thread::sleep_for(2s);  // past the start
    std::map<std::string, ovix::test::ThreadSpent> threads_0;
    const double no_viewer = cpu_per_tick(viz, seconds, &threads_0);
    ovix::bench::TimelineArrivals client(address->port, address->host, address->token,
                                         device.timeline);
    const Window window = one_viewer_window(viz, client, seconds);
    const double four_viewers = four_viewers_cpu(viz, *address, device, seconds);
    viz.kill(SIGINT);
    viz.wait();
    auto arrivals = client.arrivals();
    std::erase_if(arrivals, [&](const auto& a) {
      return a.second.steady < window.from || a.second.steady > window.to;
    });
    std::optional<std::int64_t> first_us = 0;
    if (device.timeline == std::string("sensor_time"))
      first_us = first_frame_us(sends.ts_us(), arrivals);
    if (!first_us) {
      state.SkipWithError("the hand's rows match no sent frame times");
      return;
    }
    std::vector<double> latencies;
    for (const auto& [ns, at] : arrivals) {
      latencies.push_back(static_cast<double>(at.system_us - (*first_us + ns / 1000)));
    }
    if (latencies.empty()) {
      state.SkipWithError(
          ("no row arrived on " + std::string(device.timeline) + " " + client.error()).c_str());
      return;
    }
    Figures f;
    f.p50_us = ovix::bench::quantile(latencies, 0.5);
    f.p95_us = ovix::bench::quantile(latencies, 0.95);
    const double ticks = std::chrono::duration<double>(window.to - window.from).count() * 60.0;
    f.cpu_us_per_tick = window.cpu * 1e6 / ticks;
    f.cpu_us_per_tick_0 = no_viewer;
    // Two seconds of hand-offs between two threads, each sleeping as often as the program's
    // threads did together with no viewer.
    double sleeps_per_tick = 0;
    for (const auto& [thread, spent] : threads_0) sleeps_per_tick += spent.sleeps;
    const double rounds_per_second = sleeps_per_tick * 60.0 / 2;
    f.wake = ovix::bench::paced_wake_cost(rounds_per_second,
                                          static_cast<std::uint64_t>(rounds_per_second * 2));
    f.threads_0 = std::move(threads_0);
    f.cpu_us_per_tick_4 = four_viewers;
    f.bytes_per_tick = static_cast<double>(window.bytes) / ticks;
    f.rows = latencies.size();
    g_ours[device.name] = f;
    publish(state, f);
  }
}

bool g_hand_attempted = false;  // BM_VizHand was run, whether or not it got its figures
void BM_VizHand(benchmark::State& state) {
  g_hand_attempted = true;
  run_ours(state, kHand);
}
void BM_VizGlove(benchmark::State& state) { run_ours(state, kGlove); }

// The limit: viz_bench's one-viewer tick and latency cases of both scenes.
void BM_SceneLimit(benchmark::State& state) {
  for (auto _ : state) {
    const auto run =
        ovix::test::run_program(ovix::test::bin_dir() / "viz_bench",
                                {"--benchmark_filter=BM_(Glove|Hand)(Tick/1/|Latency)"},
                                {.timeout = std::chrono::milliseconds(120'000)});
    for (const Device* device : {&kHand, &kGlove}) {
      std::smatch cpu, latency;
      const std::regex cpu_line(
          fmt::format(R"(BM_{}Tick/1: CPU per tick without the viewer's thread = ([0-9.]+) us)",
                      device->limit));
      const std::regex latency_line(fmt::format(
          R"(BM_{}Latency/0: send to row p50 = ([0-9.]+) us, p95 = ([0-9.]+) us)", device->limit));
      const std::regex batched_line(fmt::format(
          R"(BM_{}Latency/16: send to row p50 = ([0-9.]+) us, p95 = ([0-9.]+) us)", device->limit));
      std::smatch batched;
      if (!std::regex_search(run.out, cpu, cpu_line) ||
          !std::regex_search(run.out, latency, latency_line) ||
          !std::regex_search(run.out, batched, batched_line)) {
        state.SkipWithError(("viz_bench gave no figures: " + run.err).c_str());
        return;
      }
      Figures f;
      f.cpu_us_per_tick = std::atof(cpu[1].str().c_str());
      f.p50_us = std::atof(latency[1].str().c_str());
      f.p95_us = std::atof(latency[2].str().c_str());
      f.batched_p50_us = std::atof(batched[1].str().c_str());
      f.batched_p95_us = std::atof(batched[2].str().c_str());
      g_limit[device->name] = f;
      state.counters[fmt::format("{}_cpu_us_per_tick", device->name)] = f.cpu_us_per_tick;
      state.counters[fmt::format("{}_latency_p95_us", device->name)] = f.p95_us;
    }
  }
}

BENCHMARK(BM_SceneLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VizHand)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VizGlove)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_report() {
  std::printf("\novix viz bench (ovix-sim at 200 Hz, one stream client):\n");
  for (const auto& [name, ours] : g_ours) {
    std::printf(
        "  %s: send to row p50 %.0f us, p95 %.0f us over %zu rows; ovix CPU %.0f us per tick",
        name.c_str(), ours.p50_us, ours.p95_us, ours.rows, ours.cpu_us_per_tick);
    const auto limit = g_limit.find(name);
    if (limit != g_limit.end() && limit->second.p95_us > 0 && limit->second.cpu_us_per_tick > 0) {
      std::printf(
          "\n    limit (viz_bench): p50 %.0f us, p95 %.0f us, CPU %.0f us per tick; ratios p50 "
          "%.2f, p95 %.2f "
          "(target 2), CPU %.2f (target 2.5)",
          limit->second.p50_us, limit->second.p95_us, limit->second.cpu_us_per_tick,
          ours.p50_us / limit->second.p50_us, ours.p95_us / limit->second.p95_us,
          ours.cpu_us_per_tick / limit->second.cpu_us_per_tick);
      if (limit->second.batched_p95_us > 0) {
        std::printf(
            "\n    limit with the scenes' 16 ms batching: p50 %.0f us, p95 %.0f us; ratios p50 "
            "%.2f, p95 %.2f",
            limit->second.batched_p50_us, limit->second.batched_p95_us,
            ours.p50_us / limit->second.batched_p50_us, ours.p95_us / limit->second.batched_p95_us);
      }
    }
    std::printf(
        "\n    ovix CPU per tick with 0 viewers %.0f us (goal 300), 1 viewer %.0f us, 4 viewers "
        "%.0f us; %.0f bytes"
        " per tick per viewer\n",
        ours.cpu_us_per_tick_0, ours.cpu_us_per_tick, ours.cpu_us_per_tick_4, ours.bytes_per_tick);
    std::printf("    with 0 viewers, by thread (sleeps: voluntary context switches):");
    const double sleeps = ovix::bench::print_thread_lines(ours.threads_0, "tick", 6);
    if (ours.wake) {
      std::printf(
          "\n      a sleep here costs %.2f us of CPU (two threads waking each other as often "
          "as these slept, %llu sleeps); their %.2f sleeps per tick at that price: %.0f us per "
          "tick",
          ours.wake->cpu_us_per_sleep, static_cast<unsigned long long>(ours.wake->sleeps), sleeps,
          ours.wake->cpu_us_per_sleep * sleeps);
    }
    std::printf("\n");
  }
}

// The hand's tick with no viewer connected: on this machine 247 to 299 us in its quiet hours,
// 356 to 412 us in its busiest, where a sleep costs 17 to 24 us and the program sleeps about seven
// times a tick (once for each of the device's datagrams on the client's thread, once for the tick).
constexpr double kHandIdleMeasured = 420;

bool print_checks() {
  const auto hand = g_ours.find(kHand.name);
  std::optional<double> idle;
  if (hand != g_ours.end()) idle = hand->second.cpu_us_per_tick_0;
  return ovix::bench::print_checks(
      {{"hand: CPU per tick with no viewer (us)", idle, 300, kHandIdleMeasured, "%.0f",
        "the highest measured here, in the hours when a sleep "
        "costs 17 to 24 us and the program sleeps 7 times a tick"}});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_ours.empty()) print_report();
  if (!g_hand_attempted) return 0;  // the checks are the hand's
  return print_checks() ? 0 : 1;
}
