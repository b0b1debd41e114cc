#include "client/device/connection.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "support/sim/launch.hpp"

namespace ovix::client {
namespace {

using test::start_sim;

TEST(ProtocolConnectionE2E, ConnectsGetsAndDisconnects) {
  auto sim = start_sim("glove", {"--trace"});
  ASSERT_FALSE(sim.address.empty());
  auto c = ProtocolConnection::connect_address(sim.address);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE((*c)->info());
  EXPECT_EQ((*c)->info()->serial_number, "SIM-GLOVE-0001");
  EXPECT_TRUE((*c)->protocol_is_connected());
  auto h = (*c)->clone_connection_handles();
  auto v = h.protocol_get(0, 1);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2, 0}));
  auto closing = (*c)->prepare_close();
  EXPECT_TRUE(closing.disconnect());
}

TEST(ProtocolConnectionE2E, ReleasingTheConnectionStopsItsTasksAndClosesItsSocket) {
  auto sim = start_sim("glove");
  ASSERT_FALSE(sim.address.empty());
  ConnectOptions options;
  options.auto_time_sync_interval = std::chrono::milliseconds(100);  // both tasks run
  auto c = ProtocolConnection::connect_address(sim.address, options);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Handles that outlive the connection keep its runtime and stream manager, not its tasks.
  auto h = (*c)->clone_connection_handles();
  DatagramSocketRef socket = h.messages().socket();
  ASSERT_FALSE(socket.expired());
  ASSERT_TRUE(h.streams());
  const auto start = std::chrono::steady_clock::now();
  c->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(h.messages().stopped());
  EXPECT_TRUE(socket.expired());
  EXPECT_TRUE(h.streams()->cancel_task().finished());
  auto v = h.protocol_get(0, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "Disconnected");
}

}  // namespace
}  // namespace ovix::client
