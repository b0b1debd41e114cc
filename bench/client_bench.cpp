// Request round trip against the simulated device on loopback, next to a raw UDP ping-pong of
// the same size, and the publish fast path's messages per second. The typed routines: a typed
// GET next to a raw GET of the same resource (the difference is the decode, no extra copy),
// draining 4096 queued stream messages with try_recv and an empty try_recv, and the compact
// encode into a fresh 4096-byte scratch next to one kept per thread.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/queue.hpp"
#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/request_frames.hpp"
#include "client/typed/payload_codec.hpp"
#include "client/typed/stream.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/cpu_time.hpp"
#include "support/sim/launch.hpp"
#include "support/thread_cpu.hpp"

namespace {

using namespace ovix;

struct Fixture {
  test::SimDevice sim;
  client::DeviceRegistry registry;
  std::shared_ptr<client::ClientManager> device;
  explicit Fixture(const std::vector<std::string>& sim_options = {})
      : sim(test::start_sim("glove", sim_options)) {
    client::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto m = registry.connect_by_address("bench", sim.address, o);
    if (m) device = *m;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

/// A device that answers every request 1 ms late (a device further away than loopback).
Fixture& slow_fixture() {
  static Fixture f({"--reply-delay-ms", "1"});
  return f;
}

void BM_GetRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) {
    state.SkipWithError("no simulated device");
    return;
  }
  for (auto _ : state) {
    auto v = f.device->get_resource_raw("led/brightness");
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v->data());
  }
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

/// The same exchange sizes over a plain pair of loopback UDP sockets (23-byte request,
/// 26-byte reply), answered by a thread.
void BM_RawUdpPingPong(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::udp::socket client(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  client.connect(server.local_endpoint());
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::array<std::uint8_t, 64> buf;
    std::array<std::uint8_t, 26> reply{};
    while (!stop) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n == 1) break;
      server.send_to(asio::buffer(reply), from, 0, ec);
    }
  });
  std::array<std::uint8_t, 23> request{};
  std::array<std::uint8_t, 64> in;
  for (auto _ : state) {
    client.send(asio::buffer(request));
    benchmark::DoNotOptimize(client.receive(asio::buffer(in)));
  }
  stop = true;
  std::array<std::uint8_t, 1> bye{};
  client.send(asio::buffer(bye));
  echo.join();
}
BENCHMARK(BM_RawUdpPingPong)->UseRealTime();

// ---- GET path beside a raw round trip, in one run ------------------------------------------

/// Heap allocations of this process so far (every operator new below counts one).
std::atomic<std::uint64_t> g_allocations{0};

/// Context switches of every thread of this process so far, voluntary or not.
double process_context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

struct Sample {
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us_per_op = 0;  ///< of this process only (the peer runs in another process)
  double allocations_per_op = 0;
  double switches_per_op = 0;  ///< context switches of this process
};

/// The median and the 99th percentile of `us` (sorted here).
void percentiles(std::vector<double>& us, double& p50, double& p99) {
  std::sort(us.begin(), us.end());
  p50 = us[us.size() / 2];
  p99 = us[us.size() * 99 / 100];
}

template <class Op>
Sample measure(int rounds, Op op) {
  for (int i = 0; i < rounds / 10; ++i) op();  // warm-up
  std::vector<double> us(static_cast<std::size_t>(rounds));
  const double cpu0 = bench::process_cpu_seconds();
  const double switches0 = process_context_switches();
  const std::uint64_t alloc0 = g_allocations.load();
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    us[static_cast<std::size_t>(i)] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  Sample s;
  s.cpu_us_per_op = (bench::process_cpu_seconds() - cpu0) * 1e6 / rounds;
  s.switches_per_op = (process_context_switches() - switches0) / rounds;
  s.allocations_per_op = static_cast<double>(g_allocations.load() - alloc0) / rounds;
  percentiles(us, s.p50_us, s.p99_us);
  return s;
}

/// An echo of 26-byte replies to every datagram, in a child process (so that its CPU is not
/// counted as ours), on a loopback socket; stopped by a one-byte datagram.
struct RawEchoProcess {
  asio::io_context io;
  asio::ip::udp::socket client{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  pid_t child = -1;

  RawEchoProcess() {
    asio::ip::udp::socket server(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client.connect(server.local_endpoint());
    child = fork();
    if (child == 0) {
      std::uint8_t buf[64];
      std::uint8_t reply[26] = {};
      sockaddr_storage from{};
      for (;;) {
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(server.native_handle(), buf, sizeof(buf), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 1) _exit(0);
        sendto(server.native_handle(), reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from),
               len);
      }
    }
  }
  ~RawEchoProcess() {
    std::uint8_t bye = 0;
    std::error_code ec;
    client.send(asio::buffer(&bye, 1), 0, ec);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  void round_trip() {
    std::uint8_t request[23] = {};
    std::uint8_t in[64];
    client.send(asio::buffer(request));
    client.receive(asio::buffer(in));
  }
};

/// The lower of each figure of two runs of an anchor (the machine is shared: a run that
/// happened to be slow would flatter ours).
Sample better_of(const Sample& a, const Sample& b) {
  Sample s = a;
  s.p50_us = std::min(a.p50_us, b.p50_us);
  s.p99_us = std::min(a.p99_us, b.p99_us);
  s.cpu_us_per_op = std::min(a.cpu_us_per_op, b.cpu_us_per_op);
  s.switches_per_op = std::min(a.switches_per_op, b.switches_per_op);
  return s;
}

void print_sample(const char* name, const Sample& s) {
  std::printf(
      "%-19s p50 %.1f us, p99 %.1f us, CPU %.1f us/op, %.2f allocations/op, "
      "%.2f context switches/op\n",
      name, s.p50_us, s.p99_us, s.cpu_us_per_op, s.allocations_per_op, s.switches_per_op);
}

void print_ratio(const char* name, const Sample& ours, const Sample& raw) {
  std::printf("%-19s p50 %.2fx, p99 %.2fx, CPU %.2fx, context switches %.2fx\n", name,
              ours.p50_us / raw.p50_us, ours.p99_us / raw.p99_us,
              ours.cpu_us_per_op / raw.cpu_us_per_op, ours.switches_per_op / raw.switches_per_op);
}

/// One GET of the simulator's "led/brightness" (a 23-byte request, a 26-byte reply) against
/// the same exchange over raw sockets, all measured in this run; prints the figures and the
/// ratios (ours / raw). Two GETs: the typed one (`get<std::uint8_t>`, decoded where the reply
/// lies) and the raw one, whose allocations are the value vector `get_resource_raw` returns
/// to its caller (its type). The raw ping-pong runs first and last, and the ratios take the
/// lower of its two figures (the machine is shared: a run that happened to be slow would
/// flatter ours).
void BM_GetBesideRawPingPong(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) {
    state.SkipWithError("no simulated device");
    return;
  }
  constexpr int kRounds = 5000;
  auto raw_run = [] {
    RawEchoProcess echo;
    return measure(kRounds, [&] { echo.round_trip(); });
  };
  for (auto _ : state) {
    const Sample raw_before = raw_run();
    bool failed = false;
    const Sample typed = measure(kRounds, [&] {
      auto v = f.device->get<std::uint8_t>("led/brightness");
      failed = failed || !v;
    });
    const Sample bytes = measure(kRounds, [&] {
      auto v = f.device->get_resource_raw("led/brightness");
      failed = failed || !v;
    });
    const Sample raw_after = raw_run();
    if (failed) {
      state.SkipWithError("a GET failed");
      return;
    }
    const Sample raw = better_of(raw_before, raw_after);
    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3);
    print_sample("raw ping-pong 1st:", raw_before);
    print_sample("raw ping-pong 2nd:", raw_after);
    print_sample("GET typed (ours):", typed);
    print_sample("GET bytes (ours):", bytes);
    print_ratio("ratio typed/raw:", typed, raw);
    print_ratio("ratio bytes/raw:", bytes, raw);
    std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    state.counters["p50_ratio"] = typed.p50_us / raw.p50_us;
    state.counters["cpu_ratio"] = typed.cpu_us_per_op / raw.cpu_us_per_op;
    state.counters["allocs_per_get"] = typed.allocations_per_op;
  }
}
BENCHMARK(BM_GetBesideRawPingPong)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- concurrent requesters on one connection beside one plain socket per thread --------------

struct ConcurrentSample : Sample {
  double ops_per_s = 0;
  /// Of the CPU per op, the connection's own thread's (its receive loop).
  double connection_us_per_op = 0;
  /// Of the CPU per op, the requesters' threads' in user space and in the system.
  double user_us_per_op = 0;
  double system_us_per_op = 0;
};

/// The calling thread's CPU in user space and in the system, microseconds.
std::pair<double, double> thread_user_system_us() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(usage.ru_utime), us(usage.ru_stime)};
}

/// `threads` threads, each running `op` `rounds` times after a warm-up, started together: the
/// latencies of every op of every thread, the ops per second of all of them together and the
/// process's CPU per op.
template <class Op>
ConcurrentSample measure_concurrent(int threads, int rounds, Op op) {
  std::vector<std::vector<double>> us(static_cast<std::size_t>(threads));
  std::vector<std::pair<double, double>> user_system(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = us[static_cast<std::size_t>(t)];
      mine.resize(static_cast<std::size_t>(rounds));
      for (int i = 0; i < rounds / 10; ++i) op(t);  // warm-up
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      const auto [user0, system0] = thread_user_system_us();
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        op(t);
        mine[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
      }
      const auto [user1, system1] = thread_user_system_us();
      user_system[static_cast<std::size_t>(t)] = {user1 - user0, system1 - system0};
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const double cpu0 = bench::process_cpu_seconds();
  const double connection0 = test::named_threads_spent("ovix-client").cpu_us;
  const double switches0 = process_context_switches();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : pool) t.join();
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double ops = static_cast<double>(threads) * rounds;
  ConcurrentSample s;
  s.cpu_us_per_op = (bench::process_cpu_seconds() - cpu0) * 1e6 / ops;
  s.connection_us_per_op = (test::named_threads_spent("ovix-client").cpu_us - connection0) / ops;
  s.switches_per_op = (process_context_switches() - switches0) / ops;
  for (const auto& [user, system] : user_system) {
    s.user_us_per_op += user / ops;
    s.system_us_per_op += system / ops;
  }
  s.ops_per_s = ops / wall_s;
  std::vector<double> all;
  for (const auto& v : us) all.insert(all.end(), v.begin(), v.end());
  percentiles(all, s.p50_us, s.p99_us);
  return s;
}

/// One plain loopback UDP socket per requester thread, each connected to the simulated
/// device and sending it the connection's own GET frame of a resource (with a sequence number
/// of its own), blocking in `recv` for the reply: the device does the same work for each
/// request as for ours, the client nothing but the two system calls.
struct PlainSocketsPerThread {
  asio::io_context io;
  std::vector<asio::ip::udp::socket> sockets;
  std::vector<std::uint32_t> seqs;
  core::Frame get;
  bool ok = false;

  PlainSocketsPerThread(int threads, client::ClientManager& device, const std::string& address,
                        std::string_view path) {
    auto entry = device.find_resource_info(path);
    auto* connection = device.connection();
    auto session = connection != nullptr ? connection->established_session_id() : std::nullopt;
    if (!entry || !session) return;
    auto frame = client::build_get_frame(*session, entry->node_id, 0, entry->resource_id);
    if (!frame) return;
    get = *frame;
    const auto colon = address.rfind(':');
    const asio::ip::udp::endpoint target(
        asio::ip::make_address_v4(address.substr(0, colon)),
        static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    for (int i = 0; i < threads; ++i) {
      sockets.emplace_back(io, asio::ip::udp::endpoint{asio::ip::make_address_v4("127.0.0.1"), 0});
      sockets.back().connect(target);
      // Numbers far from the connection's own, so that no reply is taken for one of its.
      seqs.push_back(0x40000000u + static_cast<std::uint32_t>(i) * 0x01000000u);
    }
    ok = true;
  }
  void round_trip(int thread) {
    const auto t = static_cast<std::size_t>(thread);
    core::Header header = get.header;
    header.seq = ++seqs[t];
    std::array<std::uint8_t, core::kMaxFrameSize> out;
    std::array<std::uint8_t, core::kMaxFrameSize> in;
    auto n = core::internal::encode_frame(header, get.payload(), out);
    sockets[t].send(asio::buffer(out.data(), *n));
    sockets[t].receive(asio::buffer(in));
  }
};

void print_concurrent(const char* name, const ConcurrentSample& s) {
  std::printf(
      "%-24s p50 %.1f us, p99 %.1f us, %.0f ops/s, CPU %.1f us/op (connection's thread "
      "%.1f; requesters' threads user %.1f, system %.1f), %.2f context switches/op\n",
      name, s.p50_us, s.p99_us, s.ops_per_s, s.cpu_us_per_op, s.connection_us_per_op,
      s.user_us_per_op, s.system_us_per_op, s.switches_per_op);
}

/// GETs of "led/brightness" from 4 or 16 threads on one connection (typed, as a program's
/// threads would ask), beside the same GETs to the same device from as many threads each on a
/// plain socket of its own, in one run; the plain sockets run first and last
/// and the ratios (ours / plain) take the better of their two figures. Goals: p50 within
/// 1.5x, throughput at least 0.8x, CPU per op within 2x.
void BM_ConcurrentGetsBesidePlainSockets(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) {
    state.SkipWithError("no simulated device");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const int rounds = 16000 / threads;
  PlainSocketsPerThread plain_sockets(threads, *f.device, f.sim.address, "led/brightness");
  if (!plain_sockets.ok) {
    state.SkipWithError("no GET frame for the plain sockets");
    return;
  }
  auto plain_run = [&] {
    return measure_concurrent(threads, rounds, [&](int t) { plain_sockets.round_trip(t); });
  };
  for (auto _ : state) {
    const ConcurrentSample before = plain_run();
    std::atomic<bool> failed{false};
    const ConcurrentSample ours = measure_concurrent(threads, rounds, [&](int) {
      if (!f.device->get<std::uint8_t>("led/brightness")) failed.store(true);
    });
    const ConcurrentSample after = plain_run();
    if (failed.load()) {
      state.SkipWithError("a GET failed");
      return;
    }
    ConcurrentSample plain;
    static_cast<Sample&>(plain) = better_of(before, after);
    plain.ops_per_s = std::max(before.ops_per_s, after.ops_per_s);
    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3);
    std::printf("%d requesters:\n", threads);
    print_concurrent("  plain sockets 1st:", before);
    print_concurrent("  plain sockets 2nd:", after);
    print_concurrent("  one connection (ours):", ours);
    std::printf("  ratio ours/plain: p50 %.2fx, p99 %.2fx, throughput %.2fx, CPU per op %.2fx\n",
                ours.p50_us / plain.p50_us, ours.p99_us / plain.p99_us,
                ours.ops_per_s / plain.ops_per_s, ours.cpu_us_per_op / plain.cpu_us_per_op);
    std::printf("  load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    state.counters["p50_ratio"] = ours.p50_us / plain.p50_us;
    state.counters["throughput_ratio"] = ours.ops_per_s / plain.ops_per_s;
    state.counters["cpu_ratio"] = ours.cpu_us_per_op / plain.cpu_us_per_op;
  }
}
BENCHMARK(BM_ConcurrentGetsBesidePlainSockets)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// GETs of a device that answers 1 ms late: what a GET costs the caller's process in CPU when
/// the reply is long in coming (the wait for it should cost next to nothing).
void BM_GetOfASlowDevice(benchmark::State& state) {
  auto& f = slow_fixture();
  if (!f.device) {
    state.SkipWithError("no simulated device");
    return;
  }
  constexpr int kRounds = 500;
  for (auto _ : state) {
    bool failed = false;
    const Sample slow = measure(kRounds, [&] {
      auto v = f.device->get<std::uint8_t>("led/brightness");
      failed = failed || !v;
    });
    if (failed) {
      state.SkipWithError("a GET failed");
      return;
    }
    print_sample("GET of a 1 ms device:", slow);
    state.counters["cpu_us_per_get"] = slow.cpu_us_per_op;
  }
}
BENCHMARK(BM_GetOfASlowDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PublishFastPath(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) {
    state.SkipWithError("no simulated device");
    return;
  }
  auto pub = f.device->open_publisher_raw("glove/haptics");
  if (!pub) {
    state.SkipWithError(pub.error().message().c_str());
    return;
  }
  std::vector<std::uint8_t> message(64, 0x5A);
  for (auto _ : state) {
    if (!pub->publish(message)) {
      state.SkipWithError("publish failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PublishFastPath)->UseRealTime();

void BM_RawGet(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) return state.SkipWithError("no simulated device");
  for (auto _ : state) {
    auto v = f.device->get_resource_raw("hw_version");
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v->data());
  }
}
BENCHMARK(BM_RawGet)->UseRealTime();

void BM_TypedGet(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) return state.SkipWithError("no simulated device");
  for (auto _ : state) {
    auto v = f.device->get<core::HwVersion>("hw_version");
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v->major);
  }
}
BENCHMARK(BM_TypedGet)->UseRealTime();

constexpr std::size_t kQueued = 4096;

void BM_DrainQueuedWithTryRecv(benchmark::State& state) {
  const auto payload = std::make_shared<const std::vector<std::uint8_t>>(
      core::compact_to_bytes(core::TorqueCmd{1.5f}));
  auto [cancel_tx, cancel_rx] = base::channel::make_queue<std::uint16_t>(256);
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(kQueued);
    for (std::size_t i = 0; i < kQueued; ++i) (void)tx.send(payload);
    client::TypedStream<core::TorqueCmd> stream(std::move(rx), cancel_tx, 1, 0);
    state.ResumeTiming();
    std::size_t got = 0;
    while (stream.try_recv()) ++got;
    benchmark::DoNotOptimize(got);
    state.PauseTiming();
    while (cancel_rx.try_recv()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueued));
}
BENCHMARK(BM_DrainQueuedWithTryRecv);

void BM_EmptyTryRecv(benchmark::State& state) {
  auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(16);
  auto [cancel_tx, cancel_rx] = base::channel::make_queue<std::uint16_t>(4);
  client::TypedStream<core::TorqueCmd> stream(std::move(rx), cancel_tx, 1, 0);
  for (auto _ : state) benchmark::DoNotOptimize(stream.try_recv());
}
BENCHMARK(BM_EmptyTryRecv);

core::JointStateFrame sample_frame() {
  core::JointStateFrame f;
  benchmark::DoNotOptimize(f);
  return f;
}

void BM_EncodeFreshScratch(benchmark::State& state) {
  const auto value = sample_frame();
  for (auto _ : state) benchmark::DoNotOptimize(client::encode_stream_payload(value, 0));
}
BENCHMARK(BM_EncodeFreshScratch);

/// The same compact encode with a scratch kept by the thread and zeroed before each use.
void BM_EncodeThreadLocalScratch(benchmark::State& state) {
  const auto value = sample_frame();
  for (auto _ : state) {
    thread_local std::vector<std::uint8_t> scratch(client::kPayloadScratchBytes);
    std::fill(scratch.begin(), scratch.end(), 0);
    auto n = core::compact_encode(value, std::span<std::uint8_t>(scratch));
    std::vector<std::uint8_t> out(scratch.begin(), scratch.begin() + static_cast<long>(*n));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeThreadLocalScratch);

}  // namespace

// Counting allocations of the whole bench program (the GET figure above reads them).
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Freed through a pointer the compiler cannot see through: it would otherwise pair the free
// with its own idea of operator new and warn of a mismatch.
namespace {
void (*volatile g_release)(void*) = std::free;
}  // namespace
void operator delete(void* p) noexcept { g_release(p); }
void operator delete(void* p, std::size_t) noexcept { g_release(p); }
