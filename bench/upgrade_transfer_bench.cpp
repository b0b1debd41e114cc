// A 4 MiB firmware image through `transfer_firmware_data` to ovix-sim on loopback (1400-byte
// chunks, one request in flight), beside the limit of that exchange: a raw UDP stop-and-wait of
// the same bytes in the same chunk size, each datagram answered by a 3-byte ack from a thread of
// this process. Each transfer is preceded by the device's erase (not timed). Counters: MB/s of
// each, ratio (ours' time / the anchor's; goal at most 1.5), heap allocations (operator new and
// aligned_alloc) and CPU time per chunk of the whole process during our transfer, the simulated
// device's own CPU time per chunk (over all runs: its clock ticks are 10 ms), and the anchor's
// CPU time per chunk, both of its ends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/manager/sdk_manager.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "sdk/upgrade/upgrade_waits.hpp"
#include "support/cpu_time.hpp"
#include "support/run_task.hpp"
#include "support/sim/launch.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// asio takes the memory of coroutine frames and handlers that its per-thread cache cannot hold
// from aligned_alloc, not from operator new: counted too.
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

namespace {

using namespace ovix;
using namespace std::chrono_literals;

constexpr std::size_t kImage = 4u << 20;
constexpr std::size_t kChunk = 1400;

/// The raw exchange: a socket pair on loopback, the far side acking each datagram with 3 bytes.
class RawStopAndWait {
 public:
  RawStopAndWait() {
    server_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    client_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    echo_ = std::thread([this] {
      std::vector<std::uint8_t> buf(2048);
      sockaddr_in from{};
      for (;;) {
        socklen_t n = sizeof from;
        const ssize_t got =
            ::recvfrom(server_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0 || (got == 1 && buf[0] == 0xFF)) return;
        const std::uint8_t ack[3] = {0, 0, 1};
        ::sendto(server_, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
  }
  ~RawStopAndWait() {
    const std::uint8_t stop = 0xFF;
    ::send(client_, &stop, 1, 0);
    echo_.join();
    ::close(client_);
    ::close(server_);
  }
  void send_all(const std::vector<std::uint8_t>& image) {
    std::uint8_t ack[16];
    for (std::size_t at = 0; at < image.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, image.size() - at);
      ::send(client_, image.data() + at, n, 0);
      ::recv(client_, ack, sizeof ack, 0);
    }
  }

 private:
  int server_ = -1, client_ = -1;
  std::thread echo_;
};

void BM_FirmwareTransfer4MiB(benchmark::State& state) {
  test::SimDevice sim =
      test::start_sim("glove", {"--upgrade", "--erase-ms", "50", "--upgrade-fault", "no-reboot"});
  if (sim.address.empty()) {
    state.SkipWithError("ovix-sim did not start");
    return;
  }
  sdk::SdkConnectOptions options;
  options.auto_time_sync_interval_ms = std::nullopt;
  options.zenoh_sharing = false;
  auto connected =
      sdk::SdkManager::global().connect("upgrade_bench", sdk::ByAddress{sim.address}, options);
  if (!connected) {
    state.SkipWithError("connect failed");
    return;
  }
  std::optional<sdk::OvixDevice> device(std::move(*connected));
  std::vector<std::uint8_t> image(kImage);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  RawStopAndWait raw;
  std::vector<double> ours_s, anchor_s, allocations, cpu_us, anchor_cpu_us;
  double device_cpu_s = 0;  // summed over the runs: the clock ticks are 10 ms
  for (auto _ : state) {
    const double raw_cpu_before = bench::process_cpu_seconds();
    const auto raw_start = std::chrono::steady_clock::now();
    raw.send_all(image);
    anchor_s.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_start).count());
    anchor_cpu_us.push_back((bench::process_cpu_seconds() - raw_cpu_before) * 1e6 /
                            static_cast<double>((image.size() + kChunk - 1) / kChunk));

    sdk::UpgradeContext context = sdk::UpgradeContext::create(*device);
    context.chunk_size = kChunk;
    auto erase = sdk::run_erase_phase(context, static_cast<std::uint32_t>(image.size()));
    if (auto erased = test::run_task(std::move(erase)); !erased) {
      state.SkipWithError(erased.error().message().c_str());
      return;
    }
    const std::uint64_t before = g_allocations.load();
    const double cpu_before = bench::process_cpu_seconds();
    const double device_before = bench::process_cpu_s(sim.process->pid());
    const auto start = std::chrono::steady_clock::now();
    auto transfer = sdk::transfer_firmware_data(context, image);
    auto sent = test::run_task(std::move(transfer));
    ours_s.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    device_cpu_s += bench::process_cpu_s(sim.process->pid()) - device_before;
    cpu_us.push_back((bench::process_cpu_seconds() - cpu_before) * 1e6 /
                     static_cast<double>((image.size() + kChunk - 1) / kChunk));
    allocations.push_back(static_cast<double>(g_allocations.load() - before) /
                          static_cast<double>((image.size() + kChunk - 1) / kChunk));
    if (!sent) {
      state.SkipWithError(sent.error().message().c_str());
      return;
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours = median(ours_s), anchor = median(anchor_s);
  const double mb = static_cast<double>(kImage) / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["anchor_MBps"] = mb / anchor;
  state.counters["ratio"] = ours / anchor;
  state.counters["allocs_per_chunk"] = median(allocations);
  state.counters["cpu_us_per_chunk"] = median(cpu_us);
  state.counters["device_cpu_us_per_chunk"] =
      device_cpu_s * 1e6 / static_cast<double>(ours_s.size() * ((kImage + kChunk - 1) / kChunk));
  state.counters["anchor_cpu_us_per_chunk"] = median(anchor_cpu_us);
  device.reset();
  (void)sdk::SdkManager::global().disconnect("upgrade_bench");
}
BENCHMARK(BM_FirmwareTransfer4MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
