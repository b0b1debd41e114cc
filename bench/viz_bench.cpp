// The live viewer's cost per tick: a glove tick (six slots) and a hand tick (five pads of 64
// taxels) logged and flushed, with 0, 1 and 4 loopback viewers draining at 60 Hz. Reports
// process CPU time, bytes per viewer and allocations (on the logging thread) per tick; prints
// the 4-viewer / 1-viewer ratio (each flush is encoded once, so it should stay near 1). The
// latency cases time a tick's rows from the send of the frame they show (the newest of a
// 200 Hz device at the tick) to their arrival at a viewer that reads as soon as bytes come,
// and print its p50 and p95. A long run logs ten simulated minutes of glove ticks and reports
// the store against its budget and the resident set size before and after. viz_run_bench
// takes the one-viewer CPU and the latency figures as the limit of `ovix viz` itself.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "support/counting_new.hpp"
#include "support/cpu_time.hpp"
#include "support/viz/demo_scenes.hpp"
#include "support/viz/raw_client.hpp"
#include "support/viz_rows.hpp"
#include "viz/http/listener.hpp"
#include "viz/recording_stream.hpp"
#include "viz/stream_server.hpp"

namespace {

using namespace ovix::cli::viz;
namespace v = ovix::viz;
using namespace std::chrono_literals;
using ovix::bench::cpu_ns;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

constexpr auto kTick = std::chrono::nanoseconds(16'666'667);  // 60 Hz

// Viewers that wake every 16.7 ms and read whatever arrived (as a page does per frame).
class Drainers {
 public:
  Drainers(std::uint16_t port, const std::string& host, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, port, host] {
        ovix::test::viz::RawClient c("127.0.0.1", port);
        c.send(fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", kToken, host));
        auto next = std::chrono::steady_clock::now();
        const std::uint64_t start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        std::uint64_t counted = 0;
        while (run_) {
          bytes_ += c.read_some(std::size_t{1} << 30, 4ms).size();  // what arrives within 4 ms
          const std::uint64_t used = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start;
          cpu_ns_ += used - counted;
          counted = used;
          next += kTick;
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  ~Drainers() {
    run_ = false;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t bytes() const { return bytes_; }
  /// CPU time the viewers' own threads used (reading), to take out of the process's.
  std::uint64_t cpu() const { return cpu_ns_; }

 private:
  std::atomic<bool> run_{true};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> cpu_ns_{0};
  std::vector<std::thread> threads_;
};

struct Served {
  std::shared_ptr<v::StreamServer> server;
  std::unique_ptr<v::RecordingStream> stream;
  std::uint16_t port = 0;
  std::string host;
  explicit Served(std::chrono::nanoseconds flush_interval = 0ns) {
    auto listener = v::http::Listener::bind("127.0.0.1");
    port = listener->port();
    host = listener->socket_address_text();
    v::StreamServerOptions o;
    o.token = kToken;
    server = *v::StreamServer::start(std::move(*listener), o);
    v::BatchingOptions b;
    b.flush_interval = flush_interval;
    stream = std::make_unique<v::RecordingStream>(
        v::RecordingInfo{"ovix_viz", "bench", "Ovix bench", 0, v::StoreKind::Recording}, b, server);
    stream->disable_log_time();
  }
};

// Per benchmark run: process CPU time per tick without the viewers' own threads (logging,
// encoding and serving), in ns.
std::map<std::string, double> g_server_cpu_per_tick;

void wait_viewers(const Served& s, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (s.server->stats().viewers < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// Warm-up, then per iteration one tick's data made (`make(n)`, not measured for allocations),
// logged (`log(data)`) and flushed, with `viewers` viewers draining; ticks come at 60 Hz, so
// the CPU column (process time: logging, encoding and serving) is the cost of one real tick
// and the wall-time column is the tick period.
template <class Make, class Log>
void run_ticks(benchmark::State& state, const char* name, Served& s, Make&& make, Log&& log) {
  const int viewers = static_cast<int>(state.range(0));
  Drainers drainers(s.port, s.host, viewers);
  wait_viewers(s, viewers);
  std::uint64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 120; ++i) {
    log(make(n++));
    s.stream->flush_pending();
    next += kTick;
    std::this_thread::sleep_until(next);
  }
  const std::uint64_t start_bytes = drainers.bytes();
  const std::uint64_t start_dropped = s.server->stats().viewer_rows_dropped;
  const std::uint64_t start_cpu = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  const std::uint64_t start_viewer_cpu = drainers.cpu();
  std::size_t allocations = 0;
  for (auto _ : state) {
    const auto data = make(n++);
    const std::size_t before = t_allocations;
    log(data);
    s.stream->flush_pending();
    allocations += t_allocations - before;
    next += kTick;
    std::this_thread::sleep_until(next);
  }
  const double ticks = double(state.iterations());
  const double serving = double(cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - start_cpu) -
                         double(drainers.cpu() - start_viewer_cpu);
  state.counters["server_cpu_us_per_tick"] = serving / 1000.0 / ticks;
  g_server_cpu_per_tick[fmt::format("{}/{}", name, viewers)] = serving / ticks;
  (void)s.stream->flush(2s);
  state.counters["allocs_per_tick"] =
      benchmark::Counter(double(allocations) / double(state.iterations()));
  if (viewers > 0) {
    state.counters["bytes_per_tick_per_viewer"] = benchmark::Counter(
        double(drainers.bytes() - start_bytes) / double(state.iterations()) / viewers);
  }
  state.counters["viewer_rows_dropped"] =
      double(s.server->stats().viewer_rows_dropped - start_dropped);
}

void BM_GloveTick(benchmark::State& state) {
  Served s;
  GloveScene scene(*s.stream, ovix::test::viz::demo_glove_meshes());
  (void)scene.log_world();
  run_ticks(
      state, "BM_GloveTick", s, [](std::uint64_t n) { return ovix::test::viz::demo_glove_tick(n); },
      [&](const std::vector<GloveSceneUpdate>& updates) {
        for (const auto& u : updates) (void)scene.log_update(u);
      });
}
BENCHMARK(BM_GloveTick)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->MeasureProcessCPUTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_HandTick(benchmark::State& state) {
  Served s;
  HandSceneModel model = ovix::test::viz::demo_hand_model();
  const FingerGeometry geometry = ovix::test::viz::demo_hand_geometry(64);
  HandScene scene(*s.stream, viz_default_settings(), true);
  (void)scene.log_static_content(model, geometry);
  run_ticks(
      state, "BM_HandTick", s,
      [&](std::uint64_t n) { return ovix::test::viz::demo_hand_tick(model, geometry, n); },
      [&](const HandFrameState& tick) { (void)scene.log_hand_frame(tick); });
}
BENCHMARK(BM_HandTick)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->MeasureProcessCPUTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// Per latency case: the p50 and p95 of the time from a frame's send to its row's arrival, in us.
std::map<std::string, std::pair<double, double>> g_latency_us;

// Ticks at 60 Hz as in `run_ticks`, one viewer decoding the stream. The frame a tick shows was
// sent on a 200 Hz grid from the start (the newest one before the tick), so the figure holds the
// age the newest-frame rule gives a device's frame, besides logging, encoding and serving.
// `value_of(n)` is tick n's value on `timeline`. Argument 0: each tick flushed at once;
// otherwise the stream's own background flush every that many milliseconds, as the program's
// scenes batch (16 ms).
template <class Make, class Log, class ValueOf>
void run_latency(benchmark::State& state, const char* name, Served& s, const char* timeline,
                 Make&& make, Log&& log, ValueOf&& value_of) {
  const bool flush_each_tick = state.range(0) == 0;
  using Clock = std::chrono::steady_clock;
  constexpr auto kDevicePeriod = std::chrono::microseconds(5'000);  // 200 Hz
  ovix::bench::TimelineArrivals viewer(s.port, s.host, kToken, timeline);
  wait_viewers(s, 1);
  std::map<std::int64_t, Clock::time_point> sent;
  const auto start = Clock::now();
  auto next = start;
  std::uint64_t n = 0;
  auto tick = [&](bool measured) {
    const auto now = Clock::now();
    const auto frame_sent = start + ((now - start) / kDevicePeriod) * kDevicePeriod;
    if (measured) sent[value_of(n)] = frame_sent;
    log(make(n++));
    if (flush_each_tick) s.stream->flush_pending();
    next += kTick;
    std::this_thread::sleep_until(next);
  };
  for (int i = 0; i < 60; ++i) tick(false);
  for (auto _ : state) tick(true);
  std::this_thread::sleep_for(200ms);
  const auto arrivals = viewer.arrivals();
  std::vector<double> latencies;
  for (const auto& [value, at] : sent) {
    const auto found = arrivals.find(value);
    if (found == arrivals.end()) continue;
    latencies.push_back(
        std::chrono::duration<double, std::micro>(found->second.steady - at).count());
  }
  if (latencies.empty()) {
    state.SkipWithError(
        ("no row arrived on " + std::string(timeline) + " " + viewer.error()).c_str());
    return;
  }
  const double p50 = ovix::bench::quantile(latencies, 0.5),
               p95 = ovix::bench::quantile(latencies, 0.95);
  state.counters["latency_p50_us"] = p50;
  state.counters["latency_p95_us"] = p95;
  state.counters["rows_timed"] = double(latencies.size());
  g_latency_us[fmt::format("{}/{}", name, state.range(0))] = {p50, p95};
}

void BM_GloveLatency(benchmark::State& state) {
  Served s(std::chrono::milliseconds(state.range(0)));
  GloveScene scene(*s.stream, ovix::test::viz::demo_glove_meshes());
  (void)scene.log_world();
  run_latency(
      state, "BM_GloveLatency", s, "device_time",
      [](std::uint64_t n) { return ovix::test::viz::demo_glove_tick(n); },
      [&](const std::vector<GloveSceneUpdate>& updates) {
        for (const auto& u : updates) (void)scene.log_update(u);
      },
      // The demo glove's frames carry 1'700'000'000'000'000 + 16'667 n us.
      [](std::uint64_t n) { return std::int64_t(1'700'000'000'000'000 + n * 16'667) * 1000; });
}
BENCHMARK(BM_GloveLatency)
    ->Arg(0)
    ->Arg(16)
    ->MeasureProcessCPUTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_HandLatency(benchmark::State& state) {
  Served s(std::chrono::milliseconds(state.range(0)));
  HandSceneModel model = ovix::test::viz::demo_hand_model();
  const FingerGeometry geometry = ovix::test::viz::demo_hand_geometry(64);
  HandScene scene(*s.stream, viz_default_settings(), true);
  (void)scene.log_static_content(model, geometry);
  run_latency(
      state, "BM_HandLatency", s, "sensor_time",
      [&](std::uint64_t n) { return ovix::test::viz::demo_hand_tick(model, geometry, n); },
      [&](const HandFrameState& tick) { (void)scene.log_hand_frame(tick); },
      // The demo hand's frames come 16'667 us apart from the first.
      [](std::uint64_t n) { return std::int64_t(n * 16'667) * 1000; });
}
BENCHMARK(BM_HandLatency)
    ->Arg(0)
    ->Arg(16)
    ->MeasureProcessCPUTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Ten simulated minutes at 60 Hz, logged as fast as possible with no viewer.
void BM_GloveTenMinutes(benchmark::State& state) {
  for (auto _ : state) {
    Served s;
    GloveScene scene(*s.stream, ovix::test::viz::demo_glove_meshes());
    (void)scene.log_world();
    double rss_after_first_minute = 0;
    std::uint64_t max_store = 0;
    for (std::uint64_t n = 0; n < 36'000; ++n) {
      for (const auto& u : ovix::test::viz::demo_glove_tick(n)) (void)scene.log_update(u);
      s.stream->flush_pending();
      if (n % 600 == 0) {
        (void)s.stream->flush(2s);
        max_store = std::max(max_store, s.server->stats().store_bytes);
      }
      if (n == 3'600) rss_after_first_minute = rss_mib();
    }
    (void)s.stream->flush(2s);
    const auto stats = s.server->stats();
    state.counters["store_bytes"] = double(stats.store_bytes);
    state.counters["store_max_seen"] = double(max_store);
    state.counters["rss_mib_after_1min"] = rss_after_first_minute;
    state.counters["rss_mib_after_10min"] = rss_mib();
  }
}
BENCHMARK(BM_GloveTenMinutes)->Iterations(1)->Unit(benchmark::kMillisecond);

// The 4-viewer / 1-viewer ratios of the serving CPU time per tick, printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"BM_GloveTick", "BM_HandTick"}) {
      const auto one = g_server_cpu_per_tick.find(fmt::format("{}/1", name));
      const auto four = g_server_cpu_per_tick.find(fmt::format("{}/4", name));
      if (one != g_server_cpu_per_tick.end() && four != g_server_cpu_per_tick.end() &&
          one->second > 0) {
        std::printf(
            "%s: 4 viewers / 1 viewer, CPU time per tick without the viewers' threads = %.2f\n",
            name, four->second / one->second);
      }
      if (one != g_server_cpu_per_tick.end()) {
        std::printf("%s/1: CPU per tick without the viewer's thread = %.2f us\n", name,
                    one->second / 1000.0);
      }
    }
    for (const auto& [name, figures] : g_latency_us) {
      std::printf("%s: send to row p50 = %.1f us, p95 = %.1f us\n", name.c_str(), figures.first,
                  figures.second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
