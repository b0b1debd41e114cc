// Device sharing beside its anchors, each measured in the same run:
// - a GET through another process's bridge next to a direct GET of the same resource and a
//   raw Unix-socket ping-pong of the same sizes;
// - puts per second of 1 KiB payloads between two sessions next to 1 KiB writes on a raw Unix
//   socket;
// - a bridged 1 kHz stream: messages sent by the device against messages received.
// Run: HOME=$(mktemp -d) build/bin/zenoh_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "client/device/connect_options.hpp"
#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/zenoh/bridge.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/proxy.hpp"
#include "client/zenoh/session_config.hpp"
#include "client/zenoh/session_open.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ovix;
using Clock = std::chrono::steady_clock;

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

// Each round is timed on its own, then the sorted times are indexed directly: 2000 rounds give p50
// at index 1000 and p99 at index 1980. At least one round is needed, since an empty list has no
// element to read.
template <class F>
Latency measure(int rounds, F op) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

/// The group folder and the scouting group of this run (set before any session opens).
struct Environment {
  test::TempDir dir;
  // The process id spreads concurrent runs over ports 9000 to 9999, so pid 12345 gets 9345. This
  // member and the folder are initialised before the constructor body exports them.
  std::string group = "239.3.3.3:" + std::to_string(9000 + ::getpid() % 1000);
  Environment() {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("OVIX_ZENOH_SCOUTING_ADDRESS", group.c_str(), 1);
  }
};
// The variables are exported on the first call and stay set for the process, so each benchmark
// calls this before it opens a session or starts a child.
Environment& environment() {
  static Environment e;
  return e;
}

/// A forked child that echoes what it reads on a Unix stream socket.
class UnixEcho {
 public:
  // With reply_bytes 0 the child only drains what it reads, which makes it a sink for send().
  // Otherwise it writes one reply per read, not per message, so a request must be small enough to
  // arrive in one read.
  explicit UnixEcho(std::size_t reply_bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // The child leaves only through _exit, so it never runs the destructors or exit handlers
    // copied from the parent.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::vector<char> buf(65536);
      std::vector<char> reply(reply_bytes, 'r');
      while (true) {
        // Read returns 0 once the parent closes its end. That works because each process has
        // closed the end it doesn't use; a copy of fds[0] left open in the child would keep it
        // waiting forever.
        const ssize_t n = ::read(fds[1], buf.data(), buf.size());
        if (n <= 0) ::_exit(0);
        if (reply_bytes > 0 && ::write(fds[1], reply.data(), reply.size()) < 0) ::_exit(0);
      }
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  // The close must come before waitpid: it is what ends the child's read loop, and waiting first
  // would block forever.
  ~UnixEcho() {
    ::close(fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void round_trip(std::size_t request, std::size_t reply) {
    std::vector<char> out(request, 'q');
    if (::write(fd_, out.data(), out.size()) < 0) std::abort();
    std::vector<char> in(reply);
    std::size_t got = 0;
    // A stream socket may hand over the reply in pieces, so reads continue at the offset reached
    // until the full reply is in.
    while (got < reply) {
      const ssize_t n = ::read(fd_, in.data() + got, reply - got);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
  }
  // The write blocks when the socket buffer is full, so a long series of sends is paced by how
  // fast the child drains it.
  void send(const std::vector<char>& data) {
    if (::write(fd_, data.data(), data.size()) < 0) std::abort();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

void BM_BridgedGetBesideDirectAndRaw(benchmark::State& state) {
  auto& env = environment();
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    // Two simulators, so that the direct connection and the share holder each have a device of
    // their own.
    auto direct_sim = test::start_sim("hand2");
    auto shared_sim = test::start_sim("hand2");
    test::RunOptions o;
    // The holder runs in another process and needs the same folder and scouting group as this one
    // to be found by its session.
    o.env = {{"XDG_RUNTIME_DIR", env.dir.path().string()},
             {"HOME", env.dir.path().string()},
             {"OVIX_ZENOH_SCOUTING_ADDRESS", env.group}};
    test::Child holder(test::bin_dir() / "ovix-share-holder", {"--address", shared_sim.address}, o);
    auto ready = holder.read_line(std::chrono::seconds(15));
    if (!ready || direct_sim.address.empty()) {
      state.SkipWithError("no simulated device or no share holder");
      return;
    }
    client::ConnectOptions options;
    // Automatic time sync is off so that its exchanges don't fall among the timed GETs.
    options.auto_time_sync_interval = std::nullopt;
    client::DeviceRegistry registry;
    auto direct = registry.connect_by_address("direct", direct_sim.address, options);
    auto session = client::zenoh::get_shared_zenoh_session();
    if (!direct || !session) {
      state.SkipWithError("connect failed");
      return;
    }
    client::zenoh::ZenohProxy proxy =
        client::zenoh::ZenohProxy::for_device(*session, shared_sim.sn);
    const std::string key = client::zenoh::resource_key(proxy.device_key, "led/brightness");
    // Repeating until the first answer keeps discovery out of the timed rounds.
    while (!proxy.query_with_retry(key, std::nullopt, "GET")) {
    }  // the bridge is declared
    // The same sizes as a GET of "led/brightness": the device's value is one byte.
    Latency raw;
    {
      UnixEcho echo(1);
      raw = measure(kRounds, [&] { echo.round_trip(key.size(), 1); });
    }
    // Once a GET fails, the short circuit skips the call in the rounds that remain. Their times
    // then mean nothing, so the figures are dropped below when this is set.
    bool failed = false;
    const Latency direct_get = measure(
        kRounds, [&] { failed = failed || !(*direct)->get_resource_raw("led/brightness"); });
    const Latency bridged = measure(
        kRounds, [&] { failed = failed || !proxy.query_with_retry(key, std::nullopt, "GET"); });
    if (failed) {
      state.SkipWithError("a GET failed");
      return;
    }
    std::printf(
        "raw Unix ping-pong (anchor): p50 %.1f us, p99 %.1f us\n"
        "direct GET:                  p50 %.1f us, p99 %.1f us\n"
        "bridged GET (ours):          p50 %.1f us, p99 %.1f us\n"
        "ratio bridged/direct: p50 %.2fx; bridged/raw: p50 %.2fx, p99 %.2fx\n",
        raw.p50_us, raw.p99_us, direct_get.p50_us, direct_get.p99_us, bridged.p50_us,
        bridged.p99_us, bridged.p50_us / direct_get.p50_us, bridged.p50_us / raw.p50_us,
        bridged.p99_us / raw.p99_us);
    state.counters["bridged_over_direct"] = bridged.p50_us / direct_get.p50_us;
    state.counters["bridged_over_raw"] = bridged.p50_us / raw.p50_us;
  }
}
BENCHMARK(BM_BridgedGetBesideDirectAndRaw)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PutsBesideRawSocket(benchmark::State& state) {
  // Called only for its effect on the environment, which the configuration and sessions below
  // depend on.
  environment();
  constexpr int kPuts = 20000;
  const std::string payload(1024, 'p');
  for (auto _ : state) {
    auto config = client::zenoh::base_zenoh_config();
    auto a = client::zenoh::open_zenoh_session(*config);
    auto b = client::zenoh::open_zenoh_session(*config);
    if (!a || !b) {
      state.SkipWithError("no session");
      return;
    }
    std::atomic<int> received{0};
    auto sub = (*b)->declare_subscriber("bench/puts", [&](const zenoh::Sample&) { ++received; });
    // Puts sent before the two sessions have found each other reach no subscriber, so the clock
    // starts only after one has been delivered.
    while (received.load() == 0) {
      (void)(*a)->put("bench/puts", payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    received = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kPuts; ++i) (void)(*a)->put("bench/puts", payload);
    // The wait ends when all puts are delivered or 30 s after the first one. A single lost put
    // therefore uses up the whole 30 s: 19999 delivered would give about 667/s.
    while (received.load() < kPuts && Clock::now() - t0 < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int got = received.load();
    double raw_s = 0;
    {
      UnixEcho sink(0);
      std::vector<char> frame(1024 + 4, 'p');
      const auto r0 = Clock::now();
      for (int i = 0; i < kPuts; ++i) sink.send(frame);
      // Read before the sink is destroyed, so the child's shutdown is not counted.
      raw_s = std::chrono::duration<double>(Clock::now() - r0).count();
    }
    const double ours_rate = got / ours_s;
    const double raw_rate = kPuts / raw_s;
    std::printf(
        "raw Unix socket 1 KiB writes (anchor): %.0f/s\n"
        "session puts 1 KiB (ours), delivered %d of %d: %.0f/s\n"
        "ratio ours/raw: %.3fx\n",
        raw_rate, got, kPuts, ours_rate, ours_rate / raw_rate);
    state.counters["ours_over_raw"] = ours_rate / raw_rate;
  }
}
BENCHMARK(BM_PutsBesideRawSocket)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// A device whose one topic streams at 1 kHz, numbered, behind a native operations table.
void BM_Bridged1kHzStream(benchmark::State& state) {
  environment();
  constexpr int kSeconds = 3;
  for (auto _ : state) {
    // Guards sender, which the subscribe callback fills and the sending loop below uses.
    std::mutex mu;
    std::optional<client::StreamSender> sender;
    auto ops = std::make_shared<client::NativeBackend>();
    // Each call makes a new channel and replaces the sender, so only the latest receiver is fed.
    // Its capacity of 4096 exceeds the roughly 3000 messages sent in 3 s.
    ops->subscribe = [&](std::string_view) -> Result<client::StreamReceiver, client::ClientError> {
      std::lock_guard lock(mu);
      auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(4096);
      sender.emplace(std::move(tx));
      return std::move(rx);
    };
    ops->is_open = [] { return true; };
    ops->capability_table = [] {
      client::CapabilityTable t;
      client::ResourceEntry e;
      e.path = "realtime_stream";
      e.resource_id = 1;
      e.access = client::kAccessSub;
      t.resources.push_back(e);
      return t;
    };
    // The dot in this serial appears as an underscore in the key subscribed to below.
    auto device = client::ClientManager::new_native("rt", "RT.1", {}, ops);
    auto bridge = client::zenoh::DeviceBridge::start(device);
    auto config = client::zenoh::base_zenoh_config();
    auto remote = client::zenoh::open_zenoh_session(*config);
    if (!bridge || !remote) {
      state.SkipWithError("no bridge");
      return;
    }
    std::atomic<std::uint32_t> received{0};
    // Counts breaks in the numbering, not missing messages: 5 followed by 9 is one gap, though
    // three messages are absent.
    std::atomic<std::uint32_t> gaps{0};
    std::atomic<std::uint32_t> last{0};
    auto sub =
        (*remote)->declare_subscriber("ovix/RT_1/realtime_stream", [&](const zenoh::Sample& s) {
          // The number is little-endian, so it is built from byte 3 down: 2C 01 00 00 gives 1 *
          // 256 + 44 = 300. A payload under four bytes leaves it 0.
          std::uint32_t n = 0;
          for (int i = 3; i >= 0 && s.payload.size() >= 4; --i)
            n = (n << 8) | static_cast<std::uint8_t>(s.payload[static_cast<std::size_t>(i)]);
          // The first message has no predecessor, so the stream may begin at any number.
          if (received.load() > 0 && n != last.load() + 1) ++gaps;
          last = n;
          ++received;
        });
    const auto open_deadline = Clock::now() + std::chrono::seconds(10);
    // The lock is released on every pass so that subscribe can take it. After 10 s the run goes on
    // even without a sender.
    while (Clock::now() < open_deadline) {
      std::lock_guard lock(mu);
      if (sender) break;
    }
    std::uint32_t sent = 0;
    auto next = Clock::now();
    const auto end = next + std::chrono::seconds(kSeconds);
    while (Clock::now() < end) {
      std::vector<std::uint8_t> message(64, 0);
      for (int i = 0; i < 4; ++i)
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sent >> (8 * i));
      {
        std::lock_guard lock(mu);
        if (sender)
          (void)sender->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(message)));
      }
      // Counted even when there was no sender to send on, so such messages lower the received/sent
      // ratio.
      ++sent;
      // The next time is derived from the schedule, not from now, so a late wake-up is caught up
      // instead of lowering the rate.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    // Gives messages still on their way time to arrive before the counters are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf(
        "bridged 1 kHz stream: device sent %u (anchor), subscriber received %u, gaps %u, "
        "received/sent %.4f\n",
        sent, received.load(), gaps.load(), static_cast<double>(received.load()) / sent);
    state.counters["received_over_sent"] = static_cast<double>(received.load()) / sent;
    (*bridge)->stop();
  }
}
BENCHMARK(BM_Bridged1kHzStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
