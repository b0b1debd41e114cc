// The subscription hub's costs. A 1 kHz stream of 1 KiB messages fanned out to 8 consumers
// through the hub (device stream -> forwarding task -> hub channel -> 8 receivers) beside the
// same messages sent straight on one bare broadcast channel to 8 receivers, in one run: CPU time
// of the whole process per message and the delay until the eighth consumer has a message; then
// the ratios (hub / bare). And the reuse of a live subscription beside its creation.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/subscription_hub/testing/fake_hub_client.hpp"
#include "support/cpu_time.hpp"
#include "support/delays.hpp"

namespace {

using namespace std::chrono_literals;
using ovix::sdk::HubMessage;
using ovix::sdk::HubMessageReceiver;
using Clock = std::chrono::steady_clock;

constexpr int kConsumers = 8;
constexpr int kMessages = 3000;  // three seconds at 1 kHz
constexpr std::size_t kMessageBytes = 1024;

using ovix::bench::process_cpu_seconds;
using Figures = ovix::bench::DelayFigures;

// Sends kMessages at 1 kHz through `send` while kConsumers threads drain their receivers;
// each message carries its index, and the delay is measured to the last consumer's receipt.
template <class Send>
Figures run_fanout(std::vector<HubMessageReceiver> receivers, Send send) {
  std::vector<Clock::time_point> sent(kMessages);
  std::vector<std::atomic<int>> got(kMessages);
  std::vector<Clock::time_point> last(kMessages);
  std::vector<std::thread> consumers;
  for (auto& rx : receivers) {
    consumers.emplace_back([&, rx = std::move(rx)]() mutable {
      for (int n = 0; n < kMessages;) {
        auto item = rx.recv_for(2s);
        if (!item) {
          if (item.error().code == ovix::base::channel::ChannelErrc::Lagged) continue;
          return;
        }
        const auto& bytes = **item;
        int index = 0;
        std::memcpy(&index, bytes.data(), sizeof index);
        if (got[index].fetch_add(1) + 1 == kConsumers) last[index] = Clock::now();
        n = index + 1;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  const double cpu0 = process_cpu_seconds();
  auto next = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto payload = std::make_shared<std::vector<std::uint8_t>>(kMessageBytes, 0x5A);
    std::memcpy(payload->data(), &i, sizeof i);
    std::this_thread::sleep_until(next);
    sent[i] = Clock::now();
    send(HubMessage(std::move(payload)));
    next += 1ms;
  }
  for (auto& t : consumers) t.join();
  const double cpu = process_cpu_seconds() - cpu0;
  std::vector<double> delays;
  for (int i = 0; i < kMessages; ++i) {
    if (got[i].load() == kConsumers) {
      delays.push_back(std::chrono::duration<double, std::micro>(last[i] - sent[i]).count());
    }
  }
  return ovix::bench::delay_figures(cpu, kMessages, std::move(delays));
}

void BM_FanOutBesideBareBroadcast(benchmark::State& state) {
  for (auto _ : state) {
    Figures bare;
    {
      auto [tx, rx] = ovix::base::channel::make_broadcast<HubMessage>(1024);
      std::vector<HubMessageReceiver> receivers;
      for (int i = 0; i < kConsumers; ++i) receivers.push_back(tx.subscribe());
      bare = run_fanout(std::move(receivers), [&](HubMessage m) { (void)tx.send(std::move(m)); });
    }
    Figures hub_figures;
    {
      auto catalog = std::make_shared<ovix::sdk::VirtualCatalogRegistry>();
      auto hub = ovix::sdk::SubscriptionHub::create(catalog);
      auto client = std::make_shared<ovix::sdk::testing::FakeHubClient>();
      client->add_stream("stream");
      hub->register_device("bench", 0, ovix::sdk::SdkParamStore::in_memory("bench", 0));
      hub->set_real_topics("bench", {"stream"});
      std::vector<HubMessageReceiver> receivers;
      std::vector<ovix::sdk::ClosedFlag> handles;
      for (int i = 0; i < kConsumers; ++i) {
        auto sub = hub->subscribe_real("bench", "stream", *client);
        receivers.push_back(std::move(sub->receiver));
        handles.push_back(sub->closed);
      }
      hub_figures = run_fanout(std::move(receivers), [&](HubMessage m) {
        // The fake device stream: one more broadcast send ahead of the hub's forwarder.
        (void)client->send_shared("stream", std::move(m));
      });
      for (const auto& h : handles) hub->release_subscription("bench", "stream", h);
    }
    std::printf(
        "bare broadcast, 8 receivers: CPU %.2f us/message, delay p50 %.1f us, p99 %.1f us\n"
        "hub fan-out, 8 consumers:    CPU %.2f us/message, delay p50 %.1f us, p99 %.1f us\n"
        "ratio hub/bare:              CPU %.2fx, delay p50 %.2fx\n",
        bare.cpu_us_per_message, bare.p50_delay_us, bare.p99_delay_us,
        hub_figures.cpu_us_per_message, hub_figures.p50_delay_us, hub_figures.p99_delay_us,
        hub_figures.cpu_us_per_message / bare.cpu_us_per_message,
        hub_figures.p50_delay_us / bare.p50_delay_us);
    state.counters["cpu_ratio"] = hub_figures.cpu_us_per_message / bare.cpu_us_per_message;
    state.counters["p50_ratio"] = hub_figures.p50_delay_us / bare.p50_delay_us;
  }
}
BENCHMARK(BM_FanOutBesideBareBroadcast)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Reuse of a live subscription (a read-locked lookup, an increment, a new receiver) and its
// release (a decrement), beside the creation of a new one (a device stream, a forwarding task)
// and its release to zero.
void BM_ReuseBesideCreation(benchmark::State& state) {
  auto catalog = std::make_shared<ovix::sdk::VirtualCatalogRegistry>();
  auto hub = ovix::sdk::SubscriptionHub::create(catalog);
  auto client = std::make_shared<ovix::sdk::testing::FakeHubClient>();
  client->add_stream("stream");
  hub->register_device("bench", 0, ovix::sdk::SdkParamStore::in_memory("bench", 0));
  hub->set_real_topics("bench", {"stream"});
  constexpr int kRounds = 20000;
  for (auto _ : state) {
    auto held = hub->subscribe_real("bench", "stream", *client);
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto sub = hub->subscribe_real("bench", "stream", *client);
      hub->release_subscription("bench", "stream", sub->closed);
    }
    const double reuse_us =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
    hub->release_subscription("bench", "stream", held->closed);
    t0 = Clock::now();
    for (int i = 0; i < kRounds / 10; ++i) {
      auto sub = hub->subscribe_real("bench", "stream", *client);
      hub->release_subscription("bench", "stream", sub->closed);
    }
    const double create_us =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (kRounds / 10);
    std::printf(
        "reuse of a live subscription + release: %.2f us\n"
        "creation + release to zero:              %.2f us\n"
        "ratio creation/reuse:                    %.1fx\n",
        reuse_us, create_us, create_us / reuse_us);
    state.counters["reuse_us"] = reuse_us;
    state.counters["create_us"] = create_us;
  }
}
BENCHMARK(BM_ReuseBesideCreation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
