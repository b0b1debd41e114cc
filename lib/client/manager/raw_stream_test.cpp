#include "client/manager/raw_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/channel/broadcast.hpp"
#include "base/channel/queue.hpp"
#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "client/testing/log_capture.hpp"

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using base::channel::make_broadcast;
using base::channel::make_queue;

StreamReceiver receiver() { return make_broadcast<StreamBytes>(1).second; }

// Released on a thread without a runtime: the cancel is sent here, waiting for room.
TEST(RawStream, ReleaseOutsideARuntimeWaitsUntilTheQueueTakesTheCancel) {
  testing::LogCapture logs;
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(1);
  ASSERT_TRUE(cancel_tx.try_send(1));  // full
  auto released = std::async(std::launch::async, [tx = cancel_tx]() mutable {
    RawStream stream(nullptr, "imu", 9, receiver(), std::move(tx));
  });
  EXPECT_EQ(released.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(*cancel_rx.try_recv(), 1);  // room: the release goes through
  ASSERT_EQ(released.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(*cancel_rx.try_recv(), 9);
  EXPECT_TRUE(logs.messages().empty()) << logs.all();
}

TEST(RawStream, ReleaseOutsideARuntimeOnAClosedConnectionLogsAtDebug) {
  testing::LogCapture logs;
  auto cancel_tx = make_queue<std::uint16_t>(4).first;  // nobody reads: closed
  { RawStream stream(nullptr, "imu", 65535, receiver(), cancel_tx); }
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.all();
  EXPECT_EQ(lines[0].message,
            "Failed to send cancel for stream 65535 (no async context): channel closed");
  EXPECT_EQ(lines[0].level, base::log::Level::Debug);
  EXPECT_EQ(lines[0].target, "ovix_client::stream");
}

// Released by a task of a runtime: the release never waits for the queue; the cancel goes
// out from a task on the connection's own runtime once the queue has room.
TEST(RawStream, ReleaseInsideARuntimeReturnsAtOnceAndTheConnectionsRuntimeSendsTheCancel) {
  testing::LogCapture logs;
  auto connection_runtime = Runtime::create("conn-rt", 1);
  auto backend = std::make_shared<NativeBackend>();
  backend->is_open = [] { return true; };
  backend->runtime = [connection_runtime] { return connection_runtime; };
  DeviceInfo info;
  info.serial_number = "SN-RAW";
  auto owner = ClientManager::new_native("raw", "SN-RAW", info, backend);
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(1);
  ASSERT_TRUE(cancel_tx.try_send(1));  // full
  // Room is made 300 ms on (a release that waited for it would take that long).
  std::optional<std::uint16_t> first;
  std::thread room([&] {
    std::this_thread::sleep_for(300ms);
    if (auto got = cancel_rx.try_recv()) first = *got;
  });
  auto caller = Runtime::create("caller-rt", 1);
  const auto took =
      block_on(*caller, [&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
        const auto started = std::chrono::steady_clock::now();
        { RawStream stream(owner, "imu", 9, receiver(), cancel_tx); }
        co_return std::chrono::steady_clock::now() - started;
      }());
  room.join();
  EXPECT_LT(took, 100ms);
  EXPECT_EQ(first, std::optional<std::uint16_t>(1));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::optional<std::uint16_t> cancelled;
  while (!cancelled && std::chrono::steady_clock::now() < deadline) {
    if (auto got = cancel_rx.try_recv())
      cancelled = *got;
    else
      std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(cancelled, std::optional<std::uint16_t>(9));
  EXPECT_TRUE(logs.messages().empty()) << logs.all();
  caller->shutdown();
  connection_runtime->shutdown();
}

TEST(RawStream, AMovedFromOrNativeStreamSendsNothing) {
  auto [cancel_tx, cancel_rx] = make_queue<std::uint16_t>(4);
  {
    RawStream first(nullptr, "imu", 3, receiver(), cancel_tx);
    RawStream second(std::move(first));
  }
  { RawStream native(nullptr, "imu", receiver(), std::make_shared<int>(0)); }
  EXPECT_EQ(*cancel_rx.try_recv(), 3);  // once, from the stream that was moved into
  EXPECT_FALSE(cancel_rx.try_recv());
}

}  // namespace
}  // namespace ovix::client
