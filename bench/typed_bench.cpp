// The typed client routines: a typed GET round trip next to a raw GET of the same resource
// on loopback (the difference is the decode, no extra copy), draining 4096 queued stream
// messages with try_recv and an empty try_recv, and the compact encode into a fresh 4096-byte
// scratch next to one kept per thread.

#include <benchmark/benchmark.h>

#include "base/channel/broadcast.hpp"
#include "base/channel/queue.hpp"
#include "client/manager/client_manager.hpp"
#include "client/typed/payload_codec.hpp"
#include "client/typed/stream.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/sim/launch.hpp"

namespace {

using namespace ovix;

// Holds one simulated glove and the connection to it. `device` stays null when the connect fails,
// so a benchmark has to test it before use. Members are destroyed in reverse order, so `device`
// and `registry` go before the simulator they talk to.
struct Fixture {
  test::SimDevice sim = test::start_sim("glove");
  client::DeviceRegistry registry;
  std::shared_ptr<client::ClientManager> device;
  Fixture() {
    client::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto m = registry.connect_by_address("bench", sim.address, o);
    if (m) device = *m;
  }
};

// Built on the first call and shared by both GET benchmarks, so they run over the same connection
// and its setup stays outside their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawGet(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) return state.SkipWithError("no simulated device");
  for (auto _ : state) {
    auto v = f.device->get_resource_raw("hw_version");
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v->data());
  }
}
// Wall time, because a round trip is largely waiting for the reply, which this thread's CPU time
// would leave out.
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

// Serves as both the channel's capacity and the number of messages sent, so a fill fits before
// anything is read.
constexpr std::size_t kQueued = 4096;

void BM_DrainQueuedWithTryRecv(benchmark::State& state) {
  // Encoded once; each send below shares this buffer through the pointer.
  const auto payload = std::make_shared<const std::vector<std::uint8_t>>(
      core::compact_to_bytes(core::TorqueCmd{1.5f}));
  auto [cancel_tx, cancel_rx] = base::channel::make_queue<std::uint16_t>(256);
  for (auto _ : state) {
    // Draining empties the channel, so each pass builds and fills a new one with the clock
    // stopped.
    state.PauseTiming();
    auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(kQueued);
    for (std::size_t i = 0; i < kQueued; ++i) (void)tx.send(payload);
    client::TypedStream<core::TorqueCmd> stream(std::move(rx), cancel_tx, 1, 0);
    state.ResumeTiming();
    std::size_t got = 0;
    while (stream.try_recv()) ++got;
    benchmark::DoNotOptimize(got);
    state.PauseTiming();
    // `cancel_rx` outlives the passes, so it is emptied here to keep entries from piling up across
    // them.
    while (cancel_rx.try_recv()) {
    }
    state.ResumeTiming();
  }
  // Gives a rate per message: 10 iterations count as 40960 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueued));
}
BENCHMARK(BM_DrainQueuedWithTryRecv);

void BM_EmptyTryRecv(benchmark::State& state) {
  // `tx` stays in scope and sends nothing, so each call meets an open but empty channel.
  auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(16);
  auto [cancel_tx, cancel_rx] = base::channel::make_queue<std::uint16_t>(4);
  client::TypedStream<core::TorqueCmd> stream(std::move(rx), cancel_tx, 1, 0);
  for (auto _ : state) benchmark::DoNotOptimize(stream.try_recv());
}
BENCHMARK(BM_EmptyTryRecv);

core::JointStateFrame sample_frame() {
  core::JointStateFrame f;
  // Makes the compiler assume the frame may have changed, so it cannot encode a known constant
  // ahead of time.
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
    // Allocated on the thread's first pass only; later passes pay for the zeroing but not for this
    // buffer.
    thread_local std::vector<std::uint8_t> scratch(client::kPayloadScratchBytes);
    std::fill(scratch.begin(), scratch.end(), 0);
    auto n = core::compact_encode(value, std::span<std::uint8_t>(scratch));
    // Copies just the encoded bytes: with `*n` at 100, `out` holds 100 bytes, not the whole
    // scratch. This allocation remains in each pass.
    std::vector<std::uint8_t> out(scratch.begin(), scratch.begin() + static_cast<long>(*n));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeThreadLocalScratch);

}  // namespace
