// Request round trip against the simulated device on loopback, next to a raw UDP ping-pong of
// the same size, and the publish fast path's messages per second.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <asio/ip/udp.hpp>

#include "client/manager/registry.hpp"
#include "support/sim/launch.hpp"

namespace {

using namespace ovix;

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

Fixture& fixture() {
  static Fixture f;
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

}  // namespace
