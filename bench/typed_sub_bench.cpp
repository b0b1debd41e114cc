// A typed virtual subscription of the hand's joint states at 1 kHz: each realtime frame goes
// from the device's root stream through the hub's root decoder (the split into joint states) to
// the subscription's waiting receive, which decodes it. Beside it, in the same run, the bare
// broadcast receive of the same frames (no hub and no split; it decodes the root frame only for
// its sequence number). Prints both and the
// ratios (typed / bare).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/device_catalog.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/subscription_hub/testing/fake_hub_client.hpp"
#include "support/cpu_time.hpp"
#include "support/delays.hpp"
#include "support/sim/values.hpp"

namespace {

using namespace std::chrono_literals;
using ovix::sdk::HubMessage;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 3000;  // three seconds at 1 kHz

using ovix::bench::process_cpu_seconds;
using Figures = ovix::bench::DelayFigures;

// Sends kMessages realtime frames at 1 kHz through `send` while `receive` (run on its own
// thread) hands back the index of each frame it got, or -1 at the end.
template <class Send, class Receive>
Figures run_at_1khz(Send send, Receive receive) {
  std::vector<Clock::time_point> sent(kMessages);
  std::vector<Clock::time_point> got(kMessages);
  std::atomic<int> received{0};
  std::thread consumer([&] {
    for (;;) {
      const int index = receive();
      if (index < 0 || index >= kMessages) return;
      got[index] = Clock::now();
      if (received.fetch_add(1) + 1 == kMessages || index == kMessages - 1) return;
    }
  });
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    frames.push_back(ovix::core::compact_to_bytes(
        ovix::sim::realtime_frame(static_cast<std::uint32_t>(i), 1000u * i)));
  }
  std::this_thread::sleep_for(20ms);
  const double cpu0 = process_cpu_seconds();
  auto next = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(frames[i]));
    std::this_thread::sleep_until(next);
    sent[i] = Clock::now();
    send(HubMessage(std::move(payload)));
    next += 1ms;
  }
  consumer.join();
  const double cpu = process_cpu_seconds() - cpu0;
  std::vector<double> delays;
  for (int i = 0; i < kMessages; ++i) {
    if (got[i] != Clock::time_point{}) {
      delays.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
    }
  }
  return ovix::bench::delay_figures(cpu, kMessages, std::move(delays));
}

void BM_TypedJointStatesBesideBareBroadcast(benchmark::State& state) {
  for (auto _ : state) {
    Figures bare;
    {
      auto [tx, rx] = ovix::base::channel::make_broadcast<HubMessage>(1024);
      bare = run_at_1khz(
          [&](HubMessage m) { (void)tx.send(std::move(m)); },
          [&]() -> int {
            for (;;) {
              auto item = rx.recv_for(2s);
              if (item) {
                // The frame's sequence number: the header's first field.
                auto frame = ovix::core::compact_decode<ovix::core::RealtimeStreamFrame>(**item);
                return frame ? static_cast<int>(frame->header.seq) : -1;
              }
              if (item.error().code != ovix::base::channel::ChannelErrc::Lagged) return -1;
            }
          });
    }
    Figures typed;
    {
      auto catalog = std::make_shared<ovix::sdk::VirtualCatalogRegistry>();
      ovix::sdk::install_device_catalog(*catalog);
      auto hub = ovix::sdk::SubscriptionHub::create(catalog);
      auto client = std::make_shared<ovix::sdk::testing::FakeHubClient>();
      client->add_stream("realtime_stream");
      hub->register_device(
          "bench", ovix::core::kDeviceClassHand2,
          ovix::sdk::SdkParamStore::in_memory("bench", ovix::core::kDeviceClassHand2));
      hub->set_real_topics("bench", {"realtime_stream"});
      hub->set_real_resources("bench", {"realtime_stream"});
      auto receiver = ovix::sdk::subscribe_virtual<ovix::core::JointStateFrame>(
          *hub, "bench", "joint_states", *client);
      if (!receiver) {
        state.SkipWithError(receiver.error().message().c_str());
        return;
      }
      ovix::sdk::Subscription<ovix::core::JointStateFrame> sub(hub, "bench", "joint_states",
                                                               std::move(*receiver), 0);
      asio::io_context io;
      typed = run_at_1khz(
          [&](HubMessage m) { (void)client->send_shared("realtime_stream", std::move(m)); },
          [&]() -> int {
            std::optional<int> index;
            asio::co_spawn(io, sub.recv(), [&](std::exception_ptr, auto value) {
              index = value ? static_cast<int>(value->header.seq) : -1;
            });
            io.restart();
            io.run();
            return index.value_or(-1);
          });
      sub.release();
    }
    std::printf(
        "bare broadcast receive:        CPU %.2f us/message, delay p50 %.1f us, p99 %.1f us (%d "
        "received)\n"
        "typed joint_states subscribe:  CPU %.2f us/message, delay p50 %.1f us, p99 %.1f us (%d "
        "received)\n"
        "ratio typed/bare:              CPU %.2fx, delay p50 %.2fx\n",
        bare.cpu_us_per_message, bare.p50_delay_us, bare.p99_delay_us, bare.received,
        typed.cpu_us_per_message, typed.p50_delay_us, typed.p99_delay_us, typed.received,
        typed.cpu_us_per_message / bare.cpu_us_per_message, typed.p50_delay_us / bare.p50_delay_us);
    state.counters["cpu_ratio"] = typed.cpu_us_per_message / bare.cpu_us_per_message;
    state.counters["p50_ratio"] = typed.p50_delay_us / bare.p50_delay_us;
  }
}
BENCHMARK(BM_TypedJointStatesBesideBareBroadcast)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
